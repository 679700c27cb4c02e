#include <gtest/gtest.h>

#include <regex>

#include "boot/efi-string.h"
#include "boot/efivars.h"
#include "boot/stub.h"
#include "firmware/arguments.h"
#include "firmware/fake.h"
#include "firmware/pe-builder.h"
#include "firmware/smbios.h"
#include "firmware/tpm.h"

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

/* An AMD SEV guest, as CPUID and the SEV status register show it. */
static void make_confidential_vm(fake::Cpu &cpu) {
        auto w = fake::cpu_text_words("AuthenticAMD");
        cpu.leaf(0) = { 0x10, w[0], w[2], w[1] };
        cpu.leaf(1).ecx = UINT32_C(1) << 31;
        cpu.leaf(0x80000000).eax = 0x80000021;
        cpu.leaf(0x8000001F).eax = 0x2;
        cpu.msrs[0xC0010131] = 0x1;
}

static void set_secure_boot(Firmware &fw, bool on) {
        fw.set_variable(efi_global_guid, u"SecureBoot", { (uint8_t) on });
}

/* A loaded image whose only section of interest is `.cmdline`, in place at ImageBase. */
struct CmdlineImage {
        std::string memory;
        EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
        pe_section_span sections[_UNIFIED_SECTION_MAX + 1] = {};

        explicit CmdlineImage(std::optional<std::string> embedded) {
                memory = std::string(0x1000, 'X') + embedded.value_or("");
                loaded_image.ImageBase = memory.data();
                loaded_image.ImageSize = memory.size();
                if (embedded)
                        sections[UNIFIED_SECTION_CMDLINE] = { embedded->size(), 0x1000, embedded->size(), 0x400 };
        }
};

static std::vector<std::u16string> pcr12_descriptions(const fake::Tpm &tpm) {
        std::vector<std::u16string> v;
        for (const fake::Extend *e : tpm.events_for(12))
                v.push_back(e->description());
        return v;
}

TEST(settle_command_line, custom_or_embedded_line) {
        using D = std::vector<std::u16string>;
        struct {
                const char *name;
                bool secure_boot, confidential;
                std::optional<std::string> embedded;
                std::optional<std::u16string> custom;
                std::optional<std::u16string> expected;
                D events;
                int flag;
                bool vm_asked;
        } cases[] = {
                { "off: custom wins over .cmdline", false, false, "ro quiet", u"custom", u"custom", { u"custom" }, 1, false },
                { "off: custom wins in a confidential VM", false, true, "ro quiet", u"custom", u"custom", { u"custom" }, 1, false },
                { "off: custom without .cmdline", false, true, {}, u"custom", u"custom", { u"custom" }, 1, false },
                { "on: .cmdline replaces custom", true, false, "ro quiet", u"custom", u"ro quiet", {}, -1, false },
                { "on: .cmdline replaces custom, confidential VM", true, true, "ro quiet", u"custom", u"ro quiet", {}, -1, false },
                { "on: custom without .cmdline", true, false, {}, u"custom", u"custom", { u"custom" }, 1, true },
                { "on: custom dropped in a confidential VM", true, true, {}, u"custom", {}, {}, -1, true },
                { "no custom: .cmdline, normalised", false, false, " ro\tquiet\n", {}, u"ro quiet", {}, -1, false },
                { "no custom, no .cmdline", false, false, {}, {}, {}, {}, -1, false },
                { "empty custom: .cmdline used", false, false, "ro quiet", u"", u"ro quiet", {}, -1, false },
                { "empty custom, no .cmdline", false, false, {}, u"", {}, {}, -1, false },
                { "blank .cmdline gives an empty line", false, false, std::string(" \t\r\n\x01\x7f", 6), {}, u"", {}, -1, false },
                { ".cmdline ends at its first NUL", false, false, std::string("ro\0quiet", 8), {}, u"ro", {}, -1, false },
        };

        for (auto &c : cases) {
                Firmware fw;
                fake::Tpm tpm(fw);
                set_secure_boot(fw, c.secure_boot);
                if (c.confidential)
                        make_confidential_vm(fw.cpu);
                CmdlineImage image(c.embedded);

                char16_t *cmdline = c.custom ? xdup_str16(c.custom->c_str()) : nullptr;
                int flag = -1;
                settle_command_line(&image.loaded_image, image.sections, &cmdline, &flag);

                if (c.expected) {
                        ASSERT_NE(cmdline, nullptr) << c.name;
                        EXPECT_EQ(fake::to_utf8(cmdline), fake::to_utf8(*c.expected)) << c.name;
                        BS->FreePool(cmdline);
                } else
                        EXPECT_EQ(cmdline, nullptr) << c.name;
                EXPECT_EQ(pcr12_descriptions(tpm), c.events) << c.name;
                EXPECT_EQ(tpm.extends.size(), c.events.size()) << c.name;
                EXPECT_EQ(flag, c.flag) << c.name;
                EXPECT_EQ(!fw.cpu.leaves_read.empty(), c.vm_asked) << c.name;
                EXPECT_EQ(fw.live_pool(), 0u) << c.name;
                EXPECT_TRUE(fw.errors.empty()) << c.name;
        }
}

TEST(settle_command_line, failed_measurement_keeps_the_line_and_clears_the_flag) {
        struct {
                bool tpm, fail;
                int flag_before, flag_after;
        } cases[] = {
                { true, false, 1, 1 },  { true, false, 0, 0 },   { true, true, -1, 0 },
                { true, true, 1, 0 },   { false, false, -1, 0 }, { false, false, 1, 0 },
        };
        for (auto &c : cases) {
                Firmware fw;
                std::optional<fake::Tpm> tpm;
                if (c.tpm)
                        tpm.emplace(fw);
                if (c.fail)
                        fw.fail_next(Call::Tcg2HashLogExtendEvent, EFI_DEVICE_ERROR);
                CmdlineImage image("ro quiet");
                char16_t *cmdline = xdup_str16(u"custom");
                int flag = c.flag_before;
                settle_command_line(&image.loaded_image, image.sections, &cmdline, &flag);
                ASSERT_NE(cmdline, nullptr);
                EXPECT_EQ(fake::to_utf8(cmdline), "custom");
                EXPECT_EQ(flag, c.flag_after) << c.tpm << c.fail << c.flag_before;
                /* Only the measurement's own message. */
                EXPECT_EQ(fw.console().find("Unable to add load options") != std::string::npos, c.fail);
                BS->FreePool(cmdline);
        }
}

TEST(append_cmdline, add_on_and_smbios_parts) {
        using D = std::vector<std::u16string>;
        const std::string key = "io.korvane.stub.kernel-cmdline-extra=";
        struct {
                const char *name;
                std::optional<std::u16string> before;
                std::optional<std::u16string> addon;
                std::optional<std::string> oem; /* the whole OEM string */
                bool confidential;
                std::optional<std::u16string> expected;
                D events;
        } cases[] = {
                { "both parts joined", u"ro quiet", u"a", key + "b", false, u"ro quiet a b", { u"a", u"b" } },
                { "empty line replaced by the add-on part", u"", u"a", {}, false, u"a", { u"a" } },
                { "no line: the add-on part becomes it", {}, u"a", {}, false, u"a", { u"a" } },
                { "no line: the SMBIOS part becomes it", {}, {}, key + "b", false, u"b", { u"b" } },
                { "parts are normalised before measuring", u"x", u" \ta\t", key + "  b\r\n", false, u"x a b", { u"a", u"b" } },
                { "blank add-on part appends nothing", u"x", u" \t ", {}, false, u"x", {} },
                { "empty add-on part appends nothing", u"x", u"", {}, false, u"x", {} },
                { "empty SMBIOS value appends nothing", u"x", {}, key, false, u"x", {} },
                { "blank SMBIOS value appends nothing", u"x", {}, key + " \t", false, u"x", {} },
                { "SMBIOS value is UTF-8", u"x", {}, key + "b=\xc3\xa9", false, u"x b=\u00e9", { u"b=\u00e9" } },
                { "SMBIOS not read in a confidential VM", u"x", u"a", key + "b", true, u"x a", { u"a" } },
                { "nothing at all", {}, {}, {}, false, {}, {} },
                { "an empty line stays when nothing follows", u"", {}, {}, false, u"", {} },
        };

        for (auto &c : cases) {
                Firmware fw;
                fake::Tpm tpm(fw);
                fake::Smbios smbios(fw);
                if (c.oem)
                        smbios.install_v3(fake::smbios_structure(11, { 1 }, { *c.oem }));
                if (c.confidential)
                        make_confidential_vm(fw.cpu);

                char16_t *cmdline = c.before ? xdup_str16(c.before->c_str()) : nullptr;
                char16_t *addon = c.addon ? xdup_str16(c.addon->c_str()) : nullptr;
                int flag = -1;
                append_addon_cmdline(&cmdline, addon, &flag);
                append_smbios_cmdline(&cmdline, &flag);

                if (c.expected) {
                        ASSERT_NE(cmdline, nullptr) << c.name;
                        EXPECT_EQ(fake::to_utf8(cmdline), fake::to_utf8(*c.expected)) << c.name;
                        BS->FreePool(cmdline);
                } else
                        EXPECT_EQ(cmdline, nullptr) << c.name;
                EXPECT_EQ(pcr12_descriptions(tpm), c.events) << c.name;
                EXPECT_EQ(flag, c.events.empty() ? -1 : 1) << c.name;
                /* The add-on line stays with its owner, unchanged. */
                if (addon) {
                        EXPECT_EQ(fake::to_utf8(addon), fake::to_utf8(*c.addon)) << c.name;
                        BS->FreePool(addon);
                }
                EXPECT_EQ(fw.live_pool(), 0u) << c.name;
                EXPECT_TRUE(fw.errors.empty()) << c.name;
        }
}

TEST(run, command_line_parts_reach_pcr_12_in_boot_order) {
        Firmware fw;
        fake::Tpm tpm(fw);
        fake::Smbios smbios(fw);
        smbios.install_v2(fake::smbios_structure(11, { 1 }, { "io.korvane.stub.kernel-cmdline-extra=smbios" }));

        std::string embedded = "ro quiet";
        auto file = fake::pe_build({ { ".linux", std::vector<uint8_t>(64, 0xCC), {}, {} },
                                     { ".cmdline", std::vector<uint8_t>(embedded.begin(), embedded.end()), {}, {} } });
        auto mapped = fake::pe_map(file);
        EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
        loaded_image.ImageBase = mapped.data();
        loaded_image.ImageSize = mapped.size();
        fake::LoadOptions options(loaded_image, u"  custom\tline ");
        fw.install(fw.image_handle, &loaded_image);

        EXPECT_TRUE(fw.run_entry());
        EXPECT_EQ(pcr12_descriptions(tpm), (std::vector<std::u16string>{ u"custom line", u"smbios" }));
        EXPECT_EQ(fw.live_pool(), 0u);
        EXPECT_TRUE(fw.errors.empty());
}
