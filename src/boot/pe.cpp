/*
 * Checks PE headers held in memory and finds named sections in them, giving out spans and pointers
 * into the image rather than copies. Add-ons enter through pe_memory_locate_sections, which has
 * pe_header_bounded vet the headers before the section table is used; pe_locate_profile_sections
 * starts from a table the caller has and narrows it to one profile's range. Both end in
 * pe_locate_sections, which first settles the hardware-id match when a .dtbauto is wanted and then
 * fills the slots. A slot without a match is left as it was, so callers must preset the array.
 */
#include "pe.h"

#include "chid.h"
#include "devicetree.h"
#include "util.h"

/* In image_section_slot order. */
const char *const unified_sections[_UNIFIED_SECTION_MAX + 1] = {
        ".linux", ".osrel",   ".cmdline", ".initrd",  ".ucode",   ".splash",  ".dtb",  ".uname",
        ".sbat",  ".pcrsig", ".pcrpkey", ".profile", ".dtbauto", ".hwids", nullptr,
};

static constexpr char profile_section_name[] = ".profile";
static constexpr char dtbauto_section_name[] = ".dtbauto";
static constexpr char hwids_section_name[] = ".hwids";

// The name field has no terminator when all eight bytes are used, as in .profile and .dtbauto; the
// loop then ends by its bound and the names count as equal. A longer wanted name is compared by
// its first eight bytes only.
bool pe_section_name_equal(const uint8_t name[8], const char *section_name) {
        assert(name);
        assert(section_name);

        /* Stops at the first difference, so a shorter wanted name is never read past its end. */
        for (size_t i = 0; i < 8; i++) {
                if (name[i] != (uint8_t) section_name[i])
                        return false;
                if (name[i] == 0)
                        return true;
        }
        return true;
}

bool looking_for_dbauto(const char *const section_names[]) {
        assert(section_names);

        for (size_t i = 0; section_names[i]; i++)
                if (pe_section_name_equal((const uint8_t *) dtbauto_section_name, section_names[i]))
                        return true;
        return false;
}

// Reads up to offset 0x19 of pe without knowing the size, so the caller must have bounded the
// header first. dos is only checked for null.
bool verify_pe(const void *dos, const void *pe, bool allow_compatibility) {
        assert(dos);

        const uint8_t *p = (const uint8_t *) pe;
        if (p[0] != 'P' || p[1] != 'E' || p[2] != 0 || p[3] != 0)
                return false;

        uint16_t machine = unaligned_read_le16(p + PE_HEADER_MACHINE);
        if (machine != PE_MACHINE_X64 && !(allow_compatibility && machine == 0))
                return false;
        if (unaligned_read_le16(p + PE_HEADER_NUMBER_OF_SECTIONS) == 0)
                return false;

        uint16_t magic = unaligned_read_le16(p + PE_HEADER_MAGIC);
        return magic == 0x10B || magic == 0x20B;
}

const uint8_t *pe_header_bounded(const void *base, uint64_t size, bool allow_compatibility) {
        assert(base);

        /* Images and add-ons come from a volume anyone may write: every header byte read, the
         * section table included, must lie inside the image's own bytes. */
        const uint8_t *dos = (const uint8_t *) base;
        // 64 bytes are the least that hold the e_lfanew field at 0x3C to 0x3F.
        if (size < DOS_HEADER_MIN_E_LFANEW || dos[0] != 'M' || dos[1] != 'Z')
                return nullptr;
        uint32_t e_lfanew = unaligned_read_le32(dos + DOS_HEADER_E_LFANEW);
        // The sum is taken in 64 bits, so an offset near 4 GiB cannot wrap. An e_lfanew of 0x80
        // needs at least 0x80 + 0x50 + 4 = 0xD4 bytes, which covers the fixed header fields read
        // here.
        if (e_lfanew < DOS_HEADER_MIN_E_LFANEW || (uint64_t) e_lfanew + PE_HEADER_SIZE_OF_IMAGE + 4 > size)
                return nullptr;

        const uint8_t *pe = dos + e_lfanew;
        if (!verify_pe(dos, pe, allow_compatibility))
                return nullptr;

        // The optional header's length is taken from the file, so the table has no fixed place.
        // With e_lfanew 0x80, an optional header of 0xF0 bytes and three sections, the table
        // starts at 0x188 and ends at 0x200; an image of 0x1FF bytes is refused.
        uint64_t optional_end = (uint64_t) e_lfanew + PE_HEADER_OPTIONAL +
                                unaligned_read_le16(pe + PE_HEADER_SIZE_OF_OPTIONAL_HEADER);
        uint64_t table_end = optional_end + (uint64_t) unaligned_read_le16(pe + PE_HEADER_NUMBER_OF_SECTIONS) *
                                                    sizeof(pe_section_header);
        if (table_end > size)
                return nullptr;
        return pe;
}

const pe_section_header *pe_section_table_of(const uint8_t *pe) {
        assert(pe);
        return (const pe_section_header *) (pe + PE_HEADER_OPTIONAL +
                                            unaligned_read_le16(pe + PE_HEADER_SIZE_OF_OPTIONAL_HEADER));
}

