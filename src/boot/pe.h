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
