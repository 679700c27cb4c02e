/* The two processor reads that confidential-VM detection needs. The EFI build executes the
 * instructions; the host build takes them from the fake firmware's table of leaves. */
#pragma once

#include <stdint.h>

struct cpuid_result {
        uint32_t eax, ebx, ecx, edx;
};

cpuid_result cpu_cpuid(uint32_t leaf, uint32_t subleaf);
uint64_t cpu_read_msr(uint32_t msr);
