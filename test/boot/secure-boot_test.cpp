/*
 * Tests that the security override puts its own hooks into the two firmware security protocols and
 * takes them out again. A hook asks the installed validator first and turns to the saved firmware
 * hook if the validator refuses. test_validator records its arguments and gives the answer a test
 * has set, while Security plays the firmware side and records the calls that reach it. The
 * override keeps its state in the global security_override, which outlives the Firmware of a
 * single test, so each install is followed by a restore.
 */
#include <gtest/gtest.h>

#include "boot/secure-boot.h"
#include "firmware/fake.h"
#include "firmware/security.h"

using fake::Firmware;
using fake::Security;

namespace {

struct ValidatorCall {
        const void *context;
        const EFI_DEVICE_PATH_PROTOCOL *path;
        const void *buffer;
        size_t size;
};
// These are globals because test_validator is a plain function with no object of its own. A test
// that counts calls has to clear the list first.
std::vector<ValidatorCall> validator_calls;
bool validator_answer;

bool test_validator(const void *context, const EFI_DEVICE_PATH_PROTOCOL *path, const void *buffer, size_t size) {
        validator_calls.push_back({ context, path, buffer, size });
        return validator_answer;
}

} // namespace

// Each round makes three calls: the state hook, then the file hook with a buffer and without one.
// Accepted calls return EFI_SUCCESS and never reach the firmware. Refused ones return the
// firmware's status, which is set differently for each protocol so that a mix-up would show.
TEST(security_override, hooks_ask_the_validator_then_the_firmware) {
        for (bool accept : { true, false }) {
                SCOPED_TRACE(accept ? "validator accepts" : "validator refuses");
                Firmware fw;
                Security sec(fw);
                sec.state_status = EFI_SECURITY_VIOLATION;
                sec.file_status = EFI_ACCESS_DENIED;
                validator_calls.clear();
                validator_answer = accept;
                // Only the address is used, to see that it reaches the validator unchanged; the
                // value is never read.
                int context;
                auto *path = (const EFI_DEVICE_PATH_PROTOCOL *) "\x7f\xff\x04\x00";
                uint8_t buffer[16];

                security_override_install(test_validator, &context);
                EXPECT_NE(sec.security.FileAuthenticationState, sec.firmware_hook);
                EXPECT_NE(sec.security2.FileAuthentication, sec.firmware_hook2);

                /* The firmware calls the members of its instances; This is deliberately odd. */
                auto *odd = (const EFI_SECURITY_ARCH_PROTOCOL *) &buffer;
                EXPECT_EQ(sec.security.FileAuthenticationState(odd, 3, path), accept ? EFI_SUCCESS : EFI_SECURITY_VIOLATION);
                EXPECT_EQ(sec.security2.FileAuthentication((const EFI_SECURITY2_ARCH_PROTOCOL *) &buffer, path, buffer,
                                                           sizeof(buffer), TRUE),
                          accept ? EFI_SUCCESS : EFI_ACCESS_DENIED);
                EXPECT_EQ(sec.security2.FileAuthentication(&sec.security2, path, nullptr, 0, FALSE),
                          accept ? EFI_SUCCESS : EFI_ACCESS_DENIED);

                ASSERT_EQ(validator_calls.size(), 3u);
                EXPECT_EQ(validator_calls[0].context, &context);
                EXPECT_EQ(validator_calls[0].path, path);
                EXPECT_EQ(validator_calls[0].buffer, nullptr); /* the state hook never has bytes */
                EXPECT_EQ(validator_calls[0].size, 0u);
                EXPECT_EQ(validator_calls[1].buffer, buffer);
                EXPECT_EQ(validator_calls[1].size, sizeof(buffer));
                EXPECT_EQ(validator_calls[2].buffer, nullptr);

                if (accept) {
                        EXPECT_TRUE(sec.state_calls.empty());
                        EXPECT_TRUE(sec.file_calls.empty());
                } else {
                        /* Our saved instance as This, everything else unchanged. */
                        ASSERT_EQ(sec.state_calls.size(), 1u);
                        EXPECT_EQ(sec.state_calls[0].self, &sec.security);
                        EXPECT_EQ(sec.state_calls[0].authentication_status, 3u);
                        EXPECT_EQ(sec.state_calls[0].file, path);
                        ASSERT_EQ(sec.file_calls.size(), 2u);
                        EXPECT_EQ(sec.file_calls[0].self, &sec.security2);
                        EXPECT_EQ(sec.file_calls[0].device_path, path);
                        EXPECT_EQ(sec.file_calls[0].buffer, buffer);
                        EXPECT_EQ(sec.file_calls[0].size, sizeof(buffer));
                        EXPECT_EQ(sec.file_calls[0].boot_policy, TRUE);
                        EXPECT_EQ(sec.file_calls[1].buffer, nullptr);
                }

                // Restoring writes into the protocols held by sec, so it has to happen before sec
                // goes out of scope.
                security_override_restore();
                EXPECT_EQ(sec.security.FileAuthenticationState, sec.firmware_hook);
                EXPECT_EQ(sec.security2.FileAuthentication, sec.firmware_hook2);
        }
}

