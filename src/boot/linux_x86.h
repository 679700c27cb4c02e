/* The legacy start of an x86 Linux kernel through its 64-bit EFI handover entry. */
#pragma once

#include "efi/efi.h"
#include "util.h"

/* `kernel_size_in_memory` is the kernel's PE SizeOfImage. Returns only when the kernel was refused
 * or came back. */
EFI_STATUS linux_exec_efi_handover(EFI_HANDLE parent, const char16_t *cmdline, const iovec *kernel,
                                   const iovec *initrd, uint64_t kernel_size_in_memory);
