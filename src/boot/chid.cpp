/*
 * Derives the machine's hardware ids by hashing SMBIOS texts and picks the table entry that fits
 * best. chid_match drives the work: it fills the cache on first use, normalizes each text into a
 * pool copy, has chid_calculate hash the combinations, frees the copies, checks the table up to
 * its end entry and only then searches it. The cache is the one piece of shared state, and it
 * holds pointers rather than copies, so the SMBIOS table has to stay in place.
 */
#include "chid.h"

#include "efi-string.h"
#include "sha1.h"
#include "smbios.h"
#include "util.h"

// Filled by the first chid_match. Code that swaps the SMBIOS table must clear filled, or the old
// pointers stay in use.
chid_smbios_cache chid_smbios_fields = {};

/* Which SMBIOS texts each CHID type is made of, a bit per chid_smbios_field; 0 gives the all-zero
 * CHID. */
static constexpr uint32_t chid_masks[CHID_TYPES_MAX] = {
        0, 0, 0, 0x3F, 0x0F, 0x07, 0x39, 0x09, 0x35, 0x05, 0x33, 0x03, 0, 0x31, 0,
};

/* Most specific first; the other types take part in no match. */
static constexpr uint8_t chid_priority[] = { 3, 6, 8, 10, 4, 5, 7, 9, 11 };

/* The name-based UUID namespace 70ffd812-4c7f-4c7d-0000-000000000000, in network byte order. */
static constexpr uint8_t chid_namespace[16] = {
        0x70, 0xff, 0xd8, 0x12, 0x4c, 0x7f, 0x4c, 0x7d, 0, 0, 0, 0, 0, 0, 0, 0,
};

enum : uint8_t {
        SMBIOS_TYPE_SYSTEM_INFORMATION = 1,
        SMBIOS_TYPE_BASEBOARD_INFORMATION = 2,
};

/* The string-number bytes of the two structures, and their minimum lengths. */
enum : size_t {
        // Offsets from the start of the structure. A minimum length must cover the last byte read:
        // family at 0x1A needs 0x1B bytes.
        SMBIOS_TYPE1_MIN_LENGTH = 0x1B,
        SMBIOS_TYPE1_MANUFACTURER = 4,
        SMBIOS_TYPE1_PRODUCT_NAME = 5,
        SMBIOS_TYPE1_SKU = 0x19,
        SMBIOS_TYPE1_FAMILY = 0x1A,
        SMBIOS_TYPE2_MIN_LENGTH = 8,
        SMBIOS_TYPE2_MANUFACTURER = 4,
        SMBIOS_TYPE2_PRODUCT = 5,
};

static void smbios_fields_fill(chid_smbios_cache *c) {
        uint64_t left;
        const smbios_structure_header *h;

        *c = {};
        // A missing or too short structure leaves its fields null, and these later normalize to
        // empty strings. The bytes picked out of b are string numbers, not text.
        h = smbios_find_structure(SMBIOS_TYPE_SYSTEM_INFORMATION, SMBIOS_TYPE1_MIN_LENGTH, &left);
        if (h) {
                const uint8_t *b = (const uint8_t *) h;
                c->fields[CHID_SMBIOS_MANUFACTURER] = smbios_get_string(h, b[SMBIOS_TYPE1_MANUFACTURER], left);
                c->fields[CHID_SMBIOS_FAMILY] = smbios_get_string(h, b[SMBIOS_TYPE1_FAMILY], left);
                c->fields[CHID_SMBIOS_PRODUCT_NAME] = smbios_get_string(h, b[SMBIOS_TYPE1_PRODUCT_NAME], left);
                c->fields[CHID_SMBIOS_PRODUCT_SKU] = smbios_get_string(h, b[SMBIOS_TYPE1_SKU], left);
        }
        h = smbios_find_structure(SMBIOS_TYPE_BASEBOARD_INFORMATION, SMBIOS_TYPE2_MIN_LENGTH, &left);
        if (h) {
                const uint8_t *b = (const uint8_t *) h;
                c->fields[CHID_SMBIOS_BASEBOARD_MANUFACTURER] =
                        smbios_get_string(h, b[SMBIOS_TYPE2_MANUFACTURER], left);
                c->fields[CHID_SMBIOS_BASEBOARD_PRODUCT] = smbios_get_string(h, b[SMBIOS_TYPE2_PRODUCT], left);
        }
        // Set even when a structure was missing, so the search is not repeated on the next call.
        c->filled = true;
}

char16_t *chid_normalize_field(const char *s) {
        if (!s)
                return xdup_str16(u"");

        // Blanks go first, then zeros, each once, so a blank behind the zeros stays: " 00 12 "
        // becomes " 12".
        while (*s == ' ')
                s++;
        while (*s == '0')
                s++;
        size_t len = strlen8(s);
        while (len > 0 && s[len - 1] == ' ')
                len--;
        return xutf8_to_str16_n(s, len);
}

