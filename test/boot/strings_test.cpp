/*
 * Checks the text helpers: comparison, suffix search, bounded copies, UTF-8 decoding, command line
 * clean-up, pointer sorting and array release. The helpers that allocate draw on the boot services
 * of a fake firmware, so their tests create a Firmware first and look up block sizes in its pool
 * map. Memory that a helper returns is freed through BS, and where a test ends on a live count of
 * zero, that shows nothing was lost. Calls that halt on an assertion run inside guard, which
 * returns false and leaves the message on the console.
 */
#include <gtest/gtest.h>

#include "boot/efi-string.h"
#include "boot/util.h"
#include "firmware/fake.h"
#include "fundamental/string-util-fundamental.h"

using fake::Firmware;
using fake::to_utf8;

TEST(strings, comparisons) {
        // Both functions return exactly -1, 0 or 1, and null sorts before the empty string.
        // Folding can reverse an order: "Z" (0x5A) is below "a" (0x61) as a plain unit, but z
        // comes after a once folded. U+00C4 and U+00E4 differ only in case and are still not
        // folded together.
        struct {
                const char16_t *a, *b;
                int plain, no_case;
        } cases[] = {
                { nullptr, nullptr, 0, 0 },   { nullptr, u"", -1, -1 },       { u"", nullptr, 1, 1 },
                { u"a", u"B", 1, -1 },        { u"ab", u"abc", -1, -1 },      { u"ABC", u"abc", -1, 0 },
                { u"Z", u"a", -1, 1 },        { u"\u00C4", u"\u00E4", -1, -1 }, { u"same", u"same", 0, 0 },
                { u"[", u"a", -1, -1 }, /* '[' is not folded: 0x5B against 0x61 */
        };
        for (auto &c : cases) {
                EXPECT_EQ(compare_str16(c.a, c.b), c.plain);
                EXPECT_EQ(compare_str16_no_case(c.a, c.b), c.no_case);
        }

        EXPECT_EQ(compare_str8_n("abc", "xyz", 0), 0);
        EXPECT_EQ(compare_str8_n("\x80", "a", 1), -1); /* signed bytes: 0x80 sorts first */
        EXPECT_EQ(compare_str8_n("abcX", "abcY", 3), 0);
        EXPECT_EQ(compare_str8_n("abc", "abd", 3), -1);
        // The bound of 10 lies past both strings, so the end of the shorter one settles the order.
        EXPECT_EQ(compare_str8_n("ab", "abc", 10), -1);
        EXPECT_EQ(compare_str8_n(nullptr, "a", 1), -1);
}

TEST(strings, endswith_no_case) {
        const char16_t *s = u"\\loader\\addons\\A.ADDON.EFI";
        // The result points into the searched string: 16 units come before ".ADDON.EFI", and an
        // empty suffix matches at the terminator, unit 26.
        EXPECT_EQ(endswith_no_case(s, u".addon.efi"), s + 16);
        EXPECT_EQ(endswith_no_case(s, u""), s + 26);
        EXPECT_EQ(endswith_no_case(u"efi", u".efi"), nullptr);
        EXPECT_EQ(endswith_no_case(u"x.raw", u".confext.raw"), nullptr);
        Firmware fw;
        EXPECT_FALSE(fw.guard([] { endswith_no_case(u"a", nullptr); }));
        EXPECT_NE(fw.console().find("Assertion 'suffix' failed at src/fundamental/string-util-fundamental:"),
                  std::string::npos);
}

TEST(strings, bounded_copies) {
        Firmware fw;
        char *a = xdup_str8_n("abc", 2);
        EXPECT_STREQ(a, "ab");
        EXPECT_EQ(fw.pool.at((uintptr_t) a).size, 3u);
        char *b = xdup_str8_n("abc", 0);
        EXPECT_STREQ(b, "");
        EXPECT_EQ(xdup_str8_n(nullptr, 5), nullptr);
        char16_t *c = xdup_str16_n(u"hello\0world", 20);
        EXPECT_EQ(std::u16string(c), u"hello");
        char16_t *d = xdup_str16_n(u"hello", 2);
        EXPECT_EQ(std::u16string(d), u"he");
        // Two units and a terminator at two bytes each make 6; the block follows the copied
        // length, not the five units of the source.
        EXPECT_EQ(fw.pool.at((uintptr_t) d).size, 6u);
        EXPECT_EQ(xdup_str16_n(nullptr, 1), nullptr);
        for (void *p : { (void *) a, (void *) b, (void *) c, (void *) d })
                BS->FreePool(p);
        EXPECT_EQ(fw.live_pool(), 0u);
}

