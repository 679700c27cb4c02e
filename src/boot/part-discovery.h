/* Finds a partition of a given GPT type on the disk a device lives on, reading and checking the
 * disk's GPT itself, and opens the file system on it. */
#pragma once

#include "efi/efi.h"
#include "efi/protocol/block-io.h"
#include "efi/protocol/device-path.h"
#include "efi/protocol/simple-file-system.h"

#define ESP_GUID { 0xc12a7328, 0xf81f, 0x11d2, { 0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b } }
inline constexpr EFI_GUID esp_guid = ESP_GUID;

/* The root directory of the first partition of the type on the device's disk; the caller closes
 * it. Every failure means there is no such partition. */
EFI_STATUS partition_open(const EFI_GUID *type, EFI_HANDLE device, EFI_FILE_PROTOCOL **ret_root_dir);

/* Checks the GPT copy whose header is at lba and fills the hard-drive node of its first usable
 * entry of the type. EFI_NOT_FOUND: the copy is good but has no such entry; a read failure comes
 * back as the firmware gave it; EFI_VOLUME_CORRUPTED: the copy is unusable. ret_backup_lba (may
 * be null) receives the header's AlternateLBA as soon as the header has been read. */
EFI_STATUS try_gpt(EFI_BLOCK_IO_PROTOCOL *block_io, EFI_LBA lba, EFI_LBA *ret_backup_lba, const EFI_GUID *type,
                   HARDDRIVE_DEVICE_PATH *ret_hd);