/* The text's UTF-16LE code units, without the terminating NUL. */
static void sha1_update_str16(const char16_t *s, sha1_state *state) {
        // A null text adds nothing to the hash, which covers fields that normalized to null. "A"
        // adds the bytes 41 00.
        for (; s && *s; s++) {
                uint8_t le[2] = { (uint8_t) *s, (uint8_t) (*s >> 8) };
                sha1_update(le, sizeof(le), state);
        }
}

void chid_calculate(const char16_t *const fields[_CHID_SMBIOS_FIELDS_MAX], EFI_GUID ret_chids[CHID_TYPES_MAX]) {
        assert(fields);
        assert(ret_chids);

        for (size_t type = 0; type < CHID_TYPES_MAX; type++) {
                uint8_t *out = (uint8_t *) &ret_chids[type];
                if (chid_masks[type] == 0) {
                        memset(out, 0, sizeof(EFI_GUID));
                        continue;
                }

                sha1_state state;
                sha1_init(&state);
                sha1_update(chid_namespace, sizeof(chid_namespace), &state);
                for (size_t b = 0; b < _CHID_SMBIOS_FIELDS_MAX; b++) {
                        // The mask picks the texts in bit order. Type 9 has mask 0x05, bits 0 and
                        // 2, so it hashes manufacturer and product name as "Acme&Roadrunner".
                        if (!(chid_masks[type] & (1u << b)))
                                continue;
                        // Each non-zero mask includes bit 0, so no name starts with a separator.
                        // An empty field still keeps its "&".
                        if (b > 0)
                                sha1_update_str16(u"&", &state);
                        sha1_update_str16(fields[b], &state);
                }
                uint8_t d[SHA1_DIGEST_SIZE];
                sha1_finish(&state, d);

                /* A version-5 UUID from the first 16 digest bytes, stored in EFI_GUID byte order:
                 * its first three fields little-endian. */
                uint16_t time_hi = (uint16_t) (((d[6] << 8 | d[7]) & 0x0FFF) | 0x5000);
                // Digest bytes 6 and 7 of AB CD make time_hi 0x5BCD, stored as CD 5B. Byte 8 keeps
                // its low six bits under the variant bits: FF becomes BF.
                const uint8_t guid[16] = {
                        d[3], d[2], d[1], d[0], d[5], d[4], (uint8_t) time_hi, (uint8_t) (time_hi >> 8),
                        (uint8_t) ((d[8] & 0x3F) | 0x80), d[9], d[10], d[11], d[12], d[13], d[14], d[15],
                };
                memcpy(out, guid, sizeof(guid));
        }
}

// Reads byte by byte because the table may start at any alignment.
static uint32_t read_le32(const uint8_t *p) {
        return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24;
}

EFI_STATUS chid_match(const void *hwids_buffer, size_t hwids_length, const hwid_device_entry **ret_entry) {
        assert(hwids_buffer);
        assert(ret_entry);

        if (!chid_smbios_fields.filled)
                smbios_fields_fill(&chid_smbios_fields);

        char16_t *fields[_CHID_SMBIOS_FIELDS_MAX];
        for (size_t i = 0; i < _CHID_SMBIOS_FIELDS_MAX; i++)
                fields[i] = chid_normalize_field(chid_smbios_fields.fields[i]);

        EFI_GUID chids[CHID_TYPES_MAX];
        chid_calculate(fields, chids);

        // The hashes no longer need the copies. A text with nothing left after normalizing is null
        // and has nothing to free.
        for (size_t i = 0; i < _CHID_SMBIOS_FIELDS_MAX; i++)
                if (fields[i])
                        BS->FreePool(fields[i]);

        /* An entry counts only when at least one byte follows it, normally the end entry. */
        const uint8_t *table = (const uint8_t *) hwids_buffer;
        size_t n_devices = 0;
        // The product is computed in 64 bits so that it cannot wrap where size_t has 32. A table
        // of 56 bytes with two device entries counts only the first, as 56 > 56 fails.
        for (size_t k = 0; (uint64_t) hwids_length > (uint64_t) (k + 1) * sizeof(hwid_device_entry); k++) {
                uint32_t descriptor = read_le32(table + k * sizeof(hwid_device_entry));
                if (descriptor == HWID_END_DESCRIPTOR)
                        break;
                // Rejects the whole table, even if an earlier entry would have matched, because
                // matching starts after this scan.
                if (descriptor != HWID_DEVICE_DESCRIPTOR)
                        return EFI_UNSUPPORTED;
                n_devices++;
        }
        if (n_devices == 0)
                return EFI_NOT_FOUND;

        // Types are the outer loop, so specificity beats table order: a type 3 match in the last
        // entry wins over a type 11 match in the first. Among entries with the same CHID the first
        // wins.
        for (uint8_t type : chid_priority)
                for (size_t k = 0; k < n_devices; k++) {
                        const uint8_t *entry = table + k * sizeof(hwid_device_entry);
                        if (memcmp(entry + offsetof(hwid_device_entry, chid), &chids[type], sizeof(EFI_GUID)) == 0) {
                                *ret_entry = (const hwid_device_entry *) entry;
                                // The result points into the caller's buffer and lives as long as
                                // it does. On the other returns *ret_entry is left untouched.
                                return EFI_SUCCESS;
                        }
                }
        return EFI_NOT_FOUND;
}
