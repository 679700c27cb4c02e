#pragma once

#include "../efi.h"

typedef void *SHELL_FILE_HANDLE;

/* Installed on an image's handle when the UEFI shell started it. */
typedef struct {
        CHAR16 **Argv;
        UINTN Argc;
        SHELL_FILE_HANDLE StdIn;
        SHELL_FILE_HANDLE StdOut;
        SHELL_FILE_HANDLE StdErr;
} EFI_SHELL_PARAMETERS_PROTOCOL;

EFI_PROTOCOL_GUID(EFI_SHELL_PARAMETERS_PROTOCOL,
                  { 0x752f3136, 0x4e16, 0x4fdc, { 0xa2, 0x2a, 0xe5, 0xf4, 0x68, 0x12, 0xf4, 0xca } });
