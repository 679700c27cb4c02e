/*
 * Tests hardware-ID matching and the choice of a devicetree section against fake firmware. A
 * Machine becomes SMBIOS tables and a Hwids becomes the bytes of a .hwids section; they meet
 * either in a direct chid_match call or in a PE image whose sections are then located. Expected
 * CHIDs come from libcrypto, so the hashing under test is compared with separate code. The
 * Firmware object must exist before the fake tables are installed, and its console and live pool
 * count reveal unexpected messages and leaks.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "boot/chid.h"
#include "boot/devicetree.h"
#include "boot/pe.h"
#include "boot/smbios.h"
#include "boot/stub.h"
#include "firmware/fake.h"
#include "firmware/fdt.h"
#include "firmware/pe-builder.h"
#include "firmware/smbios.h"

using fake::Firmware;
using fake::PeSection;

static constexpr EFI_GUID dtb_guid = EFI_DTB_TABLE_GUID;

namespace {

/* The CHID of a hashed text, computed with libcrypto: SHA-1 over the namespace and the text's
 * UTF-16LE units, then the version-5 UUID in EFI_GUID byte order. */
std::vector<uint8_t> chid_of(const std::u16string &text) {
        // The eight bytes not listed are zero and are hashed as well.
        static const uint8_t ns[16] = { 0x70, 0xff, 0xd8, 0x12, 0x4c, 0x7f, 0x4c, 0x7d };
        std::vector<uint8_t> in(ns, ns + 16);
        // Each unit goes in low byte first, and no terminating NUL is hashed.
        for (char16_t c : text)
                in.insert(in.end(), { (uint8_t) c, (uint8_t) (c >> 8) });
        uint8_t d[20];
        unsigned len = 0;
        EVP_Digest(in.data(), in.size(), d, &len, EVP_sha1(), nullptr);
        // The top four bits become the version: digest bytes AB CD give 0xABCD, then 0x0BCD, then
        // 0x5BCD, which is stored below as CD 5B.
        uint16_t hi = (uint16_t) ((((d[6] << 8) | d[7]) & 0x0FFF) | 0x5000);
        // The first three GUID fields are little-endian, so their digest bytes are reversed; the
        // last eight keep their order. Byte 8 gets the variant in its top two bits, so 0xFF
        // becomes 0xBF.
        return { d[3], d[2], d[1], d[0], d[5], d[4], (uint8_t) hi, (uint8_t) (hi >> 8),
                 (uint8_t) ((d[8] & 0x3F) | 0x80), d[9], d[10], d[11], d[12], d[13], d[14], d[15] };
}

// Takes the raw 16 bytes in memory order, so that a GUID compares directly with the vectors
// chid_of returns.
std::vector<uint8_t> bytes_of(const EFI_GUID &g) {
        return { (const uint8_t *) &g, (const uint8_t *) &g + 16 };
}

/* SMBIOS type 1 and type 2 structures carrying the six texts (null leaves the string number 0). */
struct Machine {
        // The order matters because machines are written as positional initializers: family comes
        // before product here, although the SMBIOS strings are added in another order.
        std::optional<std::string> manufacturer, family, product, sku, board_manufacturer, board_product;
};

std::vector<uint8_t> smbios_for(const Machine &m) {
        // Returns the string's number in its structure, counted from 1. A missing text takes no
        // number, so without a manufacturer the product becomes string 1.
        auto add = [](std::vector<std::string> &strings, const std::optional<std::string> &s) -> uint8_t {
                if (!s)
                        return 0;
                strings.push_back(*s);
                return (uint8_t) strings.size();
        };
        std::vector<std::string> s1, s2;
        // These hold the structures without their 4-byte header, which is why each index below is
        // the SMBIOS offset minus 4. The family at 0x1A lands in f1[22], the last of 23 bytes.
        std::vector<uint8_t> f1(0x1B - 4, 0), f2(8 - 4, 0);
        f1[4 - 4] = add(s1, m.manufacturer);
        f1[5 - 4] = add(s1, m.product);
        f1[0x19 - 4] = add(s1, m.sku);
        f1[0x1A - 4] = add(s1, m.family);
        f2[4 - 4] = add(s2, m.board_manufacturer);
        f2[5 - 4] = add(s2, m.board_product);
        return fake::smbios_table({ fake::smbios_structure(1, f1, s1), fake::smbios_structure(2, f2, s2) });
}

