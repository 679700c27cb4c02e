/*
 * Turns a binary device path, or a single node of one, into a readable UTF-16 string, which the
 * firmware allocates from pool and the caller must free.
 */
#pragma once

#include "../efi.h"

typedef struct {
        CHAR16 *(EFIAPI *ConvertDeviceNodeToText)(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode, BOOLEAN DisplayOnly,
                                                  BOOLEAN AllowShortcuts);
        CHAR16 *(EFIAPI *ConvertDevicePathToText)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly,
                                                  BOOLEAN AllowShortcuts);
} EFI_DEVICE_PATH_TO_TEXT_PROTOCOL;

EFI_PROTOCOL_GUID(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL,
                  { 0x8b843e20, 0x8132, 0x4852, { 0x90, 0xcc, 0x55, 0x1a, 0x4e, 0x4a, 0x7f, 0x1c } });
