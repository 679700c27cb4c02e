/*
 * Loads a file by device path from whatever driver serves it; a first call without a buffer yields
 * the needed size through BufferSize.
 */
#pragma once

#include "../efi.h"

typedef struct EFI_LOAD_FILE2_PROTOCOL EFI_LOAD_FILE2_PROTOCOL;
struct EFI_LOAD_FILE2_PROTOCOL {
        EFI_STATUS (EFIAPI *LoadFile)(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                      BOOLEAN BootPolicy, UINTN *BufferSize, void *Buffer);
};

EFI_PROTOCOL_GUID(EFI_LOAD_FILE2_PROTOCOL,
                  { 0x4006c0c1, 0xfcb3, 0x403e, { 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d } });