const pe_section_header *pe_section_table_from_base(const void *base, uint64_t image_size,
                                                    size_t *ret_n_section_table, uint64_t *ret_size_of_image) {
        assert(base);
        assert(ret_n_section_table);

        const uint8_t *pe = pe_header_bounded(base, image_size, /* allow_compatibility= */ false);
        if (!pe)
                return nullptr;

        *ret_n_section_table = unaligned_read_le16(pe + PE_HEADER_NUMBER_OF_SECTIONS);
        /* The headers' own claim of the image's size is believed only as far as the image goes. */
        if (ret_size_of_image)
                *ret_size_of_image = min_u((uint64_t) unaligned_read_le32(pe + PE_HEADER_SIZE_OF_IMAGE), image_size);
        return pe_section_table_of(pe);
}

EFI_STATUS pe_memory_locate_sections(const void *base, uint64_t image_size, const char *const section_names[],
                                     pe_section_span sections[]) {
        assert(base);

        size_t n_section_table = 0;
        uint64_t size_of_image = 0;
        const pe_section_header *section_table =
                pe_section_table_from_base(base, image_size, &n_section_table, &size_of_image);
        if (!section_table)
                return EFI_LOAD_ERROR;

        pe_locate_sections(section_table, n_section_table, section_names, base, size_of_image, sections);
        return EFI_SUCCESS;
}

/* Whether a `.dtbauto` candidate fits this machine: its root "compatible" is that of the
 * firmware's devicetree or, without one, the one that the matched `.hwids` entry names. */
static bool pe_use_this_dtb(const void *dtb, size_t dtb_size, const void *hwids, size_t hwids_size,
                            const hwid_device_entry *device, size_t section_nr) {
        assert(dtb);

        // A firmware devicetree without a compatible string falls through to the hardware ids, but
        // pe_locate_sections looks those up only when there is no firmware devicetree, so on that
        // path the candidate is refused.
        const void *firmware_dtb = devicetree_find_table();
        if (firmware_dtb) {
                const char *compat = devicetree_get_compatible(firmware_dtb);
                if (compat)
                        return devicetree_match_by_compatible(dtb, dtb_size, compat) == EFI_SUCCESS;
        }

        if (!hwids || !device || device->descriptor != HWID_DEVICE_DESCRIPTOR || device->compatible_offset == 0)
                return false;

        /* The table's offset is not bounded by anything else: a string that does not end inside
         * the section counts as no string at all. */
        uint64_t offset = device->compatible_offset;
        // The first test also keeps hwids_size - offset from wrapping. In a section of 100 bytes,
        // offset 96 needs a zero among the last 4 bytes and offset 100 is refused.
        if (offset >= hwids_size ||
            !memchr((const uint8_t *) hwids + offset, 0, hwids_size - offset))
                return false;

        EFI_STATUS err = devicetree_match_by_compatible(dtb, dtb_size, (const char *) hwids + offset);
        if (err == EFI_INVALID_PARAMETER)
                log_error_status(err, "Found bad DT blob in PE section %zu", section_nr);
        return err == EFI_SUCCESS;
}

void pe_locate_sections_internal(const pe_section_header section_table[], size_t n_section_table,
                                 const char *const section_names[], const void *validate_base,
                                 uint64_t validate_size, const void *hwids, size_t hwids_size,
                                 const hwid_device_entry *device, pe_section_span sections[]) {
        assert(section_table || n_section_table == 0);
        assert(section_names);
        assert(sections);

        if (n_section_table == 0 || !section_table)
                return;

        // Slot i belongs to name i. For each name the first acceptable header in table order wins,
        // and a refused one only moves the search to the next header of that name.
        for (size_t i = 0; section_names[i]; i++)
                for (size_t j = 0; j < n_section_table; j++) {
                        const pe_section_header *h = section_table + j;
                        if (!pe_section_name_equal(h->Name, section_names[i]))
                                continue;

                        // Without a base there is no image to compare with, and spans come
                        // unbounded from the headers. With one, a validate_size of 0x4000 admits a
                        // section at 0x3000 of 0x1000 bytes but not of 0x1001.
                        if (validate_base) {
                                uint64_t start, end;
                                if (ADD_OVERFLOW((uint64_t) (uintptr_t) validate_base, (uint64_t) h->VirtualAddress,
                                                 &start) ||
                                    ADD_OVERFLOW(start, (uint64_t) h->VirtualSize, &end))
                                        continue;
                                /* Bytes outside the image belong to no section of it. */
                                if ((uint64_t) h->VirtualAddress + h->VirtualSize > validate_size)
                                        continue;
                        }

                        // The one section picked by content: an image may carry several blobs, and
                        // the first that fits the machine is taken. Without a base the contents
                        // cannot be read, so the slot is left alone.
                        if (pe_section_name_equal(h->Name, dtbauto_section_name)) {
                                if (!validate_base)
                                        break;
                                if (!pe_use_this_dtb((const uint8_t *) validate_base + h->VirtualAddress,
                                                     h->VirtualSize, hwids, hwids_size, device, j))
                                        continue;
                        }

                        // Raw data may be padded to the file alignment or be shorter than the
                        // section in memory. VirtualSize 0x1234 with 0x1400 raw bytes gives a
                        // file_size of 0x1234; 0x3000 with 0x1000 gives 0x1000. A header with
                        // VirtualSize 0 still ends the search, yet its slot reads as unset.
                        sections[i] = pe_section_span{
                                .memory_size = h->VirtualSize,
                                .memory_offset = h->VirtualAddress,
                                .file_size = min_u(h->VirtualSize, h->SizeOfRawData),
                                .file_offset = h->PointerToRawData,
                        };
                        break;
                }
}

