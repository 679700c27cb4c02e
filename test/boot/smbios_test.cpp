/*
 * Tests the lookup of SMBIOS structures and of type 11 strings by key. Each test builds a table in
 * memory, installs it in a fake firmware behind a 2.x or 3 entry point, and then calls the lookup
 * functions, which find the table through that firmware. The tests cover which entry point is
 * chosen, how the walk steps over string sets, and that the byte count reported with a structure
 * bounds later string reads. Installation has to come before the lookup, and the firmware objects
 * have to outlive the pointers returned.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "boot/smbios.h"
#include "firmware/fake.h"
#include "firmware/smbios.h"

using fake::Firmware;
using fake::Smbios;
using fake::smbios_structure;
using fake::smbios_table;

static const char key[] = "io.korvane.stub.kernel-cmdline-extra";

// The type 2 structure in front makes the walk step over a string set before it reaches type 11.
// The single body byte of type 11 is its string count, so the list must stay below 256 entries.
static std::vector<uint8_t> oem_table(const std::vector<std::string> &strings) {
        return smbios_table({ smbios_structure(2, { 1, 2, 3, 4 }, { "board" }),
                              smbios_structure(11, { (uint8_t) strings.size() }, strings),
                              smbios_structure(127, {}, {}) });
}

// Turns the result into a std::string so that EXPECT_EQ compares text and not addresses, and so
// that a null result differs from an empty value.
static std::string value_or_none(const char *v) {
        return v ? std::string(v) : "<none>";
}

// The two tables hold different values under the same key, so the value found tells which entry
// point was used. Version 2.x is installed first in the mixed cases, so version 3 does not win
// merely by being installed earlier.
TEST(smbios, entry_point_choice) {
        static constexpr EFI_GUID guid3 = SMBIOS3_TABLE_GUID;
        auto v3 = oem_table({ std::string(key) + "=three" });
        auto v2 = oem_table({ std::string(key) + "=two" });

        struct {
                const char *name;
                // Most faults in the version 3 entry make the lookup fall back to "two". A table
                // address of 0 differs: that entry is accepted as the choice, and the result is
                // null even though a usable 2.x table exists. Index 4 and index 3 in the anchor
                // cases are the closing underscores of "_SM3_" and "_SM_".
                std::function<void(Firmware &, Smbios &)> setup;
                const char *expected;
        } cases[] = {
                { "both, 3 preferred", [&](Firmware &, Smbios &s) { s.install_v2(v2); s.install_v3(v3); }, "three" },
                { "3 with length byte 0 is used", [&](Firmware &, Smbios &s) { s.install_v2(v2); s.install_v3(v3, 0); }, "three" },
                { "3 with length byte 0x19 passed over", [&](Firmware &, Smbios &s) { s.install_v2(v2); s.install_v3(v3, 0x19); }, "two" },
                { "3 with another anchor passed over",
                  [&](Firmware &, Smbios &s) { s.install_v2(v2); s.install_v3(v3)[4] = '4'; }, "two" },
                { "3 with a null table pointer passed over",
                  [&](Firmware &fw, Smbios &s) { s.install_v2(v2); fw.add_config_table(guid3, nullptr); }, "two" },
                { "3 with table address 0 ends the search",
                  [&](Firmware &, Smbios &s) { s.install_v2(v2); s.install_v3_at(0, 100); }, nullptr },
                { "2.x alone", [&](Firmware &, Smbios &s) { s.install_v2(v2); }, "two" },
                { "2.x with length byte 0x20", [&](Firmware &, Smbios &s) { s.install_v2(v2, 0x20); }, nullptr },
                { "2.x with another anchor", [&](Firmware &, Smbios &s) { s.install_v2(v2)[3] = '-'; }, nullptr },
                { "2.x with table address 0", [&](Firmware &, Smbios &s) { s.install_v2_at(0, 100); }, nullptr },
                { "neither", [&](Firmware &, Smbios &) {}, nullptr },
        };

        for (auto &c : cases) {
                Firmware fw;
                Smbios smbios(fw);
                c.setup(fw, smbios);
                EXPECT_EQ(value_or_none(smbios_find_oem_string(key)), value_or_none(c.expected)) << c.name;
                // Falling back or finding nothing is a normal outcome: it prints no message and
                // leaves no pool memory allocated.
                EXPECT_EQ(fw.console(), "") << c.name;
                EXPECT_EQ(fw.live_pool(), 0u) << c.name;
        }
}

TEST(smbios, walk_finds_first_structure_of_a_type) {
        struct {
                const char *name;
                std::vector<std::vector<uint8_t>> structures;
                uint8_t type;
                // Counts the 4-byte header as well as the body: 4 + 23 = 27 for type 1, 4 + 1 = 5
                // for type 11. The check applies to the first structure of the type, so one of 26
                // bytes ends the search with null and a later one of 27 is not considered.
                uint64_t min_length;
                int expected; /* index of the structure found, -1 for none */
        } cases[] = {
                { "after structures with strings",
                  { smbios_structure(0, { 1, 2 }, { "a", "bc" }), smbios_structure(3, {}, { "x" }),
                    smbios_structure(1, std::vector<uint8_t>(23), { "vendor" }) },
                  1, 27, 2 },
                { "after an empty string set",
                  { smbios_structure(0, { 1 }, {}), smbios_structure(2, { 0, 0, 0, 0 }, {}) }, 2, 8, 1 },
                { "after a set whose first string is empty",
                  { smbios_structure(0, {}, { "", "abc" }), smbios_structure(2, { 0, 0, 0, 0 }, {}) }, 2, 8, 1 },
                { "end of table hides what follows",
                  { smbios_structure(0, {}, {}), smbios_structure(127, {}, {}), smbios_structure(1, std::vector<uint8_t>(23), {}) },
                  1, 27, -1 },
                { "too short a first one hides a longer one",
                  { smbios_structure(1, std::vector<uint8_t>(22), {}), smbios_structure(1, std::vector<uint8_t>(23), {}) },
                  1, 27, -1 },
                { "minimum length met exactly", { smbios_structure(11, { 0 }, {}) }, 11, 5, 0 },
                { "type absent", { smbios_structure(0, {}, { "x" }), smbios_structure(2, { 0, 0, 0, 0 }, {}) }, 1, 27, -1 },
        };

        for (auto &c : cases) {
                Firmware fw;
                Smbios smbios(fw);
                auto table = smbios_table(c.structures);
                // The table is placed by hand, not through install_v3, because its address is
                // needed below to work out where the structure should be.
                const uint8_t *base = smbios.place(table);
                smbios.install_v3_at((uint64_t) (uintptr_t) base, (uint32_t) table.size());

                // Starts with a value no case expects, so the checks also prove that the call
                // writes it, including the 0 on failure.
                uint64_t left = 12345;
                const smbios_structure_header *h = smbios_find_structure(c.type, c.min_length, &left);
                if (c.expected < 0) {
                        EXPECT_EQ(h, nullptr) << c.name;
                        EXPECT_EQ(left, 0u) << c.name;
                        continue;
                }
                // The structures lie back to back with their string sets, so index 2 starts at the
                // sizes of structures 0 and 1 added together.
                size_t offset = 0;
                for (int i = 0; i < c.expected; i++)
                        offset += c.structures[i].size();
                EXPECT_EQ((const uint8_t *) h, base + offset) << c.name;
                // The remaining count starts at the structure's own header, not behind it, and
                // runs to the end of the table.
                EXPECT_EQ(left, table.size() - offset) << c.name;
        }
}