// In member order, the family is "Laptop" and the product "Roadrunner". The expected texts below
// are built from these values and must change with them.
const Machine acme = { "Acme", "Laptop", "Roadrunner", "RR-1", "Acme Boards", "RB-2" };

/* What each CHID type hashes for that machine; none: the all-zero CHID. */
const std::optional<std::u16string> acme_chid_texts[CHID_TYPES_MAX] = {
        {},
        {},
        {},
        u"Acme&Laptop&Roadrunner&RR-1&Acme Boards&RB-2",
        u"Acme&Laptop&Roadrunner&RR-1",
        u"Acme&Laptop&Roadrunner",
        u"Acme&RR-1&Acme Boards&RB-2",
        u"Acme&RR-1",
        u"Acme&Roadrunner&Acme Boards&RB-2",
        u"Acme&Roadrunner",
        u"Acme&Laptop&Acme Boards&RB-2",
        u"Acme&Laptop",
        {},
        u"Acme&Acme Boards&RB-2",
        {},
};

/* A .hwids table: device entries, then the end entry, then the strings they name. */
struct Hwids {
        struct Entry {
                std::vector<uint8_t> chid;
                std::string compatible; /* empty: offset 0 */
                uint32_t descriptor = HWID_DEVICE_DESCRIPTOR;
                // When set, it replaces the computed string offset, so a test can point an entry
                // outside the table.
                std::optional<uint32_t> offset = {};
        };
        std::vector<Entry> entries;
        // The end entry is 28 zero bytes; clearing this lets the table stop right after its last
        // device entry.
        bool end_entry = true;

        std::vector<uint8_t> build() const {
                size_t n = entries.size() + (end_entry ? 1 : 0);
                // Each entry takes 28 bytes: the descriptor at 0, the CHID at 4 and the string
                // offset at 24. Bytes that no field fills stay zero, which also produces the end
                // entry.
                std::vector<uint8_t> v(28 * n, 0), strings;
                for (size_t i = 0; i < entries.size(); i++) {
                        auto &e = entries[i];
                        uint8_t *p = v.data() + 28 * i;
                        std::memcpy(p, &e.descriptor, 4);
                        // Copies 16 bytes whatever the vector's size, so chid must hold a full
                        // CHID.
                        std::memcpy(p + 4, e.chid.data(), 16);
                        uint32_t off = 0;
                        if (!e.compatible.empty()) {
                                // Offsets count from the start of the table. v does not grow until
                                // the loop is over, so with one entry and the end entry the first
                                // string is at 56.
                                off = (uint32_t) (v.size() + strings.size());
                                strings.insert(strings.end(), e.compatible.begin(), e.compatible.end());
                                strings.push_back(0);
                        }
                        off = e.offset.value_or(off);
                        std::memcpy(p + 24, &off, 4);
                }
                v.insert(v.end(), strings.begin(), strings.end());
                return v;
        }
};

// On success the entry points into the table's own bytes. Tests that read it keep the table in a
// variable; those that pass a temporary look only at the status.
EFI_STATUS match(const std::vector<uint8_t> &table, const hwid_device_entry **entry) {
        return chid_match(table.data(), table.size(), entry);
}

} // namespace