// Covers each protocol alone and then neither, where both calls must do nothing and print nothing.
TEST(security_override, install_and_restore_touch_only_what_is_there) {
        for (auto [with1, with2] : { std::pair{ true, false }, std::pair{ false, true }, std::pair{ false, false } }) {
                Firmware fw;
                Security sec(fw, with1, with2);
                security_override_install(test_validator, nullptr);
                // sec has both structs even when a protocol is not offered, so a write to the
                // absent one would be noticed here.
                EXPECT_EQ(sec.security.FileAuthenticationState == sec.firmware_hook, !with1);
                EXPECT_EQ(sec.security2.FileAuthentication == sec.firmware_hook2, !with2);
                EXPECT_EQ(security_override.security != nullptr, with1);
                EXPECT_EQ(security_override.security2 != nullptr, with2);
                security_override_restore();
                EXPECT_EQ(sec.security.FileAuthenticationState, sec.firmware_hook);
                EXPECT_EQ(sec.security2.FileAuthentication, sec.firmware_hook2);
                EXPECT_EQ(fw.console(), "");
        }
}

// Both installs must save the firmware's hooks. If restore left the override's hook in place, the
// second install would save that one, and a refused call would come back to the same hook.
TEST(security_override, second_install_saves_the_firmware_hooks_again) {
        Firmware fw;
        Security sec(fw);

        security_override_install(test_validator, nullptr);
        security_override_restore();
        /* A restore without a fresh install changes nothing. */
        security_override_restore();
        EXPECT_EQ(sec.security.FileAuthenticationState, sec.firmware_hook);

        security_override_install(test_validator, nullptr);
        EXPECT_EQ(security_override.original_hook, sec.firmware_hook);
        EXPECT_EQ(security_override.original_hook2, sec.firmware_hook2);
        security_override_restore();
        EXPECT_EQ(sec.security.FileAuthenticationState, sec.firmware_hook);
        EXPECT_EQ(sec.security2.FileAuthentication, sec.firmware_hook2);
}

// A null hook is saved and put back like any other value, so restore cannot take a null
// original_hook as a sign that nothing was installed.
TEST(security_override, restore_puts_back_a_null_hook_too) {
        Firmware fw;
        Security sec(fw);
        sec.security.FileAuthenticationState = nullptr;
        sec.security2.FileAuthentication = nullptr;

        // The second round starts from what the first restore left, both in the protocols and in
        // security_override.
        for (int round = 0; round < 2; round++) {
                SCOPED_TRACE(round);
                security_override_install(test_validator, nullptr);
                EXPECT_NE(sec.security.FileAuthenticationState, nullptr);
                EXPECT_NE(sec.security2.FileAuthentication, nullptr);
                /* The second round saves the firmware's null again, never our own hook. */
                EXPECT_EQ(security_override.original_hook, nullptr);
                EXPECT_EQ(security_override.original_hook2, nullptr);
                security_override_restore();
                EXPECT_EQ(sec.security.FileAuthenticationState, nullptr);
                EXPECT_EQ(sec.security2.FileAuthentication, nullptr);
        }
}

TEST(security_override, restore_without_any_install_leaves_the_protocols_alone) {
        Firmware fw;
        Security sec(fw);
        // Clears what earlier tests in the same process may have left, so this restore really has
        // no install before it.
        security_override = {};
        security_override_restore();
        EXPECT_EQ(sec.security.FileAuthenticationState, sec.firmware_hook);
        EXPECT_EQ(sec.security2.FileAuthentication, sec.firmware_hook2);
}

TEST(security_override, hook_without_validator_halts) {
        Firmware fw;
        Security sec(fw);
        security_override_install(test_validator, nullptr);
        // Fetched while installed, because restore puts the firmware's pointer back. The hook can
        // still be called through this copy afterwards.
        auto hook = sec.security.FileAuthenticationState;
        security_override_restore();
        // Cleared by hand, so the test does not depend on what restore does with the validator.
        security_override.validator = nullptr;
        EXPECT_FALSE(fw.guard([&] { hook(&sec.security, 0, nullptr); }));
        EXPECT_NE(fw.halted->console.find("Assertion 'security_override.validator' failed at src/boot/secure-boot:"),
                  std::string::npos)
                << fw.halted->console;
}