TEST(smbios, truncated_tables_are_never_read_past_their_size) {
        /* Every prefix of a well-formed table, each ending right at an inaccessible page. */
        auto full = smbios_table({ smbios_structure(0, { 1, 2, 3 }, { "", "firmware" }),
                                   smbios_structure(1, std::vector<uint8_t>(23), { "vendor", "product" }),
                                   smbios_structure(11, { 2 }, { "a=b", std::string(key) + "=quiet" }) });
        // Starts at size 0, an empty table, and stops one byte short of the full one, so cuts fall
        // inside headers, bodies and strings alike.
        for (size_t size = 0; size < full.size(); size++) {
                Firmware fw;
                Smbios smbios(fw);
                std::vector<uint8_t> prefix(full.begin(), full.begin() + size);
                const uint8_t *table = smbios.place(prefix);
                // The entry point states the shortened size, so the walk has no other sign of
                // where the data ends.
                smbios.install_v3_at((uint64_t) (uintptr_t) table, (uint32_t) size);

                const char *v = smbios_find_oem_string(key);
                if (v) {
                        // v + strlen(v) is the address of the NUL, which itself has to lie inside
                        // the table; hence less than, not less or equal.
                        EXPECT_LT((const uint8_t *) v + strlen(v), table + size) << size;
                }

                // Has no initial value and is read only after a structure was found.
                uint64_t left;
                if (const smbios_structure_header *h = smbios_find_structure(1, 27, &left)) {
                        EXPECT_LE((const uint8_t *) h + left, table + size) << size;
                        // The type 1 structure has two strings, so numbers 0 and 3 also ask for
                        // ones that do not exist.
                        for (uint64_t nr = 0; nr < 4; nr++)
                                if (const char *s = smbios_get_string(h, nr, left)) {
                                        EXPECT_LT((const uint8_t *) s + strlen(s), table + size) << size;
                                }
                }
        }
}