TEST(chid_normalize_field, strips_leading_blanks_then_zeros_and_trailing_blanks) {
        Firmware fw;
        // nullopt stands for a null result, expected when blanks or zeros are all there is, while
        // a null input gives an empty string. In " 0 Acme" the blank goes, then the zero, and the
        // blank after the zero stays. The UTF-8 literal is split because "be" would otherwise be
        // read as part of the hex escape.
        const std::vector<std::pair<const char *, std::optional<std::u16string>>> cases = {
                { nullptr, u"" },         { "  00Acme  ", u"Acme" },  { "Acme", u"Acme" },
                { "   ", std::nullopt },  { "000", std::nullopt },    { " 0 Acme", u" Acme" },
                { "A0 B", u"A0 B" },      { "0\xc3\x9c" "ber ", u"\u00dcber" },
        };
        for (auto &[in, out] : cases) {
                SCOPED_TRACE(in ? in : "(null)");
                char16_t *s = chid_normalize_field(in);
                if (!out)
                        EXPECT_EQ(s, nullptr);
                else {
                        ASSERT_NE(s, nullptr);
                        EXPECT_EQ(std::u16string(s), *out);
                        BS->FreePool(s);
                }
        }
        // Only non-null results were freed above, so this also shows that the null cases leave no
        // block behind.
        EXPECT_EQ(fw.live_pool(), 0u);
}

TEST(chid_calculate, hashes_the_masked_fields_joined_by_ampersands) {
        Firmware fw;
        // The positions must follow the stub's field numbering: manufacturer, family, product,
        // SKU, then the two baseboard fields.
        const char16_t *fields[_CHID_SMBIOS_FIELDS_MAX] = { u"Acme", u"Laptop", u"Roadrunner", u"RR-1", u"Acme Boards", u"RB-2" };
        EFI_GUID chids[CHID_TYPES_MAX];
        chid_calculate(fields, chids);

        for (size_t t = 0; t < CHID_TYPES_MAX; t++)
                EXPECT_EQ(bytes_of(chids[t]), acme_chid_texts[t] ? chid_of(*acme_chid_texts[t]) : std::vector<uint8_t>(16, 0))
                        << "type " << t;

        /* Empty and missing fields hash as nothing, and their separators are still hashed. */
        const char16_t *sparse[_CHID_SMBIOS_FIELDS_MAX] = { u"", nullptr, u"Roadrunner", nullptr, nullptr, nullptr };
        chid_calculate(sparse, chids);
        // Type 11 joins manufacturer and family, both empty here, so only the separator is left.
        // Type 3 joins all six fields and keeps its five separators around the product.
        EXPECT_EQ(bytes_of(chids[11]), chid_of(u"&"));
        EXPECT_EQ(bytes_of(chids[3]), chid_of(u"&&Roadrunner&&&"));
        /* Version 5, RFC 4122 variant. */
        EXPECT_EQ(((const uint8_t *) &chids[3])[7] >> 4, 5);
        // The third GUID field is little-endian in bytes 6 and 7, so the version checked above is
        // the high half of byte 7. The variant is in the top two bits of byte 8.
        EXPECT_EQ(((const uint8_t *) &chids[3])[8] & 0xC0, 0x80);
}

