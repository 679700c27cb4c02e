#pragma once

#include "../efi.h"

/* Lets the firmware apply its own fixups to a devicetree copy before it becomes the table. */
#define EFI_DT_APPLY_FIXUPS 0x00000001u
#define EFI_DT_RESERVE_MEMORY 0x00000002u

typedef struct EFI_DT_FIXUP_PROTOCOL EFI_DT_FIXUP_PROTOCOL;
struct EFI_DT_FIXUP_PROTOCOL {
        UINT64 Revision;
        EFI_STATUS (EFIAPI *Fixup)(EFI_DT_FIXUP_PROTOCOL *This, void *Fdt, UINTN *BufferSize, UINT32 Flags);
};

EFI_PROTOCOL_GUID(EFI_DT_FIXUP_PROTOCOL,
                  { 0xe617d64c, 0xfe08, 0x46da, { 0xf4, 0xdc, 0xbb, 0xd5, 0x87, 0x0c, 0x73, 0x00 } });
