/*
 * Tests how the stub's embedded PE sections are located in memory, with and without profiles, and
 * which headers are refused. The larger tests build a StubImage from a short section table, pass
 * its loaded-image record to find_sections and compare the resulting spans, indexed by slot, with
 * the headers expected to fill them. Two of them run pe_memory_locate_sections over the same
 * bytes, since both entry points have to agree on limits and header checks. The remaining tests
 * hand-write section headers and call the lower-level pe_ functions directly.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "boot/pe.h"
#include "boot/stub.h"
#include "firmware/fake.h"
#include "firmware/pe-builder.h"

using fake::Firmware;
using fake::PeOptions;
using fake::PeSection;

namespace {

// One row of a section table to build. Leaving va empty lets the builder place the section;
// setting it allows an address outside the image.
struct Sec {
        const char *name;
        uint32_t size = 16;
        std::optional<uint32_t> va = {};
};

/* The stub's own image as the firmware loaded it: section i holds 16 bytes of value i. */
struct StubImage {
        // file keeps the image as built, mapped as loaded. ImageBase points into mapped, so mapped
        // must not be reallocated while li is in use, and a copied StubImage would still point at
        // the bytes of the original.
        std::vector<uint8_t> file, mapped;
        EFI_LOADED_IMAGE_PROTOCOL li{};

        StubImage(const std::vector<Sec> &table, const PeOptions &o = {}) {
                std::vector<PeSection> s;
                // The fill value lets a test tell two sections of the same name apart by reading a
                // single byte.
                for (size_t i = 0; i < table.size(); i++)
                        s.push_back({ table[i].name, std::vector<uint8_t>(table[i].size, (uint8_t) i), {}, table[i].va });
                file = fake::pe_build(s, o);
                mapped = fake::pe_map(file);
                li.ImageBase = mapped.data();
                li.ImageSize = mapped.size();
        }
        // Looks up the virtual address that the builder gave to a section, by its header index.
        // The table follows the 0x18 bytes of signature and file header at 0x40 and the optional
        // header. With an optional header of 240 bytes it starts at 64 + 24 + 240 = 328, and
        // header 1 has its address at 328 + 40 + 12 = 380.
        uint32_t va(size_t header) const {
                size_t table = 0x40 + 0x18 + fake::pe_get(file, 0x40 + fake::PE_SIZE_OF_OPTIONAL_HEADER, 2);
                return fake::pe_get(file, table + 40 * header + 12, 4);
        }
};

// msg becomes part of a regular expression, so a dot in it matches any character. The source line
// number is matched as digits and may change freely. Callers use regex_match, which has to cover
// the whole console, so a second message would fail the test.
std::string find_sections_line(const std::string &msg) {
        return "src/boot/stub:[0-9]+@find_sections: " + msg + "\r\n";
}

} // namespace