// String numbers start at 1, and 0 means that there is no string. UINT64_MAX checks that a huge
// number runs out of strings instead of wrapping round to a valid one.
TEST(smbios, get_string_by_number) {
        Firmware fw;
        Smbios smbios(fw);
        smbios.install_v2(smbios_table({ smbios_structure(1, std::vector<uint8_t>(23), { "vendor", "product", "v1" }) }));

        uint64_t left;
        const smbios_structure_header *h = smbios_find_structure(1, 27, &left);
        ASSERT_NE(h, nullptr);
        struct {
                uint64_t nr;
                const char *expected;
        } cases[] = { { 0, nullptr }, { 1, "vendor" }, { 2, "product" }, { 3, "v1" }, { 4, nullptr }, { UINT64_MAX, nullptr } };
        for (auto &c : cases)
                EXPECT_EQ(value_or_none(smbios_get_string(h, c.nr, left)), value_or_none(c.expected)) << c.nr;

        /* A string that lacks its NUL inside the bytes left is not handed out. */
        EXPECT_EQ(smbios_get_string(h, 1, h->length + 6), nullptr);
        // "vendor" has six letters, so 7 bytes behind the formatted area are the least that
        // include its NUL.
        EXPECT_EQ(value_or_none(smbios_get_string(h, 1, h->length + 7)), "vendor");
        // With the count equal to the header length no string bytes remain. That is still a valid
        // call and gives null, unlike a smaller count, which trips the assertion.
        EXPECT_EQ(smbios_get_string(h, 1, h->length), nullptr);
}

TEST(smbios, get_string_requires_the_formatted_area_inside_the_bytes_left) {
        Firmware fw;
        Smbios smbios(fw);
        smbios.install_v3(smbios_table({ smbios_structure(1, std::vector<uint8_t>(23), { "vendor" }) }));
        uint64_t left;
        const smbios_structure_header *h = smbios_find_structure(1, 27, &left);
        ASSERT_NE(h, nullptr);
        // The structure is 27 bytes long, so 26 is one too few. The guard catches the halt and
        // returns false, and the assertion text is then read from the halted state.
        EXPECT_FALSE(fw.guard([&] { smbios_get_string(h, 1, 26); }));
        EXPECT_NE(fw.halted->console.find("Assertion 'left >= header->length' failed"), std::string::npos)
                << fw.halted->console;
}

// A match needs the exact key, in the same letter case, directly followed by '='. Everything after
// that first '=' is the value, so "==a=b" yields "=a=b" and a bare "=" yields an empty string, not
// null.
TEST(smbios, oem_string_key_matching) {
        std::string k = key;
        struct {
                const char *name;
                std::vector<std::string> strings;
                const char *expected;
        } cases[] = {
                { "key and value", { "x=1", k + "=quiet splash" }, "quiet splash" },
                { "key alone", { k }, nullptr },
                { "extra character before '='", { k + "s=1" }, nullptr },
                { "letter case differs", { "IO.korvane.stub.kernel-cmdline-extra=1" }, nullptr },
                { "prefix of the key", { "io.korvane.stub=1" }, nullptr },
                { "empty value", { k + "=" }, "" },
                { "first of two wins", { k + "=first", k + "=second" }, "first" },
                { "value keeps its own '='", { k + "==a=b" }, "=a=b" },
                { "an empty string ends the strings", { "", k + "=hidden" }, nullptr },
                { "no strings", {}, nullptr },
        };
        for (auto &c : cases) {
                Firmware fw;
                Smbios smbios(fw);
                smbios.install_v3(oem_table(c.strings));
                EXPECT_EQ(value_or_none(smbios_find_oem_string(key)), value_or_none(c.expected)) << c.name;
        }

        /* A type 11 structure without its Count byte is too short to be read. */
        Firmware fw;
        Smbios smbios(fw);
        // The string would match the key, so a null result can come only from the structure being
        // 4 bytes long.
        smbios.install_v3(smbios_structure(11, {}, { k + "=x" }));
        EXPECT_EQ(smbios_find_oem_string(key), nullptr);
}
