/* Read-only access to the firmware's SMBIOS structure table. Nothing is copied: every structure
 * and string handed out points into the firmware's table. */
#pragma once

#include "efi/efi.h"

#define SMBIOS_TABLE_GUID                                                                              \
        { 0xeb9d2d31, 0x2d88, 0x11d3, { 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d } }
#define SMBIOS3_TABLE_GUID                                                                             \
        { 0xf2fd1544, 0x9794, 0x4a2c, { 0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94 } }

#pragma pack(push, 1)
struct smbios_structure_header {
        uint8_t type;
        uint8_t length; /* of the formatted area, this header included */
        uint16_t handle;
};

struct smbios_table_type11 {
        smbios_structure_header header;
        uint8_t count;
};
#pragma pack(pop)
static_assert(sizeof(smbios_structure_header) == 4, "SMBIOS structure header is 4 bytes");

/* The first structure of `type`, or null when there is none or it is shorter than `min_length`.
 * `ret_left` gets the bytes from the structure's first byte to the end of the table (0 on null). */
const smbios_structure_header *smbios_find_structure(uint8_t type, uint64_t min_length, uint64_t *ret_left);

/* String number `nr` (counted from 1) of a structure, or null; `left` is what came with it. */
const char *smbios_get_string(const smbios_structure_header *header, uint64_t nr, uint64_t left);

/* The value of the first OEM string of the form key "=" value, or null. */
const char *smbios_find_oem_string(const char *key);