void pe_locate_sections(const pe_section_header section_table[], size_t n_section_table,
                        const char *const section_names[], const void *validate_base, uint64_t validate_size,
                        pe_section_span sections[]) {
        assert(section_names);

        const void *hwids = nullptr;
        size_t hwids_size = 0;
        const hwid_device_entry *device = nullptr;

        /* With a devicetree from the firmware, candidates are judged by it alone. */
        if (looking_for_dbauto(section_names)) {
                assert(validate_base != 0);
                if (!devicetree_find_table()) {
                        // A separate pass for .hwids alone, as the candidates cannot be judged
                        // before the match is known. It searches the same range of headers, so
                        // within a profile only that profile's own .hwids counts.
                        static const char *const hwids_section_names[] = { hwids_section_name, nullptr };
                        pe_section_span hwids_section[1] = {};
                        pe_locate_sections_internal(section_table, n_section_table, hwids_section_names,
                                                    validate_base, validate_size, nullptr, 0, nullptr, hwids_section);
                        if (pe_section_span_is_set(&hwids_section[0])) {
                                hwids = (const uint8_t *) validate_base + hwids_section[0].memory_offset;
                                hwids_size = hwids_section[0].memory_size;
                                EFI_STATUS err = chid_match(hwids, hwids_size, &device);
                                // A failed match is not fatal: with all three cleared,
                                // pe_use_this_dtb refuses each candidate while the other sections
                                // are still located.
                                if (err != EFI_SUCCESS) {
                                        log_error_status(err, "HWID matching failed, no DT blob will be selected: %m");
                                        hwids = nullptr;
                                        hwids_size = 0;
                                        device = nullptr;
                                }
                        }
                }
        }

        pe_locate_sections_internal(section_table, n_section_table, section_names, validate_base, validate_size,
                                    hwids, hwids_size, device, sections);
}

// The count takes in the opening header. For the table .linux, .osrel, .profile, .cmdline,
// .profile the base part has 2 headers, profile 0 has 2 and profile 1 has 1. A table that opens
// with .profile has a base part of 0.
size_t pe_section_table_find_profile_length(const pe_section_header section_table[], size_t n_section_table,
                                            const pe_section_header *start, uint32_t profile) {
        assert(n_section_table > 0);
        assert(start >= section_table && start < section_table + n_section_table);
        if (profile != PROFILE_BASE)
                assert(pe_section_name_equal(start->Name, profile_section_name));

        const pe_section_header *end = section_table + n_section_table;
        /* A profile's own `.profile` header opens it; the base part ends at the first one. */
        const pe_section_header *h = profile == PROFILE_BASE ? start : start + 1;
        for (; h < end; h++)
                if (pe_section_name_equal(h->Name, profile_section_name))
                        break;
        return (size_t) (h - start);
}

EFI_STATUS pe_locate_profile_sections(const pe_section_header section_table[], size_t n_section_table,
                                      uint32_t profile, const void *validate_base, uint64_t validate_size,
                                      pe_section_span sections[]) {
        assert(section_table || n_section_table == 0);
        assert(sections);

        if (!section_table)
                return EFI_NOT_FOUND;

        const pe_section_header *start = nullptr;
        if (profile == PROFILE_BASE) {
                assert(n_section_table > 0);
                start = section_table;
        } else {
                uint32_t count = 0;
                // count goes up only on a .profile header, because && skips its right side for
                // other names; profile 1 therefore stops at the second one.
                for (size_t i = 0; i < n_section_table && !start; i++)
                        if (pe_section_name_equal(section_table[i].Name, profile_section_name) && count++ == profile)
                                start = section_table + i;
                if (!start)
                        return EFI_NOT_FOUND;
        }

        size_t n = pe_section_table_find_profile_length(section_table, n_section_table, start, profile);
        if (profile != PROFILE_BASE && n == 0)
                return EFI_NOT_FOUND;

        // Only the range is handed on, so headers outside the profile are not seen. A name the
        // profile lacks keeps what its slot held before: an array already filled from the base
        // part retains the base span there. An empty base part changes nothing and still counts as
        // success.
        pe_locate_sections(start, n, unified_sections, validate_base, validate_size, sections);
        return EFI_SUCCESS;
}
