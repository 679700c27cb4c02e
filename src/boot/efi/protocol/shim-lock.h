#pragma once

#include "../efi.h"

/* Served by shim, the first-stage loader, to let later stages check images against its keys.
 * Its members are called in the System V convention, not the firmware's. Only Verify is used;
 * further members follow it in the instance. */
typedef struct {
        EFI_STATUS (EFI_SYSV *Verify)(void *Buffer, UINT32 Size);
} SHIM_LOCK_PROTOCOL;

EFI_PROTOCOL_GUID(SHIM_LOCK_PROTOCOL,
                  { 0x605dab50, 0xe046, 0x4300, { 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23 } });
