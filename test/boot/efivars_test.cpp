/*
 * Exercises the boot code's EFI variable readers and writers against a fake firmware that stores
 * the variables, counts pool allocations and can override or fail calls. Each table row gets its
 * own Firmware, so variables and counts do not carry over. A read takes two GetVariable calls: the
 * first asks for the size, the second fills a pool buffer of that size, which then goes to the
 * caller. Writes are checked through the stored bytes and attributes.
 */
#include <gtest/gtest.h>

#include "boot/efivars.h"
#include "boot/util.h"
#include "firmware/fake.h"

using fake::Call;
using fake::Firmware;

// Has static storage, so the captureless lambdas in the last test can use it.
static const EFI_GUID vendor = LOADER_GUID;

TEST(efivar_get_raw, returns_exactly_the_value_in_a_new_buffer) {
        Firmware fw;
        fw.set_variable(vendor, u"Five", { 1, 2, 3, 4, 5 });

        void *data = nullptr;
        uint64_t size = 0;
        EXPECT_EQ(efivar_get_raw(&vendor, u"Five", &data, &size), EFI_SUCCESS);
        // This check and the next are fatal because the lines after them look data up in the pool
        // and read five bytes through it.
        ASSERT_EQ(size, 5u);
        ASSERT_EQ(fw.pool.count((uintptr_t) data), 1u);
        EXPECT_EQ(fw.pool[(uintptr_t) data].size, 5u); /* nothing appended */
        EXPECT_EQ(fw.pool[(uintptr_t) data].type, EfiLoaderData);
        EXPECT_EQ(std::vector<uint8_t>((uint8_t *) data, (uint8_t *) data + 5), (std::vector<uint8_t>{ 1, 2, 3, 4, 5 }));
        BS->FreePool(data);
}

// In these rows only EFI_BUFFER_TOO_SMALL from the size query leads to an allocation. If the
// variable grows from 3 to 5 bytes before the read, the second error is returned without a retry,
// and the 3-byte buffer is freed.
TEST(efivar_get_raw, existence_test_and_failures_leave_outputs_and_pool_alone) {
        struct Case {
                const char *what;
                /* GetVariable answers in order; an empty list means "the real variable store". */
                std::vector<std::pair<EFI_STATUS, UINTN>> answers;
                bool present;
                EFI_STATUS status;
                unsigned allocations;
        } cases[] = {
                { "present, both outputs null", {}, true, EFI_SUCCESS, 1 },
                { "absent", {}, false, EFI_NOT_FOUND, 0 },
                { "grows between size query and read",
                  { { EFI_BUFFER_TOO_SMALL, 3 }, { EFI_BUFFER_TOO_SMALL, 5 } }, true, EFI_BUFFER_TOO_SMALL, 1 },
                { "read fails", { { EFI_BUFFER_TOO_SMALL, 3 }, { EFI_DEVICE_ERROR, 3 } }, true, EFI_DEVICE_ERROR, 1 },
                { "size query reports success", { { EFI_SUCCESS, 0 } }, true, EFI_SUCCESS, 0 },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                Firmware fw;
                if (c.present)
                        fw.set_variable(vendor, u"V", { 7, 7, 7 });
                size_t next = 0;
                if (!c.answers.empty())
                        fw.get_variable_hook = [&](const char16_t *, const EFI_GUID *, UINTN *size,
                                                   void *) -> std::optional<EFI_STATUS> {
                                // at() throws once the row's answers run out, so an extra
                                // GetVariable call cannot go unnoticed.
                                auto [status, n] = c.answers.at(next++);
                                *size = n;
                                return status;
                        };

                // With null outputs the caller never sees the buffer, so the reader has to free it
                // even on success.
                EXPECT_EQ(efivar_get_raw(&vendor, u"V", nullptr, nullptr), c.status);
                EXPECT_EQ(fw.calls(Call::AllocatePool), c.allocations);
                EXPECT_EQ(fw.live_pool(), 0u);

                // Only the plain "present" row is skipped, since there the outputs are meant to be
                // filled. A size query that reports success delivers no value, so it must leave
                // them untouched as well.
                if (c.status != EFI_SUCCESS || !c.answers.empty()) {
                        // Rewinds the script so that the second read gets the same answers as the
                        // first.
                        next = 0;
                        void *data = (void *) 0x1;
                        uint64_t size = 99;
                        (void) efivar_get_raw(&vendor, u"V", &data, &size);
                        EXPECT_EQ(data, (void *) 0x1);
                        EXPECT_EQ(size, 99u);
                        EXPECT_EQ(fw.live_pool(), 0u);
                }
        }
}