// Headers before the first .profile form the base part, and a .profile header starts a profile
// that runs up to the next one. The selected profile is laid over the base: with .linux, .cmdline,
// .profile, .cmdline and profile 0, the command line comes from header 3, not 1. In the
// two-profile table, profile 1 takes headers 3 and 4 and has no command line, because header 2
// belongs to profile 0.
TEST(find_sections, slots_follow_base_part_and_selected_profile) {
        struct Case {
                const char *what;
                std::vector<Sec> table;
                // Profiles count from 0, and PROFILE_BASE asks for the base part alone. A table
                // without any .profile serves both 0 and PROFILE_BASE, but not 1.
                uint32_t profile;
                // A failure does not mean empty slots: asking for profile 2 of two returns
                // EFI_NOT_FOUND with .linux from the base already filled in. Callers have to go by
                // the status.
                EFI_STATUS status;
                const char *message; /* regex, or null for none */
                // Two kinds of unusable header differ here. A zero-size one still claims its name,
                // so a later .osrel with data is ignored; one outside the image is passed over, so
                // the next .cmdline fills the slot.
                std::map<image_section_slot, size_t> slots; /* slot -> header that fills it */
        } cases[] = {
                { "no profiles, profile 0", { { ".linux" }, { ".osrel" }, { ".cmdline" } }, 0, EFI_SUCCESS, nullptr,
                  { { UNIFIED_SECTION_LINUX, 0 }, { UNIFIED_SECTION_OSREL, 1 }, { UNIFIED_SECTION_CMDLINE, 2 } } },
                { "no profiles, profile 1", { { ".linux" } }, 1, EFI_NOT_FOUND,
                  "Unable to locate embedded per-profile PE sections: Not found", { { UNIFIED_SECTION_LINUX, 0 } } },
                { "no profiles, base part", { { ".linux" } }, PROFILE_BASE, EFI_SUCCESS, nullptr,
                  { { UNIFIED_SECTION_LINUX, 0 } } },
                { "two profiles, profile 0",
                  { { ".linux" }, { ".profile" }, { ".cmdline" }, { ".profile" }, { ".dtb" } }, 0, EFI_SUCCESS, nullptr,
                  { { UNIFIED_SECTION_LINUX, 0 }, { UNIFIED_SECTION_PROFILE, 1 }, { UNIFIED_SECTION_CMDLINE, 2 } } },
                { "two profiles, profile 1",
                  { { ".linux" }, { ".profile" }, { ".cmdline" }, { ".profile" }, { ".dtb" } }, 1, EFI_SUCCESS, nullptr,
                  { { UNIFIED_SECTION_LINUX, 0 }, { UNIFIED_SECTION_PROFILE, 3 }, { UNIFIED_SECTION_DTB, 4 } } },
                { "two profiles, profile 2",
                  { { ".linux" }, { ".profile" }, { ".cmdline" }, { ".profile" }, { ".dtb" } }, 2, EFI_NOT_FOUND,
                  "Unable to locate embedded per-profile PE sections: Not found", { { UNIFIED_SECTION_LINUX, 0 } } },
                { "two profiles, base part",
                  { { ".linux" }, { ".profile" }, { ".cmdline" }, { ".profile" }, { ".dtb" } }, PROFILE_BASE,
                  EFI_SUCCESS, nullptr, { { UNIFIED_SECTION_LINUX, 0 } } },
                { "profile overrides base", { { ".linux" }, { ".cmdline" }, { ".profile" }, { ".cmdline" } }, 0,
                  EFI_SUCCESS, nullptr,
                  { { UNIFIED_SECTION_LINUX, 0 }, { UNIFIED_SECTION_CMDLINE, 3 }, { UNIFIED_SECTION_PROFILE, 2 } } },
                { "missing .linux", { { ".osrel" } }, 0, EFI_NOT_FOUND, "Image lacks .linux section.",
                  { { UNIFIED_SECTION_OSREL, 0 } } },
                { "first header .profile, profile 0", { { ".profile" }, { ".linux" }, { ".cmdline" } }, 0, EFI_SUCCESS,
                  nullptr,
                  { { UNIFIED_SECTION_PROFILE, 0 }, { UNIFIED_SECTION_LINUX, 1 }, { UNIFIED_SECTION_CMDLINE, 2 } } },
                { "first header .profile, base part", { { ".profile" }, { ".linux" } }, PROFILE_BASE, EFI_NOT_FOUND,
                  "Image lacks .linux section.", {} },
                { ".linux only in profile 0, profile 1",
                  { { ".osrel" }, { ".profile" }, { ".linux" }, { ".profile" }, { ".cmdline" } }, 1, EFI_NOT_FOUND,
                  "Image lacks .linux section.",
                  { { UNIFIED_SECTION_OSREL, 0 }, { UNIFIED_SECTION_PROFILE, 3 }, { UNIFIED_SECTION_CMDLINE, 4 } } },
                { "duplicate names: the first counts", { { ".linux" }, { ".cmdline" }, { ".cmdline" } }, 0, EFI_SUCCESS,
                  nullptr, { { UNIFIED_SECTION_LINUX, 0 }, { UNIFIED_SECTION_CMDLINE, 1 } } },
                { "8-byte names without NUL", { { ".linuxab" }, { ".linux" }, { ".cmdline" }, { ".pcrpkey" } }, 0,
                  EFI_SUCCESS, nullptr,
                  { { UNIFIED_SECTION_LINUX, 1 }, { UNIFIED_SECTION_CMDLINE, 2 }, { UNIFIED_SECTION_PCRPKEY, 3 } } },
                { "zero-size section is absent, later ones ignored", { { ".linux" }, { ".osrel", 0 }, { ".osrel" } }, 0,
                  EFI_SUCCESS, nullptr, { { UNIFIED_SECTION_LINUX, 0 } } },
                { "zero-size .linux", { { ".linux", 0 } }, 0, EFI_NOT_FOUND, "Image lacks .linux section.", {} },
                { "section outside the image is absent, the next one counts",
                  { { ".linux" }, { ".cmdline", 16, 0x100000 }, { ".cmdline" } }, 0, EFI_SUCCESS, nullptr,
                  { { UNIFIED_SECTION_LINUX, 0 }, { UNIFIED_SECTION_CMDLINE, 2 } } },
        };

        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                Firmware fw;
                StubImage img(c.table);
                // Starts zeroed because a memory_size of 0 is how an absent section is recognized
                // below.
                pe_section_span sections[_UNIFIED_SECTION_MAX + 1] = {};

                EXPECT_EQ(find_sections(&img.li, c.profile, sections), c.status);
                if (c.message)
                        EXPECT_TRUE(std::regex_match(fw.console(), std::regex(find_sections_line(c.message))))
                                << fw.console();
                else
                        EXPECT_EQ(fw.console(), "");

                // Runs up to and including _UNIFIED_SECTION_MAX, so the extra last record, which
                // no case lists, has to stay empty as well.
                for (size_t slot = 0; slot <= _UNIFIED_SECTION_MAX; slot++) {
                        auto it = c.slots.find((image_section_slot) slot);
                        if (it == c.slots.end()) {
                                EXPECT_EQ(sections[slot].memory_size, 0u) << "slot " << slot;
                                continue;
                        }
                        EXPECT_EQ(sections[slot].memory_size, 16u) << "slot " << slot;
                        // The expected address is read back from the built file, since the builder
                        // chooses the layout.
                        EXPECT_EQ(sections[slot].memory_offset, img.va(it->second)) << "slot " << slot;
                        /* The contents lie in place at the load address plus the offset. */
                        EXPECT_EQ(img.mapped[sections[slot].memory_offset], (uint8_t) it->second) << "slot " << slot;
                }
                EXPECT_EQ(fw.live_pool(), 0u);
        }
}

