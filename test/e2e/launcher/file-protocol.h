/* The Simple File System and File protocols, as far as the launcher reads a file, for as long as
 * the project's UEFI definitions lack them (written from the UEFI specification, section 13). */
#pragma once

#include "efi/efi.h"

#define EFI_FILE_MODE_READ UINT64_C(0x0000000000000001)

typedef struct EFI_FILE_PROTOCOL EFI_FILE_PROTOCOL;
struct EFI_FILE_PROTOCOL {
        UINT64 Revision;
        EFI_STATUS (EFIAPI *Open)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
        EFI_STATUS (EFIAPI *Close)(EFI_FILE_PROTOCOL *This);
        EFI_STATUS (EFIAPI *Delete)(EFI_FILE_PROTOCOL *This);
        EFI_STATUS (EFIAPI *Read)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, void *Buffer);
        /* Write, GetPosition, SetPosition, GetInfo, SetInfo, Flush and the Ex calls follow; the
         * launcher never reaches them through this type. */
};

typedef struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
        UINT64 Revision;
        EFI_STATUS (EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
};

EFI_PROTOCOL_GUID(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL,
                  { 0x964e5b22, 0x6459, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } });
