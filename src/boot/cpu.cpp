/*
 * Wraps CPUID and RDMSR in inline assembly; the MSR's two 32-bit halves, from EDX and EAX, are
 * joined into one uint64_t.
 */
#include "cpu.h"

#if !defined(KV_HOST)
cpuid_result cpu_cpuid(uint32_t leaf, uint32_t subleaf) {
        cpuid_result r;
        __asm__ volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
        return r;
}

uint64_t cpu_read_msr(uint32_t msr) {
        uint32_t low, high;
        __asm__ volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
        return ((uint64_t) high << 32) | low;
}
#endif