TEST(find_sections, span_reaching_past_the_image_is_absent) {
        // Has the same table as the images below, so its va(1) tells where .cmdline will lie
        // before their size is chosen. Adding 8 to that address cuts the 16 bytes of the section
        // in half.
        StubImage probe({ { ".linux" }, { ".cmdline" } });
        /* The image ends in the middle of .cmdline: by its headers' SizeOfImage, or by the loaded
         * image's ImageSize while the headers claim more. */
        for (bool by_headers : { true, false }) {
                SCOPED_TRACE(by_headers ? "SizeOfImage" : "ImageSize");
                Firmware fw;
                PeOptions o;
                // In the second round the headers claim far more room than needed, so ImageSize
                // has to rule the section out by itself. A lookup that honoured one of the two
                // limits would fail one of the rounds.
                if (by_headers)
                        o.size_of_image = probe.va(1) + 8;
                else
                        o.size_of_image = probe.va(1) + 0x100000;
                StubImage img({ { ".linux" }, { ".cmdline" } }, o);
                if (!by_headers)
                        img.li.ImageSize = probe.va(1) + 8;
                pe_section_span sections[_UNIFIED_SECTION_MAX + 1] = {};

                // A section that is cut off is dropped, not shortened to the 8 bytes that fit, and
                // this is no error while .linux is whole.
                EXPECT_EQ(find_sections(&img.li, 0, sections), EFI_SUCCESS);
                EXPECT_EQ(sections[UNIFIED_SECTION_LINUX].memory_size, 16u);
                EXPECT_EQ(sections[UNIFIED_SECTION_CMDLINE].memory_size, 0u);

                pe_section_span addon[_UNIFIED_SECTION_MAX + 1] = {};
                // Takes the base address and size directly instead of a loaded-image record, and
                // has to apply the same two limits.
                EXPECT_EQ(pe_memory_locate_sections(img.mapped.data(), img.li.ImageSize, unified_sections, addon),
                          EFI_SUCCESS);
                EXPECT_EQ(addon[UNIFIED_SECTION_LINUX].memory_size, 16u);
                EXPECT_EQ(addon[UNIFIED_SECTION_CMDLINE].memory_size, 0u);
        }
}

