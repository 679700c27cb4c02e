/* Kernel start: through the firmware's image loader, with the initrd served over LoadFile2, or
 * through the legacy EFI handover. */
#pragma once

#include "efi/efi.h"
#include "util.h"

/* Returns only when the kernel did not start or came back. */
EFI_STATUS linux_exec(EFI_HANDLE parent, const char16_t *cmdline, const iovec *kernel, const iovec *initrd);
