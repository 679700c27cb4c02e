// Exercises the boot program's logging, assertion and low-level memory helpers against a fake
// firmware that records console writes, stalls and allocations. A test calls a helper, then reads
// back what the fake saw; code expected to halt runs inside guard(), which returns false instead
// of ending the test. The helpers keep global state, such as the pending message count and the
// assertion flag, so a test that halts more than once has to clear the flag in between.
#define KV_MODULE "test/boot/log_test"
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "boot/efi/protocol/rng.h"
#include "boot/log.h"
#include "boot/util.h"
#include "firmware/fake.h"

using fake::Call;
using fake::Firmware;

TEST(log, message_starts_on_fresh_line_and_restores_attribute) {
        Firmware fw;
        fw.conout_mode.Attribute = EFI_WHITE;

        EXPECT_EQ(log_status_message(EFI_NOT_FOUND, EFI_LIGHTRED, "a %m"), EFI_NOT_FOUND);
        ASSERT_EQ(fw.outputs.size(), 2u);
        EXPECT_EQ(fw.outputs[0].text, u"a Not found");
        EXPECT_EQ(fw.outputs[0].attribute, EFI_LIGHTRED);
        EXPECT_EQ(fw.outputs[1].text, u"\r\n");
        EXPECT_EQ(fw.conout_mode.Attribute, EFI_WHITE);

        /* After text without a line end the next message starts on a new line. */
        fw.conout.OutputString(&fw.conout, u"partial");
        // Drops the recorded output but not the cursor position, so outputs[0] becomes the line
        // break the next message needs and outputs[1] its text.
        fw.clear_console();
        EXPECT_EQ(log_status_message(EFI_SUCCESS, EFI_YELLOW, "w"), EFI_SUCCESS);
        EXPECT_EQ(fw.console(), "\r\nw\r\n");
        EXPECT_EQ(fw.outputs[1].attribute, EFI_YELLOW);
        EXPECT_EQ(log_pending_count, 2u);
}

TEST(log, prefix_names_module_line_and_function) {
        Firmware fw;
        // The log call must stay on the line directly after this one. Anything put between them,
        // even a comment, would make the expected number too small. TestBody is the method gtest
        // generates for a test.
        int line = __LINE__ + 1;
        log_error_status(EFI_LOAD_ERROR, "boom: %m");
        EXPECT_EQ(fw.console(), "test/boot/log_test:" + std::to_string(line) + "@TestBody: boom: Load error\r\n");
}

TEST(log, pause_waits_two_and_a_half_seconds_a_message_up_to_four) {
        struct {
                uint32_t pending;
                // Microseconds: 2500000 for one message, with the count capped at four, so 9
                // pending give 10000000 and not 22500000.
                uint64_t expected;
        } cases[] = { { 0, 0 }, { 1, 2500000 }, { 3, 7500000 }, { 4, 10000000 }, { 9, 10000000 } };
        for (auto &c : cases) {
                Firmware fw;
                log_pending_count = c.pending;
                pause_for_log_messages();
                pause_for_log_messages(); /* nothing left to wait for */
                EXPECT_EQ(fw.total_stall(), c.expected) << c.pending;
                // The first call resets the count, so the second adds no stall, not even one of
                // zero length.
                EXPECT_EQ(fw.stalls.size(), c.pending ? 1u : 0u);
                EXPECT_EQ(log_pending_count, 0u);
        }
}

TEST(log, failed_assertion_prints_one_line_and_halts) {
        Firmware fw;
        EXPECT_FALSE(fw.guard([] { efi_assert("x > 1", "src/boot/stub", 42, "run"); }));
        ASSERT_TRUE(fw.halted);
        // The line of efi_assert's own log call is matched as digits, since it moves with that
        // source; the asserted place, 42, comes from the caller and must match exactly.
        EXPECT_TRUE(std::regex_match(
                fw.console(),
                std::regex("src/boot/log:[0-9]+@efi_assert: korvane-boot: Assertion 'x > 1' failed at "
                           "src/boot/stub:42@run, halting\\.\r\n")))
                << fw.console();
        EXPECT_EQ(fw.outputs[0].attribute, EFI_LIGHTRED);
        // The flag outlives the halt, which is what sends a second assertion down the nested path.
        EXPECT_TRUE(assert_in_progress);
        EXPECT_EQ(log_pending_count, 1u);
        EXPECT_TRUE(fw.stalls.empty());
}

