#include "pe.h"

#include "util.h"

/* In image_section_slot order. */
const char *const unified_sections[_UNIFIED_SECTION_MAX + 1] = {
        ".linux", ".osrel",   ".cmdline", ".initrd",  ".ucode",   ".splash",  ".dtb",  ".uname",
        ".sbat",  ".pcrsig", ".pcrpkey", ".profile", ".dtbauto", ".hwids", nullptr,
};