TEST(chid_match, the_most_specific_chid_type_wins) {
        Firmware fw;
        fake::Smbios smbios(fw);
        Machine m = acme;
        m.manufacturer = "  00Acme  "; /* hashes as Acme */
        smbios.install_v3(smbios_for(m));
        auto type9 = chid_of(u"Acme&Roadrunner"), type3 = chid_of(u"Acme&Laptop&Roadrunner&RR-1&Acme Boards&RB-2");
        const hwid_device_entry *e = nullptr;

        Hwids t;
        // The less specific type 9 entry comes before the type 3 ones, so taking the first entry
        // that fits any type would give the wrong answer. The repeated type 3 entry checks that
        // the earlier of two equals is returned.
        t.entries = { { chid_of(u"Other"), "x" }, { type9, "by9" }, { type3, "by3" }, { type3, "by3 again" } };
        auto table = t.build();
        ASSERT_EQ(match(table, &e), EFI_SUCCESS);
        // Index 2, the first type 3 entry, starts at byte 56.
        EXPECT_EQ((const uint8_t *) e, table.data() + 2 * 28);
        EXPECT_STREQ((const char *) table.data() + e->compatible_offset, "by3");

        // With type 3 gone the match falls back to type 9, now at index 1 and byte 28.
        t.entries = { { chid_of(u"Other"), "x" }, { type9, "by9" } };
        table = t.build();
        ASSERT_EQ(match(table, &e), EFI_SUCCESS);
        EXPECT_EQ((const uint8_t *) e, table.data() + 28);

        t.entries = { { chid_of(u"Other"), "x" } };
        EXPECT_EQ(match(t.build(), &e), EFI_NOT_FOUND);
        // Even a failed match leaves the SMBIOS fields read and cached; the end of this test
        // depends on that cache.
        EXPECT_TRUE(chid_smbios_fields.filled);

        /* The whole order: with one entry per type, least specific first, each match takes the
         * most specific type still in the table; the types outside the order never match. */
        const size_t priority[] = { 3, 6, 8, 10, 4, 5, 7, 9, 11 };
        // Two entries that must never win: the all-zero CHID, which is also what types without a
        // text calculate to, and type 13, which is a real hash but not in the order.
        t.entries = { { std::vector<uint8_t>(16, 0), "0" }, { chid_of(*acme_chid_texts[13]), "13" } };
        // Counts down to 1 and uses i - 1, because an unsigned index could not go below zero to
        // end the loop.
        for (size_t i = std::size(priority); i > 0; i--)
                t.entries.push_back({ chid_of(*acme_chid_texts[priority[i - 1]]), std::to_string(priority[i - 1]) });
        for (size_t want : priority) {
                table = t.build();
                ASSERT_EQ(match(table, &e), EFI_SUCCESS) << "type " << want;
                std::string got = (const char *) table.data() + e->compatible_offset;
                EXPECT_EQ(got, std::to_string(want));
                // Removing the winner makes the next type in the order the best one left, so the
                // nine passes check the full ranking.
                std::erase_if(t.entries, [&](const Hwids::Entry &x) { return x.compatible == got; });
        }
        // Only the all-zero and type 13 entries remain by now.
        EXPECT_EQ(match(t.build(), &e), EFI_NOT_FOUND);

        /* The SMBIOS texts are read once per boot: a later match finds them with the tables gone. */
        static constexpr EFI_GUID smbios3_guid = SMBIOS3_TABLE_GUID;
        // Installing a null table under a GUID removes that table from the firmware's list.
        ASSERT_EQ(BS->InstallConfigurationTable(&smbios3_guid, nullptr), EFI_SUCCESS);
        t.entries = { { type3, "by3" } };
        EXPECT_EQ(match(t.build(), &e), EFI_SUCCESS);
        EXPECT_EQ(fw.live_pool(), 0u);
}

TEST(chid_match, table_shape) {
        Firmware fw;
        fake::Smbios smbios(fw);
        smbios.install_v3(smbios_for(acme));
        auto mine = chid_of(u"Acme&Laptop");
        const hwid_device_entry *e = nullptr;
        Hwids t;

        /* A device entry that ends the section is not examined. */
        t.entries = { { mine, "" } };
        t.end_entry = false;
        EXPECT_EQ(match(t.build(), &e), EFI_NOT_FOUND);
        auto one_more = t.build();
        // One extra byte is enough: the entry ends at 28 and the table at 29, so the entry no
        // longer ends the section.
        one_more.push_back(0);
        EXPECT_EQ(match(one_more, &e), EFI_SUCCESS);
        // With the end entry back the table is 56 bytes and the device entry is followed by more
        // data.
        t.end_entry = true;
        EXPECT_EQ(match(t.build(), &e), EFI_SUCCESS);

        /* Entries after the end entry are never looked at. */
        t.entries = { { mine, "", 0 }, { mine, "" } };
        EXPECT_EQ(match(t.build(), &e), EFI_NOT_FOUND);

        /* An unknown descriptor before the end fails the table, even after a match. */
        t.entries = { { mine, "" }, { mine, "", 5 } };
        EXPECT_EQ(match(t.build(), &e), EFI_UNSUPPORTED);

        // A null table is a caller error that halts through an assertion instead of returning a
        // status. guard gives false for the halted call, and the console then names the module
        // that stopped.
        EXPECT_FALSE(fw.guard([&] { chid_match(nullptr, 0, &e); }));
        EXPECT_NE(fw.halted->console.find("src/boot/chid"), std::string::npos);
}