// Starts from a valid image and changes one header field or the reported size per case. The first
// case changes nothing and shows that the image passes as built, so the refusals come from the
// edits.
TEST(find_sections, bad_headers_give_no_section_table) {
        struct Case {
                const char *what;
                // Runs on the mapped bytes after loading, since that is the memory the lookup
                // reads. A patch must edit in place, because ImageBase already points there.
                std::function<void(std::vector<uint8_t> &)> patch;
                bool ok;
                // 0x3F is one byte short of the 64-byte DOS header. 0x40 + 0x18 + 240 + 20 = 348
                // ends halfway through the first 40-byte section header, which starts at 328.
                uint64_t image_size = 0; /* the loaded image's ImageSize; 0: all of the mapped image */
        } cases[] = {
                { "e_lfanew 0x40", [](auto &) {}, true },
                { "e_lfanew 0x3F", [](auto &f) { fake::pe_put(f, 0x3C, 4, 0x3F); }, false },
                { "no MZ", [](auto &f) { f[1] = 'X'; }, false },
                { "no PE signature", [](auto &f) { f[0x42] = 'X'; }, false },
                { "machine 0", [](auto &f) { fake::pe_put(f, 0x40 + fake::PE_MACHINE, 2, 0); }, false },
                { "machine i386", [](auto &f) { fake::pe_put(f, 0x40 + fake::PE_MACHINE, 2, 0x14C); }, false },
                { "no sections", [](auto &f) { fake::pe_put(f, 0x40 + fake::PE_NUMBER_OF_SECTIONS, 2, 0); }, false },
                { "magic PE32", [](auto &f) { fake::pe_put(f, 0x40 + fake::PE_MAGIC, 2, 0x10B); }, true },
                { "magic 0x10C", [](auto &f) { fake::pe_put(f, 0x40 + fake::PE_MAGIC, 2, 0x10C); }, false },
                /* Every header byte lies inside the image's own bytes. */
                { "image shorter than the DOS header", [](auto &) {}, false, 0x3F },
                { "e_lfanew past the image", [](auto &f) { fake::pe_put(f, 0x3C, 4, 0x7FFFFFF0); }, false },
                { "PE header at the image's end", [](auto &f) { fake::pe_put(f, 0x3C, 4, f.size() - 4); }, false },
                { "optional header past the image",
                  [](auto &f) { fake::pe_put(f, 0x40 + fake::PE_SIZE_OF_OPTIONAL_HEADER, 2, 0xFFFF); }, false, 0x2000 },
                { "section table past the image",
                  [](auto &f) { fake::pe_put(f, 0x40 + fake::PE_NUMBER_OF_SECTIONS, 2, 0xFFFF); }, false },
                { "image ends inside the section table", [](auto &) {}, false,
                  0x40 + 0x18 + 240 + 20 },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                Firmware fw;
                StubImage img({ { ".linux" } });
                c.patch(img.mapped);
                if (c.image_size)
                        img.li.ImageSize = c.image_size;
                pe_section_span sections[_UNIFIED_SECTION_MAX + 1] = {};

                EFI_STATUS err = find_sections(&img.li, 0, sections);
                if (c.ok) {
                        EXPECT_EQ(err, EFI_SUCCESS);
                        EXPECT_EQ(fw.console(), "");
                } else {
                        // Unusable headers give EFI_LOAD_ERROR, apart from the EFI_NOT_FOUND of a
                        // readable table that lacks the profile or .linux.
                        EXPECT_EQ(err, EFI_LOAD_ERROR);
                        EXPECT_TRUE(std::regex_match(
                                fw.console(), std::regex(find_sections_line("Unable to locate PE section table: Load error"))))
                                << fw.console();
                }
                /* The add-on entry point applies the same checks, silently. */
                pe_section_span addon[_UNIFIED_SECTION_MAX + 1] = {};
                // Drops the message of the first call, so the last check sees just what the second
                // one prints.
                fw.clear_console();
                EXPECT_EQ(pe_memory_locate_sections(img.mapped.data(), img.li.ImageSize, unified_sections, addon),
                          c.ok ? EFI_SUCCESS : EFI_LOAD_ERROR);
                EXPECT_EQ(addon[UNIFIED_SECTION_LINUX].memory_size, c.ok ? 16u : 0u);
                EXPECT_EQ(fw.console(), "");
        }
}

TEST(pe_locate_sections, skips_headers_that_wrap_the_address_space) {
        Firmware fw;
        // Zeroed so that the six-character names copied below are padded with NUL, as the name
        // comparison requires.
        pe_section_header table[3] = {};
        memcpy(table[0].Name, ".linux", 6);
        table[0].VirtualAddress = 0x2000;
        table[0].VirtualSize = 0x10;
        memcpy(table[1].Name, ".linux", 6);
        table[1].VirtualAddress = 0x100;
        table[1].VirtualSize = 0x10;
        memcpy(table[2].Name, ".osrel", 6);
        table[2].VirtualAddress = 0x10;
        table[2].VirtualSize = 0x1000;
        const char *names[] = { ".linux", ".osrel", nullptr };

        /* Nothing is read: only the spans are computed. */
        const void *top = (const void *) (UINTPTR_MAX - 0x1000);
        pe_section_span s[3] = {};
        // With UINT64_MAX as the image size, the size limit cannot exclude anything, which leaves
        // the wrap check to do it.
        pe_locate_sections_internal(table, 3, names, top, UINT64_MAX, nullptr, 0, nullptr, s);
        EXPECT_EQ(s[0].memory_offset, 0x100u); /* the first wraps at its start */
        EXPECT_EQ(s[1].memory_size, 0u);       /* starts below the top, ends past it */

        /* Without an image address only the names count. */
        pe_section_span t[3] = {};
        // The same table now yields the first .linux at 0x2000 and the .osrel span that was
        // refused above, as there is no base address to add.
        pe_locate_sections_internal(table, 3, names, nullptr, 0, nullptr, 0, nullptr, t);
        EXPECT_EQ(t[0].memory_offset, 0x2000u);
        EXPECT_EQ(t[1].memory_size, 0x1000u);
}