TEST(strings, utf8_decoding) {
        Firmware fw;
        struct {
                std::string in;
                size_t n;
                std::u16string out;
        } cases[] = {
                { "\x68\xC3\xA9", 3, u"h\u00e9" },
                { "a\xF0\x9F\x98\x80z", 6, u"az" },       /* above the BMP: dropped */
                { "a\xED\xA0\x80z", 5, u"az" },           /* surrogate: dropped */
                { "a\xE2\x82", 3, u"a" },                 /* truncated at the bound */
                { "a\xE2\x82\xAC", 3, u"a" },             /* the bound cuts the sequence */
                { "\xC3\x41z", 3, u"z" },                 /* bad continuation consumes both */
                { "\x80q", 2, u"q" },                     /* lone continuation byte skipped */
                { "\xFE\xFFq", 3, u"q" },
                { std::string("ab\0cd", 5), 5, u"ab" },   /* NUL ends the text */
                { "\xC0\x80z", 3, u"" },                  /* overlong NUL ends the string */
                { "\xE2\x82\xAC", 3, u"\u20ac" },
                { "\xF8\x88\x80\x80\x80z", 6, u"z" },     /* five bytes, above the BMP */
                { "\xFC\x80\x80\x80\x80\xAFz", 7, u"/z" }, /* six-byte overlong '/' decodes */
                { "abc", 2, u"ab" },
        };
        for (auto &c : cases) {
                char16_t *s = xutf8_to_str16_n(c.in.data(), c.n);
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(std::u16string(s), c.out) << c.in;
                // The block is sized from the byte bound, not from the decoded text, so dropped
                // sequences leave it larger than needed: the six bytes that decode to "az" still
                // take 14.
                EXPECT_EQ(fw.pool.at((uintptr_t) s).size, (c.n + 1) * 2);
                BS->FreePool(s);
        }
        EXPECT_EQ(xutf8_to_str16_n("abc", 0), nullptr);
        EXPECT_EQ(xutf8_to_str16_n(nullptr, 3), nullptr);
        /* "No bound" cannot be asked for: n + 1 units would wrap to a block of 0 bytes. */
        EXPECT_FALSE(fw.guard([] { (void) xutf8_to_str16_n("abc", SIZE_MAX); }));
        ASSERT_TRUE(fw.halted);
        EXPECT_NE(fw.halted->console.find("Assertion 'n < SIZE_MAX' failed"), std::string::npos) << fw.halted->console;
}

TEST(strings, normalize_cmdline) {
        struct {
                std::u16string in, out;
        } cases[] = {
                { u"  a\tb  \r\n", u"a b" },
                { u"a  b", u"a  b" },
                { u" \t\x7f\x01 ", u"" },
                { u"", u"" },
                { u"x\x7fy", u"x y" },
                { u"\u00e9 ok", u"\u00e9 ok" },
        };
        for (auto &c : cases) {
                std::u16string s = c.in;
                normalize_cmdline16(s.data());
                // The line shrinks in place while the std::string keeps its old size, so it is
                // read through c_str() up to the new terminator.
                EXPECT_EQ(std::u16string(s.c_str()), c.out);
        }
}

static int compare_first_char(const void *a, const void *b) {
        // The sort hands over the array elements themselves, not pointers to them as qsort would,
        // so each argument is already the string.
        return (int) *(const char16_t *) a - (int) *(const char16_t *) b;
}

TEST(strings, sort_is_stable_and_uses_code_unit_order) {
        Firmware fw;
        const char16_t *names[] = { u"a.cred", u"B.cred", u"Z.cred", u"b.cred" };
        sort_pointer_array((void **) names, 4, compare_str16_entries);
        EXPECT_EQ(std::u16string(names[0]), u"B.cred");
        EXPECT_EQ(std::u16string(names[1]), u"Z.cred");
        EXPECT_EQ(std::u16string(names[2]), u"a.cred");
        EXPECT_EQ(std::u16string(names[3]), u"b.cred");

        const char16_t *eq[] = { u"x1", u"a1", u"x2", u"a2", u"x3" };
        sort_pointer_array((void **) eq, 5, compare_first_char);
        const char16_t *want[] = { u"a1", u"a2", u"x1", u"x2", u"x3" };
        for (int i = 0; i < 5; i++)
                EXPECT_EQ(std::u16string(eq[i]), want[i]);

        sort_pointer_array(nullptr, 0, compare_first_char);
        // A null array is accepted with a count of zero only.
        EXPECT_FALSE(fw.guard([] { sort_pointer_array(nullptr, 1, compare_first_char); }));
        EXPECT_NE(fw.console().find("Assertion 'array || n_members == 0' failed at src/boot/util:"), std::string::npos);
}

TEST(strings, string_array_free_releases_up_to_first_null) {
        Firmware fw;
        string_array_free(nullptr);
        char16_t **arr = (char16_t **) xmalloc(3 * sizeof(char16_t *));
        arr[0] = xdup_str16(u"one");
        arr[1] = xdup_str16(u"two");
        arr[2] = nullptr;
        string_array_free(arr);
        EXPECT_EQ(fw.live_pool(), 0u);

        arr = (char16_t **) xmalloc(2 * sizeof(char16_t *));
        arr[0] = nullptr;
        arr[1] = xdup_str16(u"kept"); /* past the first null: not this call's to release */
        char16_t *kept = arr[1];
        string_array_free(arr);
        // The array itself was released; the string behind its null is still live until the test
        // frees it.
        EXPECT_EQ(fw.live_pool(), 1u);
        BS->FreePool(kept);
        EXPECT_TRUE(fw.errors.empty());
}
