#include "smbios.h"

#include "efi-string.h"
#include "util.h"

enum {
        SMBIOS_TYPE_OEM_STRINGS = 11,
        SMBIOS_TYPE_END_OF_TABLE = 127,
};

/* Entry points need not be aligned; read their fields byte by byte. */
static uint16_t read_le16(const uint8_t *p) {
        return (uint16_t) (p[0] | (p[1] << 8));
}

static uint32_t read_le32(const uint8_t *p) {
        return (uint32_t) read_le16(p) | ((uint32_t) read_le16(p + 2) << 16);
}

static uint64_t read_le64(const uint8_t *p) {
        return (uint64_t) read_le32(p) | ((uint64_t) read_le32(p + 4) << 32);
}

/* Only the first entry with a GUID counts, as the firmware publishes one per GUID. */
static const uint8_t *find_configuration_table(const EFI_GUID &guid) {
        for (UINTN i = 0; i < ST->NumberOfTableEntries; i++)
                if (efi_guid_equal(&ST->ConfigurationTable[i].VendorGuid, &guid))
                        return (const uint8_t *) ST->ConfigurationTable[i].VendorTable;
        return nullptr;
}

/* Locates the structure table through the entry points, the 64-bit one first. */
static bool find_structure_table(const uint8_t **ret_table, uint64_t *ret_size) {
        static constexpr EFI_GUID smbios3_guid = SMBIOS3_TABLE_GUID, smbios_guid = SMBIOS_TABLE_GUID;
        uint64_t address, size;

        const uint8_t *ep = find_configuration_table(smbios3_guid);
        if (ep && memcmp(ep, "_SM3_", 5) == 0 && ep[6] <= 0x18) {
                size = read_le32(ep + 0x0C);
                address = read_le64(ep + 0x10);
        } else {
                ep = find_configuration_table(smbios_guid);
                if (!ep || memcmp(ep, "_SM_", 4) != 0 || ep[5] > 0x1F)
                        return false;
                size = read_le16(ep + 0x16);
                address = read_le32(ep + 0x18);
        }

        /* A usable SMBIOS 3 entry point without a table is final: the 2.x one is not consulted. */
        if (address == 0)
                return false;

        *ret_table = (const uint8_t *) PHYSICAL_ADDRESS_TO_POINTER(address);
        *ret_size = size;
        return true;
}

/* Steps over one string set of `left` bytes; false when it does not end inside them. */
static bool skip_string_set(const uint8_t **p, uint64_t *left) {
        if (*left <= 1)
                return false;
        if ((*p)[0] == 0 && (*p)[1] == 0) {
                *p += 2;
                *left -= 2;
                return true;
        }

        /* The first string may be empty without ending the set; any later empty one ends it. */
        for (bool first = true;; first = false) {
                const uint8_t *nul = (const uint8_t *) memchr(*p, 0, *left);
                if (!nul)
                        return false;
                uint64_t n = (uint64_t) (nul - *p) + 1;
                *p += n;
                *left -= n;
                if (*left == 0)
                        return false;
                if (n == 1 && !first)
                        return true;
        }
}

const smbios_structure_header *smbios_find_structure(uint8_t type, uint64_t min_length, uint64_t *ret_left) {
        const uint8_t *p;
        uint64_t left;

        if (ret_left)
                *ret_left = 0;

        if (!find_structure_table(&p, &left))
                return nullptr;

        while (left > 3) {
                const auto *header = (const smbios_structure_header *) p;

                if (header->type == SMBIOS_TYPE_END_OF_TABLE)
                        return nullptr;
                if (header->length > left)
                        return nullptr;

                if (header->type == type) {
                        /* Only the first structure of a type is looked at. */
                        if (header->length < min_length)
                                return nullptr;
                        if (ret_left)
                                *ret_left = left;
                        return header;
                }

                p += header->length;
                left -= header->length;
                if (!skip_string_set(&p, &left))
                        return nullptr;
        }

        return nullptr;
}

/* The string after `s` within `*left` bytes, or null when `s` has no NUL inside them or is empty
 * (the end of the set). On success `*left` counts from the returned string. */
static const char *next_string(const char *s, uint64_t *left) {
        const char *nul = (const char *) memchr(s, 0, *left);
        if (!nul || nul == s)
                return nullptr;
        *left -= (uint64_t) (nul - s) + 1;
        return nul + 1;
}

const char *smbios_get_string(const smbios_structure_header *header, uint64_t nr, uint64_t left) {
        assert(header);
        assert(left >= header->length);

        const char *s = (const char *) header + header->length;
        left -= header->length;
        if (nr == 0 || left == 0)
                return nullptr;

        for (;;) {
                const char *next = next_string(s, &left);
                if (!next)
                        return nullptr;
                if (--nr == 0)
                        return s;
                s = next;
        }
}

const char *smbios_find_oem_string(const char *key) {
        assert(key);

        uint64_t left;
        const auto *type11 = (const smbios_table_type11 *) smbios_find_structure(SMBIOS_TYPE_OEM_STRINGS,
                                                                                sizeof(smbios_table_type11), &left);
        if (!type11)
                return nullptr;

        assert(left >= type11->header.length);

        const char *s = (const char *) type11 + type11->header.length;
        left -= type11->header.length;
        size_t key_len = strlen8(key);

        for (;;) {
                uint64_t string_left = left;
                const char *next = next_string(s, &string_left);
                if (!next)
                        return nullptr;
                /* The string has its NUL inside the table, so the byte after a matching key is too. */
                if (compare_str8_n(s, key, key_len) == 0 && s[key_len] == '=')
                        return s + key_len + 1;
                s = next;
                left = string_left;
        }
}
