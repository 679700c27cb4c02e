/* Computer hardware ids (CHIDs) from SMBIOS texts, and their lookup in a `.hwids` table. */
#pragma once

#include "efi/efi.h"

enum : uint32_t {
        HWID_DEVICE_DESCRIPTOR = 0x1000001Cu, /* a device entry */
        HWID_END_DESCRIPTOR = 0,              /* the end of the table */
};

/* One `.hwids` entry, little-endian; the strings it names lie in the same section. */
#pragma pack(push, 1)
struct hwid_device_entry {
        uint32_t descriptor;
        EFI_GUID chid; /* EFI_GUID byte order, compared byte for byte */
        uint32_t reserved;
        uint32_t compatible_offset; /* of a NUL-terminated devicetree "compatible" string; 0 for none */
};
#pragma pack(pop)
static_assert(sizeof(hwid_device_entry) == 28, "a .hwids entry is 28 bytes");

/* The SMBIOS texts that CHIDs are made of, read once per boot. The strings point into the
 * firmware's SMBIOS table. */
enum chid_smbios_field {
        CHID_SMBIOS_MANUFACTURER,
        CHID_SMBIOS_FAMILY,
        CHID_SMBIOS_PRODUCT_NAME,
        CHID_SMBIOS_PRODUCT_SKU,
        CHID_SMBIOS_BASEBOARD_MANUFACTURER,
        CHID_SMBIOS_BASEBOARD_PRODUCT,
        _CHID_SMBIOS_FIELDS_MAX,
};

struct chid_smbios_cache {
        const char *fields[_CHID_SMBIOS_FIELDS_MAX];
        bool filled;
};
extern chid_smbios_cache chid_smbios_fields;

#define CHID_TYPES_MAX 15

/* A new UTF-16 copy without leading blanks and zeros and without trailing blanks; null when
 * nothing is left, an empty string for a null text. */
char16_t *chid_normalize_field(const char *s);

/* The 15 CHIDs of this machine, indexed by CHID type. */
void chid_calculate(const char16_t *const fields[_CHID_SMBIOS_FIELDS_MAX], EFI_GUID ret_chids[CHID_TYPES_MAX]);

/* The most specific entry of the table whose CHID is this machine's: EFI_NOT_FOUND without a
 * device entry or a match, EFI_UNSUPPORTED for an entry of unknown kind. */
EFI_STATUS chid_match(const void *hwids_buffer, size_t hwids_length, const hwid_device_entry **ret_entry);
