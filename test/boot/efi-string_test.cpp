/*
 * Checks the boot code's own printf family against a fake firmware: what each conversion yields,
 * how the text buffer grows and how malformed formats stop. Most tests are tables of formatted
 * results compared as UTF-8. Each test needs a Firmware before it formats, because returned
 * strings live in the pool which that object tracks. The tests free those strings, so a nonzero
 * live_pool() points to a leak in the formatter.
 */
#include <gtest/gtest.h>

#include <cstdarg>

#include "boot/efi-string.h"
#include "boot/util.h"
#include "firmware/fake.h"

using fake::Call;
using fake::Firmware;
using fake::to_utf8;

/* Formats through the returning front end and hands back the text; the pool copy is released. */
static std::string fmt_status(EFI_STATUS status, const char *format, ...) {
        // The final true asks for the text to be returned instead of printed, which makes this
        // function the owner of s. The std::string has its own storage and outlives the FreePool.
        va_list ap;
        va_start(ap, format);
        char16_t *s = printf_internal(status, format, ap, true);
        va_end(ap);
        std::string r = to_utf8(s);
        BS->FreePool(s);
        return r;
}

#define F(...) fmt_status(EFI_SUCCESS, __VA_ARGS__)

// Some results differ from standard C. "%.s" without digits sets no limit instead of zero, and the
// length prefix picks the string's unit size: %lls takes char, %zs takes char16_t. The 0 flag has
// no effect on strings but works on pointers, where the width includes the 0x: "%08p" of 0xAB is
// 0x, four zeros and ab.
TEST(printf, strings_and_padding) {
        Firmware fw;
        struct {
                // Negative * arguments act as in C: -4 as a width means left-justified in 4
                // columns, and -1 as a precision means no limit.
                std::string got, want;
        } cases[] = {
                { F("%5s", "ab"), "   ab" },
                { F("%-5s|", "ab"), "ab   |" },
                { F("%05s", "ab"), "   ab" },
                { F("%.3s", "abcdef"), "abc" },
                { F("%.0s|", "abcdef"), "|" },
                { F("%.s", "abcdef"), "abcdef" },
                { F("%s|%ls", (char *) nullptr, (char16_t *) nullptr), "(null)|(null)" },
                { F("%8ls|", u"wide"), "    wide|" },
                { F("%.3ls", u"wide"), "wid" },
                { F("%lls", "eight"), "eight" },
                { F("%zs", u"sixteen"), "sixteen" },
                { F("%js %ts", u"j", u"t"), "j t" },
                { F("%.*s", -1, "whole"), "whole" },
                { F("%.*s", 2, "whole"), "wh" },
                { F("%*s|", -4, "a"), "a   |" },
                { F("%c%3c", 'x', 'y'), "x  y" },
                { F("%%|%3%"), "%|  %" },
                { F("a\nb"), "a\r\nb" },
                { F("%p", nullptr), "(null)" },
                { F("%8p", nullptr), "  (null)" },
                { F("%p", (void *) 0xAB), "0xab" },
                { F("%.8p", (void *) 0xAB), "0xab" },
                { F("%08p", (void *) 0xAB), "0x0000ab" },
        };
        for (auto &c : cases)
                EXPECT_EQ(c.got, c.want);
        // The rows were all formatted while the array was initialised, so this covers every one of
        // them.
        EXPECT_EQ(fw.live_pool(), 0u);
}

// The 0 flag survives both '-' and a precision, unlike in C, so "%-08u" and "%08.3x" of 5 both
// give 00000005. A zero value with precision 0 prints nothing, even with a width. Precision counts
// digits without the sign: "%.5d" of -42 is -00042.
TEST(printf, numbers) {
        Firmware fw;
        // Width counts 16-bit units, not output bytes: 0x263A is one unit, so "%3c" adds two
        // spaces although the character becomes three bytes of UTF-8.
        struct {
                std::string got, want;
        } cases[] = {
                { F("%d", INT32_MIN), "-2147483648" },
                { F("%i", -7), "-7" },
                { F("%lld", INT64_MIN), "-9223372036854775808" },
                { F("%ld", (int64_t) -1), "-1" },
                { F("%lu", UINT64_MAX), "18446744073709551615" },
                { F("%u", 4294967295u), "4294967295" },
                { F("%zu", (size_t) 12345678901), "12345678901" },
                { F("%.0u|", 0u), "|" },
                { F("%5.0u|", 0u), "|" },
                { F("%u", 0u), "0" },
                { F("%08X", 0x1Au), "0000001A" },
                { F("%-08u", 5u), "00000005" },
                { F("%8.3x", 5u), "     005" },
                { F("%08.3x", 5u), "00000005" },
                { F("%-6d|", 42), "42    |" },
                { F("%+u", 5u), "+5" },
                { F("%+d", 5), "+5" },
                { F("% x", 255u), " ff" },
                { F("%#x", 255u), "0xff" },
                { F("%#X", 255u), "0XFF" },
                { F("%#d", 9), "0X9" },
                { F("%*d|", -4, 7), "7   |" },
                { F("%*d", 4, 7), "   7" },
                { F("%hd %hhu", 3, 4u), "3 4" },
                { F("%x", 0xDEADBEEFu), "deadbeef" },
                { F("%lx", UINT64_C(0x123456789abcdef0)), "123456789abcdef0" },
                { F("%02u.%02u", 2u, 5u), "02.05" },
                { F("%.5d", -42), "-00042" },
                { F("%-5.3d|", 7), "007  |" },
                { F("%3c|", 0x263A), "  \xe2\x98\xba|" },
        };
        for (auto &c : cases)
                EXPECT_EQ(c.got, c.want);
}