TEST(pe_locate_sections, span_fields_and_untouched_records) {
        Firmware fw;
        pe_section_header table[1] = {};
        // Eight characters fill the name field completely, so there is no NUL to stop at.
        memcpy(table[0].Name, ".cmdline", 8);
        table[0].VirtualSize = 0x30;
        table[0].VirtualAddress = 0x4000;
        table[0].SizeOfRawData = 0x200;
        table[0].PointerToRawData = 0x600;
        const char *names[] = { ".linux", ".cmdline", nullptr };
        // The first record is preset to nonzero values so that one left alone can be told from one
        // that was cleared. Callers that need absent sections to read as empty must zero the array
        // themselves.
        pe_section_span s[2] = { { 1, 2, 3, 4 }, {} };

        pe_locate_sections(table, 1, names, nullptr, 0, s);
        EXPECT_EQ(s[0].memory_size, 1u); /* not found: left as it was */
        EXPECT_EQ(s[1].memory_size, 0x30u);
        EXPECT_EQ(s[1].memory_offset, 0x4000u);
        // The size in the file is the 0x30 of VirtualSize, not the 0x200 of SizeOfRawData, so
        // padding in the file is not counted as content.
        EXPECT_EQ(s[1].file_size, 0x30u);
        EXPECT_EQ(s[1].file_offset, 0x600u);
}

// A NUL ends the comparison if both names have it at the same place. Hence .dtb does not match
// .dtbauto, and .linuxab does not match .linux although the first six bytes agree.
TEST(pe_section_name_equal, compares_eight_bytes_or_up_to_a_shared_nul) {
        struct Case {
                // Nine bytes, because an eight-character literal brings its own NUL; the copy
                // below leaves that one out.
                const char name[9];
                const char *wanted;
                bool equal;
        } cases[] = {
                { ".linux", ".linux", true },       { ".linuxab", ".linux", false }, { ".linu", ".linux", false },
                { ".dtbauto", ".dtbauto", true },   { ".cmdline", ".cmdline", true }, { ".cmdlinf", ".cmdline", false },
                { "", "", true },                   { ".dtb", ".dtbauto", false },
        };
        for (auto &c : cases) {
                // Rebuilds the field as it stands in a header: shorter names are padded with NUL,
                // while eight-character ones have no terminator.
                uint8_t name[8] = {};
                memcpy(name, c.name, strnlen(c.name, 8));
                EXPECT_EQ(pe_section_name_equal(name, c.wanted), c.equal) << c.name << " vs " << c.wanted;
        }
        // Both lists end in a null pointer, which marks their end for the lookup. The second shows
        // that .dtb alone does not count as .dtbauto.
        const char *with[] = { ".linux", ".dtbauto", nullptr }, *without[] = { ".dtb", nullptr };
        EXPECT_TRUE(looking_for_dbauto(with));
        EXPECT_FALSE(looking_for_dbauto(without));
}

TEST(pe_locate_profile_sections, broken_preconditions_halt) {
        Firmware fw;
        pe_section_header table[2] = {};
        memcpy(table[0].Name, ".linux", 6);
        memcpy(table[1].Name, ".profile", 8);
        pe_section_span s[_UNIFIED_SECTION_MAX + 1] = {};

        // An empty table is ordinary input and gives a status; it does not halt.
        EXPECT_EQ(pe_locate_profile_sections(nullptr, 0, 0, nullptr, 0, s), EFI_NOT_FOUND);
        // For a numbered profile the start has to be a .profile header. table[0] is .linux, so
        // this call halts and guard returns false.
        EXPECT_FALSE(fw.guard([&] { pe_section_table_find_profile_length(table, 2, &table[0], 0); }));
        EXPECT_NE(fw.halted->console.find("src/boot/pe"), std::string::npos);
        // The length includes the .profile header itself and here runs to the end of the table,
        // which makes 1.
        EXPECT_EQ(pe_section_table_find_profile_length(table, 2, &table[1], 0), 1u);
        // The base part may start at any other header and stops before the first .profile, so
        // .linux alone is counted.
        EXPECT_EQ(pe_section_table_find_profile_length(table, 2, &table[0], PROFILE_BASE), 1u);
}