TEST(chid_match, missing_smbios_leaves_the_fields_empty) {
        Firmware fw;
        const hwid_device_entry *e = nullptr;
        Hwids t;
        // With no SMBIOS tables the fields are all empty, so the types that join two fields hash a
        // lone separator.
        t.entries = { { chid_of(u"&"), "" } };
        EXPECT_EQ(match(t.build(), &e), EFI_SUCCESS);
}

TEST(chid_match, short_system_structure_leaves_its_fields_null) {
        Firmware fw;
        fake::Smbios smbios(fw);
        // One byte shorter than smbios_for makes it, so the structure ends just before the family
        // at 0x1A. The manufacturer is present as string 1, yet the expected text leaves it empty:
        // a short structure is skipped as a whole.
        std::vector<uint8_t> f1(0x1A - 4, 0);
        f1[0] = 1;
        // String numbers 1 and 2 for the baseboard manufacturer and product; this structure is
        // long enough and is still read.
        std::vector<uint8_t> f2 = { 1, 2, 0, 0 };
        smbios.install_v3(fake::smbios_table({ fake::smbios_structure(1, f1, { "Acme" }),
                                               fake::smbios_structure(2, f2, { "Acme Boards", "RB-2" }) }));
        const hwid_device_entry *e = nullptr;
        Hwids t;
        /* Type 10: manufacturer, family, baseboard manufacturer and product. */
        t.entries = { { chid_of(u"&&Acme Boards&RB-2"), "" } };
        EXPECT_EQ(match(t.build(), &e), EFI_SUCCESS);
}

/* ---- choosing a .dtbauto section ---- */

namespace {

/* An add-on-like image of the given sections, located as add-ons are. */
struct Located {
        std::vector<uint8_t> mapped;
        // Zeroed first, so a slot that no section fills reads as not set. The spans hold offsets
        // into mapped, which therefore stays in the same object.
        pe_section_span sections[_UNIFIED_SECTION_MAX + 1] = {};
        EFI_STATUS status;
        explicit Located(const std::vector<PeSection> &s) {
                mapped = fake::pe_map(fake::pe_build(s));
                status = pe_memory_locate_sections(mapped.data(), mapped.size(), unified_sections, sections);
        }
        /* The contents of slot 12, or empty. */
        std::vector<uint8_t> dtbauto() const {
                // An unset slot has size 0 and gives an empty vector.
                auto &sp = sections[UNIFIED_SECTION_DTBAUTO];
                return { mapped.data() + sp.memory_offset, mapped.data() + sp.memory_offset + sp.memory_size };
        }
};

// Two valid blobs that differ only in their compatible, "acme,a" first. Getting "acme,b" thus
// proves a choice by name and not by position. The .hwids section comes after both, so it has to
// be found before the blobs can be judged.
std::vector<PeSection> dtbauto_image(const std::vector<uint8_t> &hwids, bool with_hwids = true) {
        std::vector<PeSection> s = {
                { ".linux", std::vector<uint8_t>(16, 1) },
                { ".dtbauto", fake::fdt_blob("acme,a") },
                { ".dtbauto", fake::fdt_blob("acme,b") },
        };
        if (with_hwids)
                s.push_back({ ".hwids", hwids });
        return s;
}

} // namespace

TEST(pe_use_this_dtb, hwids_entry_names_the_blob_to_take) {
        Firmware fw;
        fake::Smbios smbios(fw);
        smbios.install_v3(smbios_for(acme));
        Hwids t;
        t.entries = { { chid_of(u"Acme&Laptop"), "acme,b" } };

        Located img(dtbauto_image(t.build()));
        ASSERT_EQ(img.status, EFI_SUCCESS);
        EXPECT_EQ(img.dtbauto(), fake::fdt_blob("acme,b"));
        EXPECT_EQ(fw.console(), "");
}