// EFIERR(36) and 8 lie one past the last named error and warning, so they show the fallback to
// hexadecimal: 36 is 0x24 below the error bit.
TEST(printf, status_names) {
        Firmware fw;
        struct {
                EFI_STATUS status;
                std::string want;
        } cases[] = {
                { EFI_SUCCESS, "Success" },
                { EFI_WARN_RESET_REQUIRED, "Reset required" },
                { EFI_WARN_BUFFER_TOO_SMALL, "Buffer too small" },
                { EFI_NOT_FOUND, "Not found" },
                { EFI_LOAD_ERROR, "Load error" },
                { EFI_ALREADY_STARTED, "Already started" },
                { EFIERR(0), "Error" },
                { EFIERR(29), "Reserved (29)" },
                { EFI_HTTP_ERROR, "HTTP error" },
                { EFIERR(36), "0x8000000000000024" },
                { 8, "0x8" },
        };
        for (auto &c : cases)
                EXPECT_EQ(fmt_status(c.status, "%m"), c.want);
        /* Both tables whole, so that no name can slip to a neighbour's code. */
        const char *warnings[] = { "Success",          "Unknown glyph", "Delete failure", "Write failure",
                                   "Buffer too small", "Stale data",    "File system",    "Reset required" };
        // The position is the code, so the order matters and reserved numbers keep their slots: 29
        // and 30 sit between End of media (28) and End of file (31).
        const char *errors[] = { "Error",           "Load error",      "Invalid parameter",    "Unsupported",
                                 "Bad buffer size", "Buffer too small", "Not ready",           "Device error",
                                 "Write protected", "Out of resources", "Volume corrupt",      "Volume full",
                                 "No media",        "Media changed",   "Not found",            "Access denied",
                                 "No response",     "No mapping",      "Time out",             "Not started",
                                 "Already started", "Aborted",         "ICMP error",           "TFTP error",
                                 "Protocol error",  "Incompatible version", "Security violation", "CRC error",
                                 "End of media",    "Reserved (29)",   "Reserved (30)",        "End of file",
                                 "Invalid language", "Compromised data", "IP address conflict", "HTTP error" };
        for (size_t i = 0; i < std::size(warnings); i++)
                EXPECT_EQ(fmt_status(i, "%m"), warnings[i]) << i;
        for (size_t i = 0; i < std::size(errors); i++)
                EXPECT_EQ(fmt_status(EFIERR(i), "%m"), errors[i]) << i;
        /* A nameless status ignores the precision, the width still applies. */
        EXPECT_EQ(fmt_status(8, "%6m|%.1m"), "   0x8|0x8");
        EXPECT_EQ(fmt_status(EFI_NOT_FOUND, "%.3m"), "Not found");
}

TEST(printf, buffer_stays_on_stack_up_to_127_units_then_doubles) {
        Firmware fw;
        std::string t127(127, 'a'), t128(128, 'b');

        char16_t *s = xformat_str16(t127.c_str());
        /* A pool copy of exactly the text and its NUL. */
        EXPECT_EQ(fw.pool.at((uintptr_t) s).size, 128u * 2);
        EXPECT_EQ(to_utf8(s), t127);
        BS->FreePool(s);

        // Taken right before the call, so the difference checked below is that call's alone. One
        // allocation means the grown buffer is handed over without a further copy.
        unsigned allocs = fw.calls(Call::AllocatePool);
        s = xformat_str16(t128.c_str());
        /* The grown buffer itself is returned: need 128, doubled. */
        EXPECT_EQ(fw.pool.at((uintptr_t) s).size, 256u * 2);
        EXPECT_EQ(fw.calls(Call::AllocatePool), allocs + 1);
        EXPECT_EQ(to_utf8(s), t128);
        BS->FreePool(s);

        /* Growth copies what was written so far and releases the heap buffer it replaces. */
        std::string big(1000, 'c');
        // By the same doubling, the first %s leads to a buffer of 2000 units. The whole text has
        // 1000 + 1 + 1000 = 2001, so one heap buffer must be replaced by a larger one.
        s = xformat_str16("%s-%s", big.c_str(), big.c_str());
        EXPECT_EQ(to_utf8(s), big + "-" + big);
        BS->FreePool(s);
        EXPECT_EQ(fw.live_pool(), 0u);
}

TEST(printf, printing_mode_writes_once_and_frees) {
        Firmware fw;
        // Longer than 127 units, so a heap buffer is needed. The caller gets only a status back,
        // so the printing path has to free that buffer itself.
        std::string big(300, 'x');
        EXPECT_EQ(log_status_message(EFI_SUCCESS, EFI_LIGHTGRAY, "%s", big.c_str()), EFI_SUCCESS);
        ASSERT_EQ(fw.outputs.size(), 2u);
        EXPECT_EQ(to_utf8(fw.outputs[0].text), big);
        EXPECT_EQ(fw.live_pool(), 0u);
}

TEST(printf, bad_formats_halt) {
        // The last two are widths out of range: 2147483648 is INT32_MAX + 1, and the 20-digit
        // number exceeds even 64 bits.
        const char *bad[] = { "%q", "%f", "%L", "abc%", "%2147483648d", "%99999999999999999999d" };
        for (const char *f : bad) {
                // A new Firmware for each format keeps an earlier format's message from satisfying
                // the console check.
                Firmware fw;
                EXPECT_FALSE(fw.guard([&] { F(f, 1); })) << f;
                EXPECT_NE(fw.console().find("Assertion 'Code should not be reached' failed at src/boot/efi-string:"),
                          std::string::npos)
                        << f << ": " << fw.console();
        }
}

TEST(printf, null_format_halts) {
        Firmware fw;
        EXPECT_FALSE(fw.guard([] { xformat_str16(nullptr); }));
        EXPECT_NE(fw.console().find("Assertion 'format' failed"), std::string::npos);
}
