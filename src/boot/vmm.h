/* Whether the stub runs as the guest of a confidential virtual machine, from the CPU alone. */
#pragma once

#include <stdint.h>

enum {
        HYPERV_ISOLATION_SNP = 2,
        HYPERV_ISOLATION_TDX = 3,
};

bool running_in_confidential_vm(void);
bool hyperv_isolation_is(uint32_t isolation_type);