TEST(log, nested_assertion_halts_at_once) {
        Firmware fw;
        /* The assertion's own message cannot be formatted: its allocation fails too. */
        assert_in_progress = true;
        fw.conout.OutputString(&fw.conout, u"abc");
        EXPECT_FALSE(fw.guard([] { efi_assert("a", "f", 1, "g"); }));
        EXPECT_EQ(fw.console(), "abc\r\nkorvane-boot: Nested assertion failure, halting.");
        EXPECT_EQ(fw.conout_mode.Attribute, EFI_LIGHTRED);
}

TEST(log, assertion_inside_assertion_formatting_ends_in_nested_halt) {
        Firmware fw;
        /* 200 units outgrow the stack buffer; the pool allocation fails and asserts again. */
        std::string longexpr(200, 'x');
        fw.fail_always(Call::AllocatePool, EFI_OUT_OF_RESOURCES);
        EXPECT_FALSE(fw.guard([&] { efi_assert(longexpr.c_str(), "f", 1, "g"); }));
        // Nothing of the first assertion shows, because its formatting fails before any text is
        // written.
        EXPECT_EQ(fw.console(), "korvane-boot: Nested assertion failure, halting.");
}

TEST(util, stack_check_failure_halts_with_its_message) {
        Firmware fw;
        EXPECT_FALSE(fw.guard([] { stack_check_failed(); }));
        EXPECT_EQ(fw.console(), "korvane-boot: Stack check failed, halting.");
        EXPECT_EQ(fw.outputs[0].attribute, EFI_LIGHTRED);
        EXPECT_EQ(log_pending_count, 0u);
}

static uint64_t rng_value = 0x1122334455667788;
static unsigned rng_calls;
// Fills the buffer and still reports an error, so the guard check below passes only if the seeding
// code takes the bytes whatever the status. The null algorithm asks for the firmware's default.
static EFI_STATUS EFIAPI fake_get_rng(EFI_RNG_PROTOCOL *, EFI_RNG_ALGORITHM *alg, UINTN len, UINT8 *out) {
        rng_calls++;
        EXPECT_EQ(alg, nullptr);
        EXPECT_EQ(len, 8u);
        memcpy(out, &rng_value, 8);
        return EFI_DEVICE_ERROR; /* not looked at */
}

TEST(util, stack_guard_comes_from_rng_or_is_mixed_with_load_address) {
        uint64_t built = stack_guard;
        {
                Firmware fw;
                seed_stack_guard();
                // With no RNG protocol the old guard is XORed with the load address; with one, the
                // eight random bytes replace it entirely.
                EXPECT_EQ(stack_guard, built ^ (uint64_t) image_load_address());
        }
        {
                Firmware fw;
                EFI_RNG_PROTOCOL rng = { nullptr, fake_get_rng };
                fw.install(fw.new_handle(), &rng);
                seed_stack_guard();
                EXPECT_EQ(rng_calls, 1u);
                EXPECT_EQ(stack_guard, rng_value);
        }
        stack_guard = built;
}