TEST(efivar_set, writes_volatile_values_of_the_documented_sizes) {
        Firmware fw;

        // The terminating NUL is stored too, so an empty string is a 2-byte value and not a
        // deletion.
        EXPECT_EQ(efivar_set_str16(&vendor, u"Empty", u""), EFI_SUCCESS);
        EXPECT_EQ(fw.variable(vendor, u"Empty")->data, (std::vector<uint8_t>{ 0, 0 }));
        EXPECT_EQ(fw.variable(vendor, u"Empty")->attributes,
                  EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);

        efivar_set_uint64_str16(&vendor, u"Zero", 0);
        EXPECT_EQ(fw.variable(vendor, u"Zero")->data, (std::vector<uint8_t>{ '0', 0, 0, 0 }));
        efivar_set_uint64_str16(&vendor, u"Max", UINT64_MAX);
        // UINT64_MAX has 20 digits, each stored as two bytes with the low one first, so 40 bytes
        // plus 2 for the NUL make 42.
        std::vector<uint8_t> max;
        for (char c : std::string("18446744073709551615")) {
                max.push_back((uint8_t) c);
                max.push_back(0);
        }
        max.insert(max.end(), { 0, 0 });
        EXPECT_EQ(fw.variable(vendor, u"Max")->data, max);

        // The zero in the middle shows that the raw writer goes by the given size, not by a
        // terminator.
        uint8_t raw[3] = { 9, 0, 9 };
        EXPECT_EQ(efivar_set_raw(&vendor, u"Raw", raw, 3), EFI_SUCCESS);
        EXPECT_EQ(fw.variable(vendor, u"Raw")->data, (std::vector<uint8_t>{ 9, 0, 9 }));
        // Boot-service access (2) plus runtime access (4); the non-volatile bit (1) is not set.
        EXPECT_EQ(fw.variable(vendor, u"Raw")->attributes, 6u);

        /* A null value is a write of size 0, which deletes. */
        EXPECT_EQ(efivar_set_str16(&vendor, u"Empty", nullptr), EFI_SUCCESS);
        EXPECT_EQ(fw.variable(vendor, u"Empty"), nullptr);

        fw.fail_next(Call::SetVariable, EFI_WRITE_PROTECTED);
        EXPECT_EQ(efivar_set_str16(&vendor, u"X", u"x"), EFI_WRITE_PROTECTED);
        EXPECT_EQ(fw.live_pool(), 0u);
        EXPECT_EQ(fw.console(), "");
}

TEST(secure_boot_on, follows_the_first_byte_of_the_variable) {
        static const EFI_GUID global = EFI_GLOBAL_VARIABLE;
        struct Case {
                const char *what;
                // Without a value, a 1 is stored under the loader's GUID instead, so a lookup that
                // ignored the vendor would report true.
                std::optional<std::vector<uint8_t>> value;
                bool on;
        } cases[] = {
                { "absent (set under another vendor only)", std::nullopt, false },
                { "1", std::vector<uint8_t>{ 1 }, true },
                { "0 then 1", std::vector<uint8_t>{ 0, 1 }, false },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                Firmware fw;
                if (c.value)
                        fw.set_variable(global, u"SecureBoot", *c.value);
                else
                        fw.set_variable(vendor, u"SecureBoot", { 1 });
                EXPECT_EQ(secure_boot_on(), c.on);
                EXPECT_EQ(fw.live_pool(), 0u);
        }

        /* A firmware that answers the size query with success has given no byte to look at. */
        Firmware fw;
        // The raw reader returns success here but hands out no buffer, so secure_boot_on() cannot
        // go by the status alone before it looks at the first byte.
        fw.get_variable_hook = [](const char16_t *, const EFI_GUID *, UINTN *size, void *) -> std::optional<EFI_STATUS> {
                *size = 0;
                return EFI_SUCCESS;
        };
        EXPECT_FALSE(secure_boot_on());
}

// The two setter rows expect the called function's own name in the message. A null check done only
// in a shared helper would name that helper instead and fail them.
TEST(efivar, null_vendor_or_name_halts_naming_the_operation) {
        struct Case {
                std::function<void()> call;
                const char *expected;
        } cases[] = {
                { [] { efivar_get_raw(nullptr, u"x", nullptr, nullptr); },
                  "Assertion 'vendor' failed at src/boot/efivars:" },
                { [] { efivar_get_raw(&vendor, nullptr, nullptr, nullptr); }, "Assertion 'name' failed at src/boot/efivars:" },
                { [] { efivar_set_str16(nullptr, u"x", u""); }, "@efivar_set_str16, halting." },
                { [] { efivar_set_uint64_str16(&vendor, nullptr, 1); }, "@efivar_set_uint64_str16, halting." },
        };
        for (auto &c : cases) {
                Firmware fw;
                EXPECT_FALSE(fw.guard(c.call));
                EXPECT_NE(fw.halted->console.find(c.expected), std::string::npos) << fw.halted->console;
        }
}