TEST(pe_use_this_dtb, firmware_devicetree_decides_and_hwids_is_not_read) {
        Firmware fw;
        fake::Smbios smbios(fw);
        smbios.install_v3(smbios_for(acme));
        /* This table would fail as Unsupported if it were read. */
        Hwids t;
        // Descriptor 5 is unknown, and the entry names the other blob, so reading the table would
        // show up either in the log or in the choice.
        t.entries = { { chid_of(u"Acme&Laptop"), "acme,b", 5 } };

        auto firmware_dt = fake::fdt_blob("acme,a");
        // A word vector gives the blob 4-byte alignment, which a byte vector does not promise.
        // Dividing by 4 and adding 1 always leaves room for it: 50 bytes get 13 words, or 52
        // bytes.
        std::vector<uint32_t> aligned(firmware_dt.size() / 4 + 1);
        std::memcpy(aligned.data(), firmware_dt.data(), firmware_dt.size());
        fw.add_config_table(dtb_guid, aligned.data());
        {
                Located img(dtbauto_image(t.build()));
                EXPECT_EQ(img.dtbauto(), fake::fdt_blob("acme,a"));
        }
        /* A firmware devicetree without a readable root "compatible": nothing is taken. */
        aligned[0] = 0;
        {
                // Clearing the first word destroyed the devicetree magic in the registered table
                // itself. The .hwids table is still not used as a fallback, as the empty console
                // confirms.
                Located img(dtbauto_image(t.build()));
                EXPECT_FALSE(pe_section_span_is_set(&img.sections[UNIFIED_SECTION_DTBAUTO]));
        }
        EXPECT_EQ(fw.console(), "");
}

TEST(pe_use_this_dtb, without_a_usable_entry_nothing_is_taken) {
        struct Case {
                const char *name;
                std::vector<PeSection> image;
                const char *log; /* regex of the console, empty for nothing */
        };
        auto mine = chid_of(u"Acme&Laptop");
        auto table = [](std::vector<Hwids::Entry> e) {
                Hwids t;
                t.entries = std::move(e);
                return t.build();
        };
        // Only a failed matching is logged, with its status text at the end. A match that leads to
        // no blob stays silent, which is why several cases expect no output.
        const std::string prefix = "src/boot/pe:[0-9]+@pe_locate_sections: HWID matching failed, no DT blob will be selected: ";
        std::vector<uint8_t> past_end = table({ { mine, "acme,b" } });
        past_end.pop_back(); /* the string loses its NUL at the section end */
        const std::vector<Case> cases = {
                { "no .hwids", dtbauto_image({}, false), "" },
                { "no matching entry", dtbauto_image(table({ { chid_of(u"Other"), "acme,b" } })),
                  "Not found" },
                { "unknown descriptor", dtbauto_image(table({ { mine, "acme,b" }, { mine, "", 7 } })), "Unsupported" },
                { "one entry without the end entry",
                  dtbauto_image([&] {
                          // Built by hand because the table helper always adds the end entry.
                          Hwids t;
                          t.entries = { { mine, "" } };
                          t.end_entry = false;
                          return t.build();
                  }()),
                  "Not found" },
                { "entry names no devicetree", dtbauto_image(table({ { mine, "" } })), "" },
                { "entry names a compatible no blob carries", dtbauto_image(table({ { mine, "acme,c" } })), "" },
                { "offset past the section", dtbauto_image(table({ { mine, "", HWID_DEVICE_DESCRIPTOR, 4096 } })),
                  "" },
                { "string runs past the section", dtbauto_image(past_end), "" },
                /* The matching follows the wanted names, not the sections present. */
                { "no .dtbauto, failure still logged",
                  { { ".linux", std::vector<uint8_t>(16, 1) }, { ".hwids", table({ { chid_of(u"Other"), "" } }) } },
                  "Not found" },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                // A new Firmware for each case keeps the console text and pool count of one case
                // out of the next.
                Firmware fw;
                fake::Smbios smbios(fw);
                smbios.install_v3(smbios_for(acme));
                Located img(c.image);
                // Finding no blob does not make locating the sections fail; only the .dtbauto slot
                // stays unset.
                ASSERT_EQ(img.status, EFI_SUCCESS);
                EXPECT_FALSE(pe_section_span_is_set(&img.sections[UNIFIED_SECTION_DTBAUTO]));
                // regex_match has to cover the whole console, so a second message would fail the
                // case too.
                if (*c.log)
                        EXPECT_TRUE(std::regex_match(fw.console(), std::regex(prefix + c.log + "\r\n")))
                                << fw.console();
                else
                        EXPECT_EQ(fw.console(), "");
                EXPECT_EQ(fw.live_pool(), 0u);
        }
}

