/*
 * Defines the binary layout of device-path nodes, which follow one another in memory without
 * padding. A reader uses the type and subtype in each node's header to pick the struct, and the
 * header's length to step to the next node until the end node.
 */
#pragma once

#include "../efi.h"

/* EFI_DEVICE_PATH_PROTOCOL, the node header, is in efi.h; this header adds its GUID and the node
 * types and layouts the system reads or writes. */
EFI_PROTOCOL_GUID(EFI_DEVICE_PATH_PROTOCOL,
                  { 0x09576e91, 0x6d3f, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } });

enum : UINT8 {
        HARDWARE_DEVICE_PATH = 0x01,
        ACPI_DEVICE_PATH = 0x02,
        MESSAGING_DEVICE_PATH = 0x03,
        MEDIA_DEVICE_PATH = 0x04,
        BBS_DEVICE_PATH = 0x05,
        END_DEVICE_PATH_TYPE = 0x7F,
};

/* The first value ends one instance of a multi-instance path and more nodes follow; only the
   second ends the whole path. */
enum : UINT8 {
        END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01,
        END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF,
};

enum : UINT8 {
        MEDIA_HARDDRIVE_DP = 0x01,
        MEDIA_CDROM_DP = 0x02,
        MEDIA_VENDOR_DP = 0x03,
        MEDIA_FILEPATH_DP = 0x04,
};

/* Values for two different fields share this enum: the MBR_TYPE ones belong in MBRType, the rest
   in SignatureType. That is why 0x01 and 0x02 appear twice. */
enum : UINT8 {
        MBR_TYPE_PCAT = 0x01,
        MBR_TYPE_EFI_PARTITION_TABLE_HEADER = 0x02,
        NO_DISK_SIGNATURE = 0x00,
        SIGNATURE_TYPE_MBR = 0x01,
        SIGNATURE_TYPE_GUID = 0x02,
};

#pragma pack(push, 1)
typedef struct {
        EFI_DEVICE_PATH_PROTOCOL Header;
        UINT32 PartitionNumber;
        UINT64 PartitionStart;
        UINT64 PartitionSize;
        UINT8 Signature[16];
        UINT8 MBRType;
        UINT8 SignatureType;
} HARDDRIVE_DEVICE_PATH;

typedef struct {
        EFI_DEVICE_PATH_PROTOCOL Header;
        EFI_GUID Guid;
} VENDOR_DEVICE_PATH;

typedef struct {
        EFI_DEVICE_PATH_PROTOCOL Header;
        CHAR16 PathName[];
} FILEPATH_DEVICE_PATH;
#pragma pack(pop)

/* 4 + 4 + 8 + 8 + 16 + 1 + 1 = 42; without packing, tail padding would round it up to 48. */
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42, "hard-drive node is 42 bytes");
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20, "vendor node is 20 bytes");