TEST(util, memory_primitives_follow_null_rules) {
        uint8_t a[4] = { 1, 2, 3, 4 }, b[4] = { 9, 9, 9, 9 };
        // The same results are required without and with boot services; the byte counters below
        // tell which of the two implementations did the work.
        for (bool with_bs : { false, true }) {
                Firmware fw;
                if (!with_bs)
                        BS = nullptr;
                EXPECT_EQ(kv_memcpy(b, nullptr, 4), b);
                EXPECT_EQ(kv_memcpy(b, a, 0), b);
                EXPECT_EQ(kv_memcpy(nullptr, a, 4), nullptr);
                EXPECT_EQ(b[0], 9);
                EXPECT_EQ(kv_memcpy(b, a, 3), b);
                EXPECT_EQ(b[2], 3);
                EXPECT_EQ(b[3], 9);
                EXPECT_EQ(kv_memset(b, 0x1FF, 2), b);
                EXPECT_EQ(b[0], 0xFF);
                EXPECT_EQ(b[2], 3);
                // Calls with a null pointer or zero length don't reach the firmware, so the single
                // real copy of 3 bytes is the whole count.
                EXPECT_EQ(fw.bytes_copied, with_bs ? 3u : 0u);
                EXPECT_EQ(fw.bytes_set, with_bs ? 2u : 0u);
                b[0] = b[1] = b[2] = b[3] = 9;
        }
        // A null buffer orders before a non-null one, and two nulls are equal.
        EXPECT_EQ(kv_memcmp(nullptr, a, 4), -1);
        EXPECT_EQ(kv_memcmp(a, nullptr, 4), 1);
        EXPECT_EQ(kv_memcmp(nullptr, nullptr, 4), 0);
        EXPECT_EQ(kv_memcmp(a, b, 0), 0);
        uint8_t c[2] = { 0x80, 0 }, d[2] = { 0x7F, 0 };
        // Bytes compare as unsigned: 0x80 is above 0x7F, though as a signed char it would be -128
        // and below it.
        EXPECT_EQ(kv_memcmp(c, d, 2), 1);
        EXPECT_EQ(kv_memchr(a, 0x103, 4), &a[2]);
        EXPECT_EQ(kv_memchr(a, 5, 4), nullptr);
        EXPECT_EQ(kv_memchr(nullptr, 1, 4), nullptr);
        EXPECT_EQ(kv_memchr(a, 1, 0), nullptr);
}

TEST(util, allocation_halts_instead_of_failing) {
        Firmware fw;
        void *p = xmalloc(16);
        EXPECT_EQ(fw.pool.at((uintptr_t) p).type, EfiLoaderData);
        BS->FreePool(p);

        // Just one allocation fails here, so the assertion can still format and print its full
        // text, unlike in the nested case above.
        fw.fail_next(Call::AllocatePool);
        EXPECT_FALSE(fw.guard([] { xmalloc(1); }));
        EXPECT_NE(fw.console().find("Assertion 'BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS' failed at "
                                    "src/boot/util:"),
                  std::string::npos);

        Firmware *f = &fw;
        f->clear_console();
        // The halt above left the flag set; without this the next failure would print the nested
        // message instead of the failed expression.
        assert_in_progress = false;
        /* The product wraps to 2 bytes, which an unchecked multiply would happily allocate. */
        std::map<uintptr_t, fake::Allocation> pool_before = fw.pool;
        EXPECT_FALSE(fw.guard([] { xmalloc_multiply(SIZE_MAX / 2 + 2, 2); }));
        EXPECT_NE(fw.console().find("Assertion 'MUL_ASSIGN_SAFE(&size, n)' failed at src/boot/util.h:"), std::string::npos);
        for (auto &[addr, a] : fw.pool)
                EXPECT_TRUE(pool_before.count(addr)) << "a short buffer of " << a.size << " bytes was allocated";

        f->clear_console();
        assert_in_progress = false;
        fw.fail_next(Call::AllocatePages);
        EXPECT_FALSE(fw.guard([] { xmalloc_pages(AllocateAnyPages, EfiLoaderData, 1, 0); }));
        EXPECT_NE(fw.console().find("'BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS'"),
                  std::string::npos);
        EXPECT_EQ(fw.live_pool(), 0u);
}

TEST(util, xmalloc_pages_honours_the_address_limit) {
        Firmware fw;
        page_allocation low = xmalloc_pages(AllocateMaxAddress, EfiLoaderCode, 2, 0xFFFFFFFF);
        // The limit holds for the last byte of the two pages, hence start + 8192 - 1.
        EXPECT_LE(low.addr + 2 * 4096 - 1, 0xFFFFFFFFu);
        EXPECT_EQ(low.n_pages, 2u);
        EXPECT_EQ(fw.pages.at(low.addr).type, EfiLoaderCode);
        BS->FreePages(low.addr, low.n_pages);
        EXPECT_EQ(fw.live_pages(), 0u);
}