TEST(pe_use_this_dtb, a_bad_blob_is_reported_by_position_and_the_next_is_tried) {
        Firmware fw;
        fake::Smbios smbios(fw);
        smbios.install_v3(smbios_for(acme));
        Hwids t;
        t.entries = { { chid_of(u"Acme&Laptop"), "acme,b" } };
        auto bad = fake::fdt_blob("acme,b");
        // Spoils the magic but keeps the wanted compatible, so the blob is rejected for its format
        // and not for its name.
        bad[0] ^= 0xFF;
        Located img({
                { ".linux", std::vector<uint8_t>(16, 1) },
                { ".dtbauto", bad },
                { ".dtbauto", fake::fdt_blob("acme,b") },
                { ".hwids", t.build() },
        });
        EXPECT_EQ(img.dtbauto(), fake::fdt_blob("acme,b"));
        // Positions count from 0 over all sections: .linux is 0 and the spoiled .dtbauto is 1.
        EXPECT_TRUE(std::regex_match(
                fw.console(),
                std::regex("src/boot/pe:[0-9]+@pe_use_this_dtb: Found bad DT blob in PE section 1\r\n")))
                << fw.console();
}

TEST(pe_use_this_dtb, a_profile_is_judged_by_its_own_hwids) {
        Firmware fw;
        fake::Smbios smbios(fw);
        smbios.install_v3(smbios_for(acme));
        auto mine = chid_of(u"Acme&Laptop");
        Hwids base_table, profile_table;
        // The base names its own blob. In the first run the profile's table names one that does
        // not exist, so the base's choice must remain; in the second it names the profile's blob,
        // which must replace it.
        base_table.entries = { { mine, "acme,a" } };
        profile_table.entries = { { mine, "acme,none" } };
        Hwids good_profile;
        good_profile.entries = { { mine, "acme,b" } };

        auto image = [&](const Hwids &p) {
                // Sections before .profile belong to the base and those after it to the profile,
                // so the order of this list is part of the test.
                return fake::pe_map(fake::pe_build({
                        { ".linux", std::vector<uint8_t>(16, 1) },
                        { ".dtbauto", fake::fdt_blob("acme,a") },
                        { ".hwids", base_table.build() },
                        { ".profile", { 'x' } },
                        { ".dtbauto", fake::fdt_blob("acme,b") },
                        { ".hwids", p.build() },
                }));
        };
        for (auto &[p, expected] : std::vector<std::pair<Hwids, std::string>>{ { profile_table, "acme,a" },
                                                                                { good_profile, "acme,b" } }) {
                auto mapped = image(p);
                EFI_LOADED_IMAGE_PROTOCOL li{};
                li.ImageBase = mapped.data();
                li.ImageSize = mapped.size();
                pe_section_span s[_UNIFIED_SECTION_MAX + 1] = {};
                // Asks for profile 0, the only one in the image, so both the base and the profile
                // sections are considered.
                ASSERT_EQ(find_sections(&li, 0, s), EFI_SUCCESS);
                auto &sp = s[UNIFIED_SECTION_DTBAUTO];
                EXPECT_EQ(std::vector<uint8_t>(mapped.data() + sp.memory_offset,
                                               mapped.data() + sp.memory_offset + sp.memory_size),
                          fake::fdt_blob(expected));
        }
        EXPECT_EQ(fw.console(), "");
}
