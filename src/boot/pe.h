/* PE image checks, section location and profiles. */
#pragma once

#include "efi/efi.h"

/* Index into the section arrays that `run` and add-on loading keep; the order is that of the
 * section-name table and is also the order of measurement. */
enum image_section_slot {
        UNIFIED_SECTION_LINUX,
        UNIFIED_SECTION_OSREL,
        UNIFIED_SECTION_CMDLINE,
        UNIFIED_SECTION_INITRD,
        UNIFIED_SECTION_UCODE,
        UNIFIED_SECTION_SPLASH,
        UNIFIED_SECTION_DTB,
        UNIFIED_SECTION_UNAME,
        UNIFIED_SECTION_SBAT,
        UNIFIED_SECTION_PCRSIG,
        UNIFIED_SECTION_PCRPKEY,
        UNIFIED_SECTION_PROFILE,
        UNIFIED_SECTION_DTBAUTO,
        UNIFIED_SECTION_HWIDS,
        _UNIFIED_SECTION_MAX,
};

/* Null-terminated, indexed by image_section_slot. */
extern const char *const unified_sections[_UNIFIED_SECTION_MAX + 1];

struct pe_section_span {
        uint64_t memory_size;
        uint64_t memory_offset;
        uint64_t file_size;
        uint64_t file_offset;
};

static inline bool pe_section_span_is_set(const pe_section_span *s) {
        return s->memory_size > 0;
}

#pragma pack(push, 1)
struct pe_section_header {
        uint8_t Name[8];
        uint32_t VirtualSize;
        uint32_t VirtualAddress;
        uint32_t SizeOfRawData;
        uint32_t PointerToRawData;
        uint32_t PointerToRelocations;
        uint32_t PointerToLinenumbers;
        uint16_t NumberOfRelocations;
        uint16_t NumberOfLinenumbers;
        uint32_t Characteristics;
};
#pragma pack(pop)
static_assert(sizeof(pe_section_header) == 40, "PE section header is 40 bytes");

/* The profile number that stands for the base part of the section table. */
#define PROFILE_BASE UINT32_MAX

/* A `.hwids` device entry; its layout belongs to hardware-id matching. */
struct hwid_device_entry;

/* True when the PE signature, machine (x86-64, or 0 with `allow_compatibility`), section count
 * and optional-header magic are acceptable. */
bool verify_pe(const void *dos, const void *pe, bool allow_compatibility);

/* The PE header of the `size` bytes at `base`, or null unless the DOS and PE headers, the
 * optional header and the whole section table lie inside them and pass verify_pe. */
const uint8_t *pe_header_bounded(const void *base, uint64_t size, bool allow_compatibility);
/* The section table that follows the optional header of the PE header at `pe`, which
 * pe_header_bounded has accepted. */
const pe_section_header *pe_section_table_of(const uint8_t *pe);
/* The section table of the `image_size` bytes at `base`, or null when its headers are not
 * acceptable; the image's SizeOfImage, cut to `image_size`, goes to `ret_size_of_image` when asked
 * for: no section reaches past it. */
const pe_section_header *pe_section_table_from_base(const void *base, uint64_t image_size,
                                                    size_t *ret_n_section_table,
                                                    uint64_t *ret_size_of_image = nullptr);
/* Locates `section_names` in the `image_size` bytes at `base` (add-ons); EFI_LOAD_ERROR for a bad
 * image. */
EFI_STATUS pe_memory_locate_sections(const void *base, uint64_t image_size, const char *const section_names[],
                                     pe_section_span sections[]);
/* Locates the whole section-name table in the base part (PROFILE_BASE) or in profile `profile`.
 * Spans are bounded by `validate_size`, the number of bytes of the image at `validate_base`. */
EFI_STATUS pe_locate_profile_sections(const pe_section_header section_table[], size_t n_section_table,
                                      uint32_t profile, const void *validate_base, uint64_t validate_size,
                                      pe_section_span sections[]);

/* The number of headers of the range that begins at `start`: the base part when `profile` is
 * PROFILE_BASE, else the profile whose `.profile` header `start` is. */
size_t pe_section_table_find_profile_length(const pe_section_header section_table[], size_t n_section_table,
                                            const pe_section_header *start, uint32_t profile);

void pe_locate_sections(const pe_section_header section_table[], size_t n_section_table,
                        const char *const section_names[], const void *validate_base, uint64_t validate_size,
                        pe_section_span sections[]);

void pe_locate_sections_internal(const pe_section_header section_table[], size_t n_section_table,
                                 const char *const section_names[], const void *validate_base,
                                 uint64_t validate_size, const void *hwids, size_t hwids_size,
                                 const hwid_device_entry *device, pe_section_span sections[]);

bool pe_section_name_equal(const uint8_t name[8], const char *section_name);
bool looking_for_dbauto(const char *const section_names[]);

/* PE header fields, as offsets from the PE signature. */
#define PE_HEADER_MACHINE 4
#define PE_HEADER_NUMBER_OF_SECTIONS 6
#define PE_HEADER_SIZE_OF_OPTIONAL_HEADER 0x14
#define PE_HEADER_OPTIONAL 0x18
#define PE_HEADER_MAGIC (PE_HEADER_OPTIONAL + 0)
#define PE_HEADER_MAJOR_IMAGE_VERSION (PE_HEADER_OPTIONAL + 0x2C)
#define PE_HEADER_SIZE_OF_IMAGE (PE_HEADER_OPTIONAL + 0x38)

#define PE_MACHINE_X64 0x8664
#define DOS_HEADER_E_LFANEW 0x3C
#define DOS_HEADER_MIN_E_LFANEW 0x40
