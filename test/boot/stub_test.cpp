#include <gtest/gtest.h>

#include <regex>

#include "boot/stub.h"
#include "firmware/arguments.h"
#include "firmware/fake.h"

using fake::Call;
using fake::Firmware;

TEST(stub_entry, missing_loaded_image_ends_the_boot_with_one_message_and_a_pause) {
        Firmware fw;

        auto status = fw.run_entry();
        ASSERT_TRUE(status);
        /* The image handle carries no loaded-image protocol. */
        EXPECT_EQ(*status, EFI_UNSUPPORTED);
        EXPECT_TRUE(std::regex_match(
                fw.console(),
                std::regex("src/boot/stub:[0-9]+@run: Error getting a LoadedImageProtocol handle: Unsupported\r\n")))
                << fw.console();
        EXPECT_EQ(fw.outputs[0].attribute, EFI_LIGHTRED);
        EXPECT_EQ(fw.stalls, std::vector<uint64_t>{ 2500000 });
        EXPECT_EQ(log_pending_count, 0u);
        EXPECT_EQ(fw.live_pool(), 0u);
        EXPECT_EQ(fw.live_pages(), 0u);
        EXPECT_TRUE(fw.errors.empty());
        EXPECT_EQ(ST, &fw.st);
        EXPECT_EQ(BS, &fw.bs);
        EXPECT_EQ(RT, &fw.rt);
}

TEST(stub_entry, handle_protocol_failure_status_is_returned) {
        Firmware fw;
        fw.fail_next(Call::HandleProtocol, EFI_DEVICE_ERROR);
        EXPECT_EQ(fw.run_entry(), EFI_DEVICE_ERROR);
        EXPECT_NE(fw.console().find("Error getting a LoadedImageProtocol handle: Device error"), std::string::npos);
}

TEST(fake, multiple_protocol_interfaces_install_and_uninstall_together) {
        Firmware fw;
        static constexpr EFI_GUID a = { 1, 2, 3, { 4 } }, b = { 5, 6, 7, { 8 } };
        int x, y;
        EFI_HANDLE h = nullptr;
        EXPECT_EQ(BS->InstallMultipleProtocolInterfaces(&h, &a, &x, &b, &y, nullptr), EFI_SUCCESS);
        EXPECT_EQ(fw.find(h, a), &x);
        EXPECT_EQ(fw.find(h, b), &y);
        EXPECT_EQ(BS->UninstallMultipleProtocolInterfaces(h, &a, &y, nullptr), EFI_INVALID_PARAMETER);
        EXPECT_EQ(BS->UninstallMultipleProtocolInterfaces(h, &a, &x, &b, &y, nullptr), EFI_SUCCESS);
        EXPECT_EQ(fw.find(h, a), nullptr);
}

/* ---- command line ---- */

struct ArgumentsCase {
        const char *name;
        std::optional<std::vector<std::u16string>> shell;
        std::optional<std::u16string> options;
        std::optional<uint32_t> options_size;
        uint32_t profile;
        std::optional<std::u16string> cmdline;
};

TEST(process_arguments, load_options_and_shell_arguments) {
        using S = std::vector<std::u16string>;
        const std::u16string tab = u"@2\tquiet";
        ArgumentsCase cases[] = {
                { "selector and line", {}, u"@2 quiet", {}, 2, u"quiet" },
                { "selector alone", {}, u"@2", {}, 2, u"" },
                { "two blanks after the selector", {}, u"@2  quiet", {}, 2, u"quiet" },
                { "tab after the selector", {}, tab, {}, 0, u"@2 quiet" },
                { "no digits", {}, u"@x", {}, 0, u"@x" },
                { "at sign alone", {}, u"@", {}, 0, u"@" },
                { "largest profile", {}, u"@4294967295", {}, 4294967295u, u"" },
                { "profile 2^32", {}, u"@4294967296 a", {}, 0, u"@4294967296 a" },
                { "beyond 64 bits", {}, u"@99999999999999999999999", {}, 0, u"@99999999999999999999999" },
                { "leading zeros", {}, u"@007 x", {}, 7, u"x" },
                { "profile 0", {}, u"@0 x", {}, 0, u"x" },
                { "digits then a letter", {}, u"@1x y", {}, 0, u"@1x y" },
                { "no selector, normalised", {}, u"  quiet\t\tsplash \r\n", {}, 0, u"quiet  splash" },
                { "size 0", {}, u"quiet", 0, 0, {} },
                { "size 1", {}, u"quiet", 1, 0, {} },
                { "odd size takes whole units", {}, u"quiet", 7, 0, u"qui" },
                { "no NUL inside the size", {}, u"quiet", 10, 0, u"quiet" },
                { "first unit 0x1F", {}, u"\x1f" "quiet", {}, 0, {} },
                { "first unit 0x01 (binary options)", {}, std::u16string(u"\x01\x02\x03", 3), {}, 0, {} },
                { "first unit a blank", {}, u" quiet", {}, 0, u"quiet" },
                { "shell: selector and line", S{ u"stub.efi", u"@1", u"quiet", u"splash" }, {}, {}, 1, u"quiet splash" },
                { "shell: selector alone", S{ u"stub.efi", u"@1" }, {}, {}, 1, {} },
                { "shell: digits then a letter", S{ u"stub.efi", u"@1x", u"y" }, {}, {}, 0, u"@1x y" },
                { "shell: profile 2^32", S{ u"stub.efi", u"@4294967296", u"x" }, {}, {}, 0, u"@4294967296 x" },
                { "shell: not normalised", S{ u"stub.efi", u"a\tb", u" c" }, {}, {}, 0, u"a\tb  c" },
                { "shell: own name only, load options ignored", S{ u"stub.efi" }, u"@3 b", {}, 0, {} },
                { "shell: load options ignored", S{ u"stub.efi", u"a" }, u"@3 b", {}, 0, u"a" },
        };

        for (auto &c : cases) {
                Firmware fw;
                EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
                std::optional<fake::LoadOptions> options;
                std::optional<fake::ShellParameters> shell;
                if (c.options)
                        options.emplace(loaded_image, *c.options, c.options_size);
                if (c.shell)
                        shell.emplace(fw, fw.image_handle, *c.shell);

                uint32_t profile = 12345;
                char16_t *cmdline = (char16_t *) u"garbage";
                process_arguments(fw.image_handle, &loaded_image, &profile, &cmdline);

                EXPECT_EQ(profile, c.profile) << c.name;
                if (c.cmdline) {
                        ASSERT_NE(cmdline, nullptr) << c.name;
                        EXPECT_EQ(fake::to_utf8(cmdline), fake::to_utf8(*c.cmdline)) << c.name;
                        BS->FreePool(cmdline);
                } else
                        EXPECT_EQ(cmdline, nullptr) << c.name;
                EXPECT_EQ(fw.live_pool(), 0u) << c.name;
                EXPECT_TRUE(fw.errors.empty()) << c.name;
                EXPECT_EQ(fw.console(), "") << c.name;
        }
}

TEST(process_arguments, null_shell_argument_halts) {
        Firmware fw;
        EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
        fake::ShellParameters shell(fw, fw.image_handle, { u"stub.efi", u"x" });
        shell.protocol.Argv[1] = nullptr;
        uint32_t profile;
        char16_t *cmdline;
        EXPECT_FALSE(fw.guard([&] { process_arguments(fw.image_handle, &loaded_image, &profile, &cmdline); }));
        EXPECT_NE(fw.halted->console.find("Assertion 'arg' failed"), std::string::npos) << fw.halted->console;
}
