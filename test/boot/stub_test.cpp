/*
 * Runs the stub's steps one at a time, and then whole boots, against a fake firmware, and checks
 * what reaches the kernel, the TPM log, the variables and the console. A test creates a Firmware,
 * attaches the fakes it needs to it, builds PE images in memory and calls either one function or
 * run_entry. The fakes are constructed from the Firmware, so it is declared before them and
 * outlives them. An on_start callback plays the kernel and copies what is to be checked, since the
 * stub releases its memory once the kernel returns. Live counts of zero then show that nothing
 * leaked.
 */
#include <gtest/gtest.h>

#include <regex>

#include "boot/efi-string.h"
#include "boot/efivars.h"
#include "boot/measure.h"
#include "boot/efi/protocol/device-path.h"
#include "boot/stub.h"
#include "firmware/arguments.h"
#include "firmware/console-control.h"
#include "firmware/fake.h"
#include "firmware/fdt.h"
#include "firmware/files.h"
#include "firmware/image-loader.h"
#include "firmware/pe-builder.h"
#include "firmware/security.h"
#include "firmware/shim.h"
#include "firmware/smbios.h"
#include "firmware/stub-image.h"
#include "firmware/tpm.h"

using fake::Call;
using fake::Firmware;

TEST(stub_entry, missing_loaded_image_ends_the_boot_with_one_message_and_a_pause) {
        Firmware fw;

        auto status = fw.run_entry();
        // The status is optional, so its presence is asserted before it is dereferenced below.
        ASSERT_TRUE(status);
        /* The image handle carries no loaded-image protocol. */
        EXPECT_EQ(*status, EFI_UNSUPPORTED);
        EXPECT_TRUE(std::regex_match(
                fw.console(),
                std::regex("src/boot/stub:[0-9]+@run: Error getting a LoadedImageProtocol handle: Unsupported\r\n")))
                << fw.console();
        EXPECT_EQ(fw.outputs[0].attribute, EFI_LIGHTRED);
        // Stall counts microseconds, so this is a single pause of 2.5 seconds, which leaves the
        // message on the screen for a while before the status is returned.
        EXPECT_EQ(fw.stalls, std::vector<uint64_t>{ 2500000 });
        EXPECT_EQ(log_pending_count, 0u);
        EXPECT_EQ(fw.live_pool(), 0u);
        EXPECT_EQ(fw.live_pages(), 0u);
        EXPECT_TRUE(fw.errors.empty());
        // The tests free memory through BS after a run, so the global pointers must still lead to
        // this firmware's tables.
        EXPECT_EQ(ST, &fw.st);
        EXPECT_EQ(BS, &fw.bs);
        EXPECT_EQ(RT, &fw.rt);
}

TEST(stub_entry, handle_protocol_failure_status_is_returned) {
        Firmware fw;
        // The injected failure hits the loaded-image lookup. Its status has to come back
        // unchanged, and not as the Unsupported that a missing protocol gives in the test above.
        fw.fail_next(Call::HandleProtocol, EFI_DEVICE_ERROR);
        EXPECT_EQ(fw.run_entry(), EFI_DEVICE_ERROR);
        EXPECT_NE(fw.console().find("Error getting a LoadedImageProtocol handle: Device error"), std::string::npos);
}

TEST(fake, multiple_protocol_interfaces_install_and_uninstall_together) {
        Firmware fw;
        static constexpr EFI_GUID a = { 1, 2, 3, { 4 } }, b = { 5, 6, 7, { 8 } };
        int x, y;
        EFI_HANDLE h = nullptr;
        // x and y are never read; their addresses alone serve as the interfaces. The argument list
        // is taken in pairs of GUID and interface up to the closing null.
        EXPECT_EQ(BS->InstallMultipleProtocolInterfaces(&h, &a, &x, &b, &y, nullptr), EFI_SUCCESS);
        EXPECT_EQ(fw.find(h, a), &x);
        EXPECT_EQ(fw.find(h, b), &y);
        // The interface given for a is y, not the installed x, so the call is refused and must
        // remove nothing. The next call can only succeed if both interfaces are still there.
        EXPECT_EQ(BS->UninstallMultipleProtocolInterfaces(h, &a, &y, nullptr), EFI_INVALID_PARAMETER);
        EXPECT_EQ(BS->UninstallMultipleProtocolInterfaces(h, &a, &x, &b, &y, nullptr), EFI_SUCCESS);
        EXPECT_EQ(fw.find(h, a), nullptr);
}

/* ---- command line ---- */

struct ArgumentsCase {
        const char *name;
        // The whole Argv with the program's own name first. nullopt installs no shell protocol and
        // leaves the load options to decide.
        std::optional<std::vector<std::u16string>> shell;
        std::optional<std::u16string> options;
        // Byte count to report in place of the text's own size, so that a row can give a size of
        // 0, an odd size or one that leaves out the terminator.
        std::optional<uint32_t> options_size;
        uint32_t profile;
        // nullopt stands for a null pointer, which differs from an empty line: a selector alone
        // gives an empty line when it comes from the load options, but null when it comes from the
        // shell.
        std::optional<std::u16string> cmdline;
};

TEST(process_arguments, load_options_and_shell_arguments) {
        using S = std::vector<std::u16string>;
        const std::u16string tab = u"@2\tquiet";
        // A selector is an at sign and decimal digits that end at a blank or at the end of the
        // text, with a value that fits 32 bits. Other text stays part of the line, and the profile
        // stays 0. Sizes are in bytes: 7 bytes hold three whole units, so "quiet" becomes "qui",
        // while 1 byte holds none. Shell arguments are joined with one blank and not normalised,
        // so "a\tb" and " c" end up with two blanks before the c.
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
                // Both fakes are created only for rows that ask for them. They are declared after
                // fw and loaded_image, so they are destroyed before the objects they were built
                // on.
                std::optional<fake::LoadOptions> options;
                std::optional<fake::ShellParameters> shell;
                if (c.options)
                        options.emplace(loaded_image, *c.options, c.options_size);
                if (c.shell)
                        shell.emplace(fw, fw.image_handle, *c.shell);

                // Neither value occurs in the table, so an output that process_arguments does not
                // write shows up as a mismatch. The old pointer must be overwritten without being
                // freed, because it leads to a literal.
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
                // The returned line was freed above, so a block that is still live would be a copy
                // lost inside process_arguments.
                EXPECT_EQ(fw.live_pool(), 0u) << c.name;
                EXPECT_TRUE(fw.errors.empty()) << c.name;
                EXPECT_EQ(fw.console(), "") << c.name;
        }
}

TEST(process_arguments, null_shell_argument_halts) {
        Firmware fw;
        EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
        fake::ShellParameters shell(fw, fw.image_handle, { u"stub.efi", u"x" });
        // Argv[1] is the place where a selector may stand, and a null there halts. A null further
        // along is taken as the end of the list, as the next test shows.
        shell.protocol.Argv[1] = nullptr;
        uint32_t profile;
        char16_t *cmdline;
        EXPECT_FALSE(fw.guard([&] { process_arguments(fw.image_handle, &loaded_image, &profile, &cmdline); }));
        EXPECT_NE(fw.halted->console.find("Assertion 'arg' failed"), std::string::npos) << fw.halted->console;
}

TEST(process_arguments, a_null_shell_argument_after_the_first_ends_the_list) {
        struct {
                const char *name;
                std::vector<std::u16string> argv;
                // Index in Argv that is set to null after the fake is built. With index 2 of
                // stub.efi, a, b, c the line is just "a": c is dropped although it is not null
                // itself.
                size_t null_at;
                uint32_t profile;
                std::optional<std::u16string> cmdline;
        } cases[] = {
                { "inside the line", { u"stub.efi", u"a", u"b", u"c" }, 2, 0, u"a" },
                { "right after the selector", { u"stub.efi", u"@1", u"b" }, 2, 1, std::nullopt },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                Firmware fw;
                EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
                fake::ShellParameters shell(fw, fw.image_handle, c.argv);
                shell.protocol.Argv[c.null_at] = nullptr;
                uint32_t profile = 12345;
                char16_t *cmdline = nullptr;
                process_arguments(fw.image_handle, &loaded_image, &profile, &cmdline);
                EXPECT_EQ(profile, c.profile);
                if (c.cmdline) {
                        ASSERT_NE(cmdline, nullptr);
                        EXPECT_EQ(fake::to_utf8(cmdline), fake::to_utf8(*c.cmdline));
                        BS->FreePool(cmdline);
                } else
                        EXPECT_EQ(cmdline, nullptr);
                EXPECT_EQ(fw.live_pool(), 0u);
        }
}

/* An AMD SEV guest, as CPUID and the SEV status register show it. */
static void make_confidential_vm(fake::Cpu &cpu) {
        // The twelve vendor bytes come back as three words in text order, but CPUID reports them
        // in EBX, EDX, ECX. The registers are listed as EAX, EBX, ECX, EDX here, hence w[2] before
        // w[1]. The first value, EAX, is the highest basic leaf.
        auto w = fake::cpu_text_words("AuthenticAMD");
        cpu.leaf(0) = { 0x10, w[0], w[2], w[1] };
        // Bit 31 of ECX in leaf 1 says that a hypervisor is present.
        cpu.leaf(1).ecx = UINT32_C(1) << 31;
        // The highest extended leaf has to be at least 0x8000001F; otherwise the SEV leaf that is
        // set next does not count as available.
        cpu.leaf(0x80000000).eax = 0x80000021;
        // Bit 1 of EAX stands for SEV support. Bit 0 of the status register below says that SEV is
        // active in this guest.
        cpu.leaf(0x8000001F).eax = 0x2;
        cpu.msrs[0xC0010131] = 0x1;
}

static void set_secure_boot(Firmware &fw, bool on) {
        // The variable is a single byte, 1 for on and 0 for off.
        fw.set_variable(efi_global_guid, u"SecureBoot", { (uint8_t) on });
}

/* A loaded image whose only section of interest is `.cmdline`, in place at ImageBase. */
struct CmdlineImage {
        // ImageBase points into this string's buffer, so a CmdlineImage must not be copied: the
        // copy would still refer to the bytes of the first object.
        std::string memory;
        EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
        // One entry more than there are sections, all zero at first. An entry that is left this
        // way means that the section is absent.
        pe_section_span sections[_UNIFIED_SECTION_MAX + 1] = {};

        explicit CmdlineImage(std::optional<std::string> embedded) {
                // The text starts at offset 0x1000, behind filler that is not zero, so a read from
                // a wrong offset yields visible X characters instead of an empty line.
                memory = std::string(0x1000, 'X') + embedded.value_or("");
                loaded_image.ImageBase = memory.data();
                loaded_image.ImageSize = memory.size();
                // 0x1000 has to match the length of the filler above, as it places the section in
                // memory. The image has no .cmdline at all when embedded is nullopt, which differs
                // from a section without text.
                if (embedded)
                        sections[UNIFIED_SECTION_CMDLINE] = { embedded->size(), 0x1000, embedded->size(), 0x400 };
        }
};

static std::vector<std::u16string> pcr12_descriptions(const fake::Tpm &tpm) {
        std::vector<std::u16string> v;
        // The events come in log order, so callers can compare whole lists and notice a wrong
        // order as well as a missing event.
        for (const fake::Extend *e : tpm.events_for(12))
                v.push_back(e->description());
        return v;
}

TEST(settle_command_line, custom_or_embedded_line) {
        using D = std::vector<std::u16string>;
        // With Secure Boot off a custom line wins, whether or not the machine is confidential.
        // With it on an embedded line wins, and a custom line without an embedded one is kept only
        // outside a confidential VM. An empty custom line counts as none. An accepted custom line
        // is measured into PCR 12 and sets the flag to 1; an embedded line is not measured here
        // and leaves the flag at -1.
        struct {
                const char *name;
                bool secure_boot, confidential;
                std::optional<std::string> embedded;
                std::optional<std::u16string> custom;
                std::optional<std::u16string> expected;
                D events;
                int flag;
                // Whether CPUID was read at all. The question is asked only where the answer
                // matters: Secure Boot on, a custom line given and no embedded line.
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

                // settle_command_line takes over this block and either keeps it as the result or
                // releases it. The test therefore frees only what it gets back and still expects
                // an empty pool.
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
                // The PCR 12 events are all the events there are, so nothing went into another
                // register.
                EXPECT_EQ(tpm.extends.size(), c.events.size()) << c.name;
                EXPECT_EQ(flag, c.flag) << c.name;
                // The fake records the CPUID leaves that were asked for, so an empty list means
                // that the check for a confidential VM never ran.
                EXPECT_EQ(!fw.cpu.leaves_read.empty(), c.vm_asked) << c.name;
                EXPECT_EQ(fw.live_pool(), 0u) << c.name;
                EXPECT_TRUE(fw.errors.empty()) << c.name;
        }
}

TEST(settle_command_line, failed_measurement_keeps_the_line_and_clears_the_flag) {
        struct {
                bool tpm, fail;
                // 1 means measured and 0 means not measured. A 0 is sticky: a later success does
                // not lift it, as the second row shows. A measurement that fails, or cannot be
                // made for lack of a TPM, lowers both -1 and 1 to 0.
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
                // No SecureBoot variable is set here, so the custom line wins over "ro quiet". A
                // failed measurement must not change that choice; it only costs the flag.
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
        // The text behind this prefix in the OEM string is the part to append.
        const std::string key = "io.korvane.stub.kernel-cmdline-extra=";
        // A part is normalised first and dropped when nothing is left, so it is neither measured
        // nor given a separating blank: "x" followed by a blank part stays "x". An empty line in
        // front of a part is replaced, so "" and "a" give "a" without a leading blank. In a
        // confidential VM the SMBIOS part is ignored, while the add-on part is still taken.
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
                // Structure type 11 holds OEM strings, and its one data byte is their count.
                if (c.oem)
                        smbios.install_v3(fake::smbios_structure(11, { 1 }, { *c.oem }));
                if (c.confidential)
                        make_confidential_vm(fw.cpu);

                char16_t *cmdline = c.before ? xdup_str16(c.before->c_str()) : nullptr;
                char16_t *addon = c.addon ? xdup_str16(c.addon->c_str()) : nullptr;
                int flag = -1;
                // The add-on part goes first and the SMBIOS part second, as in a whole boot. Both
                // the resulting line and the value of PCR 12 depend on this order.
                append_addon_cmdline(&cmdline, addon, &flag);
                append_smbios_cmdline(&cmdline, &flag);

                if (c.expected) {
                        ASSERT_NE(cmdline, nullptr) << c.name;
                        EXPECT_EQ(fake::to_utf8(cmdline), fake::to_utf8(*c.expected)) << c.name;
                        BS->FreePool(cmdline);
                } else
                        EXPECT_EQ(cmdline, nullptr) << c.name;
                EXPECT_EQ(pcr12_descriptions(tpm), c.events) << c.name;
                // One flag serves both calls. It leaves -1 only when something was measured, so a
                // row in which nothing was appended must not claim a measurement.
                EXPECT_EQ(flag, c.events.empty() ? -1 : 1) << c.name;
                /* The add-on line stays with its owner, unchanged. */
                if (addon) {
                        // append_addon_cmdline normalises a copy. The caller's text keeps its
                        // blanks, and the caller frees it.
                        EXPECT_EQ(fake::to_utf8(addon), fake::to_utf8(*c.addon)) << c.name;
                        BS->FreePool(addon);
                }
                EXPECT_EQ(fw.live_pool(), 0u) << c.name;
                EXPECT_TRUE(fw.errors.empty()) << c.name;
        }
}

TEST(run, kernel_gets_the_settled_line_and_pcr_12_the_parts_in_boot_order) {
        using D = std::vector<std::u16string>;
        const std::string key = "io.korvane.stub.kernel-cmdline-extra=";
        struct {
                const char *name;
                std::optional<std::u16string> options;
                std::optional<std::string> embedded;
                std::optional<std::string> oem;
                // nullopt when the kernel is started with null load options, as opposed to an
                // empty text.
                std::optional<std::u16string> kernel_line;
                D events;
        } cases[] = {
                { "custom line and SMBIOS part", u"  custom\tline ", "ro quiet", key + "smbios", u"custom line smbios",
                  { u"custom line", u"smbios" } },
                { "embedded line and SMBIOS part", {}, "ro quiet", key + "smbios", u"ro quiet smbios", { u"smbios" } },
                { "selector only: embedded line", u"@0", "ro quiet", {}, u"ro quiet", {} },
                { "nothing: no command line", {}, {}, {}, {}, {} },
        };

        for (auto &c : cases) {
                Firmware fw;
                fake::Tpm tpm(fw);
                fake::ImageLoader loader(fw);
                fake::Smbios smbios(fw);
                // The previous test publishes its table with install_v3 and this one with
                // install_v2, so the OEM string has to be found through either of them.
                if (c.oem)
                        smbios.install_v2(fake::smbios_structure(11, { 1 }, { *c.oem }));

                // The .linux section holds a complete PE image of its own, because its contents
                // are loaded and started as an image. Starting it ends in the on_start callback
                // below.
                std::vector<fake::PeSection> sections = {
                        { ".linux", fake::pe_build({ { ".text", std::vector<uint8_t>(64, 0xC3), {}, {} } }), {}, {} }
                };
                if (c.embedded)
                        sections.push_back({ ".cmdline", std::vector<uint8_t>(c.embedded->begin(), c.embedded->end()), {}, {} });
                fake::StubImage image(fw, sections);
                std::optional<fake::LoadOptions> options;
                if (c.options)
                        options.emplace(image.loaded, *c.options);

                std::optional<std::u16string> kernel_line;
                unsigned starts = 0;
                loader.on_start = [&](fake::LoadedImage &img) {
                        starts++;
                        // LoadOptions is null when there is no line, and the optional keeps that
                        // apart from an empty one. The text is copied here because the stub
                        // releases it after the kernel returns.
                        if (img.loaded_image.LoadOptions)
                                kernel_line = std::u16string((const char16_t *) img.loaded_image.LoadOptions);
                        return EFI_SUCCESS;
                };

                // This checks only that the entry point came back with a status. Which status it
                // was is not part of this table.
                EXPECT_TRUE(fw.run_entry()) << c.name;
                EXPECT_EQ(starts, 1u) << c.name;
                EXPECT_EQ(kernel_line, c.kernel_line) << c.name;
                // The embedded line does not show up in any of the rows: "ro quiet" reaches the
                // kernel, while PCR 12 gets just the custom line and the SMBIOS part.
                EXPECT_EQ(pcr12_descriptions(tpm), c.events) << c.name;
                EXPECT_EQ(fw.live_pool(), 0u) << c.name;
                EXPECT_TRUE(fw.errors.empty()) << c.name;
        }
}

/* ---- initrd pieces and embedded archives ---- */

static std::string iov_string(const iovec &v) {
        // The string is built from a length, so zero bytes inside and at the end of a piece are
        // kept and can be compared.
        return { (const char *) v.iov_base, v.iov_len };
}

/* Add-on records as the add-on loader leaves them: pool copies of name and data. */
static addon_blob *addon_blobs(const std::vector<std::pair<std::u16string, std::string>> &list) {
        // The array and its copies belong to the caller, who hands them to named_addon_free_many
        // with the same count.
        addon_blob *a = xnew<addon_blob>(list.size());
        for (size_t i = 0; i < list.size(); i++) {
                a[i].filename = xdup_str16(list[i].first.c_str());
                a[i].data_size = list[i].second.size();
                // Empty data becomes a null pointer with size 0 and has no block of its own.
                a[i].data = list[i].second.empty() ? nullptr : xmalloc(a[i].data_size);
                if (a[i].data)
                        memcpy(a[i].data, list[i].second.data(), a[i].data_size);
        }
        return a;
}

TEST(initrd, combine_initrds_pads_each_piece_to_four_bytes) {
        Firmware fw;
        // 5 bytes are padded to 8 and 3 bytes to 4, which gives the 12 bytes below. The last piece
        // is padded like the ones before it.
        iovec pieces[] = { { (void *) "AAAAA", 5 }, { (void *) "BBB", 3 } };
        iovec out{};
        page_allocation pages{};
        ASSERT_EQ(combine_initrds(pieces, 2, &out, &pages), EFI_SUCCESS);
        EXPECT_EQ(iov_string(out), std::string("AAAAA\0\0\0BBB\0", 12));
        // The result starts at the first allocated page. The caller gives it back through the
        // address and page count in pages, not through out.
        EXPECT_EQ(out.iov_base, PHYSICAL_ADDRESS_TO_POINTER(pages.addr));
        EXPECT_EQ(pages.n_pages, 1u);
        ASSERT_EQ(fw.pages.count(pages.addr), 1u);
        EXPECT_EQ(fw.pages.at(pages.addr).type, EfiLoaderData);
        EXPECT_LE(pages.addr + 4096, UINT64_C(0x100000000));
        /* Each payload byte is copied once, nothing else. */
        EXPECT_EQ(fw.bytes_copied, 8u);
        BS->FreePages(pages.addr, pages.n_pages);

        /* No memory below 4 GiB: anywhere will do. */
        fw.low_memory_available = false;
        ASSERT_EQ(combine_initrds(pieces, 2, &out, &pages), EFI_SUCCESS);
        EXPECT_EQ(iov_string(out), std::string("AAAAA\0\0\0BBB\0", 12));
        // One call belongs to the first run and two to this one: the attempt below 4 GiB, which
        // fails, and a second one without that limit.
        EXPECT_EQ(fw.calls(Call::AllocatePages), 3u);
        BS->FreePages(pages.addr, pages.n_pages);

        /* No memory at all halts. */
        fw.fail_always(Call::AllocatePages, EFI_OUT_OF_RESOURCES);
        // Running out of memory is not returned as a status: the allocation sits inside an
        // assertion, so the call halts. An overflowing size, in the next test, does come back as a
        // status.
        EXPECT_FALSE(fw.guard([&] { combine_initrds(pieces, 2, &out, &pages); }));
        EXPECT_NE(fw.console().find("Assertion 'BS->AllocatePages"), std::string::npos) << fw.console();
}

TEST(initrd, combine_initrds_size_overflow_fails_silently) {
        struct {
                // Each pair wraps in a different place. SIZE_MAX - 2 wraps when it is rounded up
                // to a multiple of 4. The two equal sizes are aligned already and wrap when they
                // are added up. In the last pair the first size is fine, and the second one wraps
                // in its own rounding.
                size_t a, b;
        } cases[] = { { SIZE_MAX - 2, 1 }, { SIZE_MAX / 2 + 1, SIZE_MAX / 2 + 1 }, { 1, SIZE_MAX } };
        for (auto &c : cases) {
                Firmware fw;
                /* Never read: the sizes are refused first. */
                iovec pieces[] = { { (void *) 1, c.a }, { (void *) 1, c.b } };
                iovec out{};
                page_allocation pages{};
                EXPECT_EQ(combine_initrds(pieces, 2, &out, &pages), EFI_OUT_OF_RESOURCES);
                EXPECT_EQ(fw.calls(Call::AllocatePages), 0u);
                EXPECT_TRUE(fw.console().empty());
                // A refused call leaves out as it was.
                EXPECT_EQ(out.iov_base, nullptr);
        }
}

TEST(initrd, pieces_order_microcode_last_found_first_then_slots_then_initrd_addons) {
        Firmware fw;
        fake::Tpm tpm(fw);
        addon_blob *ucode = addon_blobs({ { u"m1.addon.efi", "M1" }, { u"m2.addon.efi", "M2" } });
        addon_blob *initrd = addon_blobs({ { u"r1.addon.efi", "R1" }, { u"r2.addon.efi", "R2" } });
        iovec slots[_INITRD_MAX] = {};
        slots[INITRD_BASE] = { (void *) "INITRD", 6 };
        // This slot gets a pool block because initrds_free releases the archives in such slots.
        // The base slot above points at memory that is not from the pool, as it does for a section
        // inside the image, so initrds_free must leave it alone; its length is still 6 afterwards.
        slots[INITRD_OSREL] = { xmalloc(3), 3 };
        memcpy(slots[INITRD_OSREL].iov_base, "OSR", 3);

        iovec *pieces = nullptr;
        size_t n = 0;
        int flag = -1;
        // All three calls append to the same array, so the order of the calls is the order of the
        // pieces. Microcode has to come first, because the kernel looks for it at the front of the
        // initrd.
        measure_and_append_ucode_addons(ucode, 2, &flag, &pieces, &n);
        initrd_slots_append(slots, &pieces, &n);
        measure_and_append_initrd_addons(initrd, 2, &flag, &pieces, &n);

        std::vector<std::string> got;
        for (size_t i = 0; i < n; i++)
                got.push_back(iov_string(pieces[i]));
        EXPECT_EQ(got, (std::vector<std::string>{ "M2", "M1", "INITRD", "OSR", "R1", "R2" }));
        /* In place: the pieces point at the records and slots themselves. */
        EXPECT_EQ(pieces[0].iov_base, ucode[1].data);
        EXPECT_EQ(pieces[2].iov_base, slots[INITRD_BASE].iov_base);
        EXPECT_EQ(flag, 1);

        std::vector<std::pair<uint32_t, std::u16string>> tags;
        // Each add-on leaves one tagged event, type 6, in PCR 12 with its file name as the
        // description. The two kinds of add-on differ in their tag, and initrd_slots_append
        // measures nothing.
        for (auto &x : tpm.extends) {
                EXPECT_EQ(x.index, 12u);
                EXPECT_EQ(x.event_type, 6u);
                tags.emplace_back(x.tag(), x.description());
        }
        EXPECT_EQ(tags, (std::vector<std::pair<uint32_t, std::u16string>>{ { 0xDAC08E1A, u"m2.addon.efi" },
                                                                            { 0xDAC08E1A, u"m1.addon.efi" },
                                                                            { 0x49DFFE0F, u"r1.addon.efi" },
                                                                            { 0x49DFFE0F, u"r2.addon.efi" } }));
        // The measured data is the piece without its padding, so just two bytes for M2.
        EXPECT_EQ(tpm.extends[0].data, fake::text_bytes("M2"));

        iovec out{};
        page_allocation pages{};
        ASSERT_EQ(combine_initrds(pieces, n, &out, &pages), EFI_SUCCESS);
        // Each piece starts at a multiple of 4: 4 + 4 + 8 + 4 + 4 + 4 = 28 bytes.
        EXPECT_EQ(iov_string(out), std::string("M2\0\0M1\0\0INITRD\0\0OSR\0R1\0\0R2\0\0", 28));
        BS->FreePages(pages.addr, pages.n_pages);

        // The array of pieces owns nothing but itself. The bytes belong to the records and slots,
        // which are freed separately, and only after combine_initrds has copied from them.
        BS->FreePool(pieces);
        named_addon_free_many(ucode, 2);
        named_addon_free_many(initrd, 2);
        initrds_free(slots);
        initrds_free(slots); /* twice is harmless */
        EXPECT_EQ(slots[INITRD_BASE].iov_len, 6u);
        EXPECT_EQ(fw.live_pool(), 0u);
        EXPECT_TRUE(fw.errors.empty());
}

TEST(initrd, failing_tag_ends_the_addon_loop) {
        Firmware fw;
        fake::Tpm tpm(fw);
        addon_blob *initrd = addon_blobs({ { u"r1.addon.efi", "R1" }, { u"r2.addon.efi", "R2" }, { u"r3.addon.efi", "R3" } });
        // The last argument lets one call pass before the failure, so r1 is measured and r2 fails.
        // The loop ends there, and r3 is neither measured nor handed over.
        fw.fail_next(Call::Tcg2HashLogExtendEvent, EFI_DEVICE_ERROR, 1);

        iovec *pieces = nullptr;
        size_t n = 0;
        int flag = -1;
        measure_and_append_initrd_addons(initrd, 3, &flag, &pieces, &n);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(iov_string(pieces[0]), "R1");
        // The failed tag does not lower the flag, which keeps the 1 that r1 has set. This differs
        // from the command line, where a failure clears it.
        EXPECT_EQ(flag, 1);
        EXPECT_TRUE(std::regex_match(fw.console(), std::regex("src/boot/stub:[0-9]+@measure_and_append_initrd_addons: "
                                                              "Unable to extend PCR 12 with INITRD addon "
                                                              "'r2\\.addon\\.efi': Device error\r\n")))
                << fw.console();

        /* The same for microcode, walked from the end. */
        fw.clear_console();
        // pieces and n are carried over from the first half, so an n that stays at 1 shows that no
        // microcode piece was added. The walk starts at m2, and its failure ends the loop before
        // m1.
        addon_blob *ucode = addon_blobs({ { u"m1.addon.efi", "M1" }, { u"m2.addon.efi", "M2" } });
        fw.fail_next(Call::Tcg2HashLogExtendEvent, EFI_DEVICE_ERROR);
        flag = 0;
        measure_and_append_ucode_addons(ucode, 2, &flag, &pieces, &n);
        EXPECT_EQ(n, 1u);
        EXPECT_NE(fw.console().find("@measure_and_append_ucode_addons: Unable to extend PCR 12 with UCODE addon "
                                    "'m2.addon.efi': Device error"),
                  std::string::npos);

        BS->FreePool(pieces);
        named_addon_free_many(initrd, 3);
        named_addon_free_many(ucode, 2);
        EXPECT_EQ(fw.live_pool(), 0u);
}

TEST(initrd, empty_addon_is_measured_but_not_handed_over) {
        struct {
                bool tpm;
                // An empty add-on moves the flag in the same way as one with data: up to 1 with a
                // TPM, and down to 0 without one, even from 1.
                int flag_before, flag_after;
        } cases[] = { { true, -1, 1 }, { true, 1, 1 }, { false, -1, 0 }, { false, 1, 0 } };
        // Microcode and initrd add-ons follow the same rules here and differ only in the tag
        // value, so the rows are run through both functions.
        for (bool ucode : { false, true })
                for (auto &c : cases) {
                        SCOPED_TRACE(ucode ? "microcode" : "initrd");
                        Firmware fw;
                        std::optional<fake::Tpm> tpm;
                        if (c.tpm)
                                tpm.emplace(fw);
                        addon_blob *addon = addon_blobs({ { u"empty.addon.efi", "" } });
                        iovec *pieces = nullptr;
                        size_t n = 0;
                        int flag = c.flag_before;
                        if (ucode)
                                measure_and_append_ucode_addons(addon, 1, &flag, &pieces, &n);
                        else
                                measure_and_append_initrd_addons(addon, 1, &flag, &pieces, &n);
                        EXPECT_EQ(n, 0u);
                        EXPECT_EQ(flag, c.flag_after);
                        if (tpm) {
                                ASSERT_EQ(tpm->extends.size(), 1u);
                                EXPECT_TRUE(tpm->extends[0].data.empty());
                                EXPECT_EQ(tpm->extends[0].tag(), ucode ? 0xDAC08E1Au : 0x49DFFE0Fu);
                        }
                        named_addon_free_many(addon, 1);
                        EXPECT_EQ(fw.live_pool(), 0u);
                }
}

TEST(initrd, named_addon_free_many_and_its_assertion) {
        Firmware fw;
        // An empty list may come as an allocated array or as null. A null with a count above zero
        // is what halts below.
        named_addon_free_many(xnew<addon_blob>(0), 0);
        named_addon_free_many(nullptr, 0);
        EXPECT_EQ(fw.live_pool(), 0u);
        EXPECT_FALSE(fw.guard([] { named_addon_free_many(nullptr, 2); }));
        EXPECT_NE(fw.console().find("Assertion 'a || n == 0' failed at src/boot/stub:"), std::string::npos);
}

TEST(initrd, embedded_sections_become_slots) {
        Firmware fw;
        // 354 bytes are rounded up to 356 in the archive, which leads to the 728 bytes expected
        // below: 120 for the .extra directory, 128 for the header and name of the file, 356 for
        // its data and 124 for the trailer.
        std::string osrel(354, 'o');
        fake::StubImage img(fw, { { ".linux", fake::text_bytes("MZ"), {}, {} },
                                  { ".osrel", fake::text_bytes(osrel), {}, {} },
                                  { ".ucode", fake::text_bytes("UCODE"), {}, {} },
                                  { ".initrd", fake::text_bytes("INITRD"), 4096, {} } });
        pe_section_span sections[_UNIFIED_SECTION_MAX + 1] = {};
        // find_sections refuses an image without a .linux section, so the image carries one,
        // though two bytes are enough for it.
        ASSERT_EQ(find_sections(&img.loaded, 0, sections), EFI_SUCCESS);

        iovec slots[_INITRD_MAX] = {};
        // The first call builds archives in pool memory, here for .osrel. The second one points
        // slots straight at the .ucode and .initrd sections of the image. This is why only one
        // block is live before initrds_free.
        generate_embedded_initrds(&img.loaded, sections, slots);
        lookup_embedded_initrds(&img.loaded, sections, slots);

        for (size_t i = 0; i < _INITRD_MAX; i++) {
                bool filled = i == INITRD_UCODE || i == INITRD_BASE || i == INITRD_OSREL;
                EXPECT_EQ(iovec_is_set(&slots[i]), filled) << i;
        }
        EXPECT_EQ(slots[INITRD_OSREL].iov_len, 728u);
        EXPECT_NE(iov_string(slots[INITRD_OSREL]).find(std::string(".extra/os-release\0", 18)), std::string::npos);
        /* In place, with the size in memory. */
        EXPECT_EQ(slots[INITRD_BASE].iov_base, img.section(".initrd"));
        EXPECT_EQ(slots[INITRD_BASE].iov_len, 4096u);
        EXPECT_EQ(slots[INITRD_UCODE].iov_base, img.section(".ucode"));
        EXPECT_EQ(fw.live_pool(), 1u);
        initrds_free(slots);
        EXPECT_EQ(fw.live_pool(), 0u);
}

TEST(initrd, embedded_archive_names) {
        Firmware fw;
        fake::StubImage img(fw, { { ".linux", fake::text_bytes("MZ"), {}, {} },
                                  { ".pcrsig", fake::text_bytes("{}"), {}, {} },
                                  { ".pcrpkey", fake::text_bytes("PEM"), {}, {} },
                                  { ".profile", fake::text_bytes("ID=a"), {}, {} } });
        pe_section_span sections[_UNIFIED_SECTION_MAX + 1] = {};
        ASSERT_EQ(find_sections(&img.loaded, 0, sections), EFI_SUCCESS);
        iovec slots[_INITRD_MAX] = {};
        generate_embedded_initrds(&img.loaded, sections, slots);
        struct {
                initrd_slot slot;
                std::string name, contents;
        } want[] = { { INITRD_PCRSIG, ".extra/tpm2-pcr-signature.json", "{}" },
                     { INITRD_PCRPKEY, ".extra/tpm2-pcr-public-key.pem", "PEM" },
                     { INITRD_PROFILE, ".extra/profile", "ID=a" } };
        for (auto &w : want) {
                std::string a = iov_string(slots[w.slot]);
                // The terminating NUL is part of the search, so a longer name that merely begins
                // like the wanted one does not match.
                size_t at = a.find(w.name + '\0');
                ASSERT_NE(at, std::string::npos) << w.name;
                // at is the offset of the name, which follows a header of 110 bytes. The data
                // starts at the next multiple of 4 after header and name. For ".extra/profile", 14
                // characters and a NUL, that is 110 + 15 = 125, rounded up to 128, so the data
                // lies 128 - 110 = 18 bytes after the start of the name.
                EXPECT_EQ(a.substr(at + ((w.name.size() + 1 + 110 + 3) & ~3u) - 110, w.contents.size()), w.contents);
        }
        EXPECT_FALSE(iovec_is_set(&slots[INITRD_OSREL]));
        initrds_free(slots);
}

/* ---- variables ---- */

static std::optional<std::u16string> loader_str(const Firmware &fw, const std::u16string &name) {
        // nullopt means that the variable is not set. One that is set also has its attributes and
        // its terminator checked here, on behalf of the callers.
        const fake::Variable *v = fw.variable(loader_guid, name);
        if (!v)
                return std::nullopt;
        // 6 is boot service access plus runtime access without the non-volatile bit, so the value
        // does not outlast the current boot.
        EXPECT_EQ(v->attributes, 6u) << fake::to_utf8(name);
        // The data is counted in bytes, two to a unit, and includes the terminator. That is
        // checked and then removed, so callers compare plain text.
        std::u16string s((const char16_t *) v->data.data(), v->data.size() / 2);
        EXPECT_EQ(s.back(), u'\0');
        s.pop_back();
        return s;
}

TEST(variables, stub_variables) {
        struct {
                uint32_t profile;
                bool device, file_path;
                std::u16string profile_text;
        } cases[] = { { 0, false, false, u"0" }, { 4294967295u, true, true, u"4294967295" }, { 3, true, false, u"3" } };
        for (auto &c : cases) {
                Firmware fw;
                // A hard drive device path node made by hand: type 4, subtype 1 and a length of 42
                // in little-endian order. The 20 bytes behind this header stay zero, and the
                // partition signature starts at byte 24.
                std::vector<uint8_t> disk = { 4, 1, 42, 0 };
                disk.resize(24, 0);
                // The signature bytes are 0x10 to 0x1F. A GUID stores its first three fields in
                // little-endian order, so the bytes 10 11 12 13 read 13121110 in the text, while
                // the last eight bytes keep their order.
                for (int i = 0; i < 16; i++)
                        disk.push_back(0x10 + i);
                // The two closing bytes stand for a GPT partition table and a GUID signature. 24 +
                // 16 + 2 gives the 42 of the header.
                disk.push_back(2);
                disk.push_back(2);
                for (uint8_t b : fake::device_path_end())
                        disk.push_back(b);
                std::vector<uint8_t> path = fake::device_path_file(u"\\EFI\\x.efi");
                for (uint8_t b : fake::device_path_end())
                        path.push_back(b);
                /* The Loader variables are set already; the Stub ones are written all the same. */
                fw.set_variable(loader_guid, u"LoaderDevicePartUUID", { 'x', 0 });
                fw.set_variable(loader_guid, u"LoaderImageIdentifier", { 'x', 0 });

                EFI_LOADED_IMAGE_PROTOCOL li{};
                if (c.device) {
                        // Without a device handle there is no partition to name, and
                        // StubDevicePartUUID has to stay unset instead of being empty.
                        // StubImageIdentifier depends on FilePath in the same way.
                        li.DeviceHandle = fw.new_handle();
                        fw.install(li.DeviceHandle, *guid_of<EFI_DEVICE_PATH_PROTOCOL>(), disk.data());
                }
                if (c.file_path)
                        li.FilePath = (EFI_DEVICE_PATH_PROTOCOL *) path.data();

                export_stub_variables(&li, c.profile);
                EXPECT_EQ(loader_str(fw, u"StubInfo"), u"korvane-stub 257.8-1~vok9r2x");
                const fake::Variable *features = fw.variable(loader_guid, u"StubFeatures");
                ASSERT_TRUE(features);
                // A 64-bit value in little-endian order, 0x7FF, with the lowest eleven bits set.
                EXPECT_EQ(features->data, (std::vector<uint8_t>{ 0xFF, 0x07, 0, 0, 0, 0, 0, 0 }));
                EXPECT_EQ(features->attributes, 6u);
                // The variable is written for each profile, including profile 0, which reads "0".
                // The number is unsigned, so the largest one does not turn into -1.
                EXPECT_EQ(loader_str(fw, u"StubProfile"), c.profile_text);
                EXPECT_EQ(loader_str(fw, u"StubDevicePartUUID"),
                          c.device ? std::optional<std::u16string>(u"13121110-1514-1716-1819-1A1B1C1D1E1F")
                                   : std::nullopt);
                EXPECT_EQ(loader_str(fw, u"StubImageIdentifier"),
                          c.file_path ? std::optional<std::u16string>(u"\\EFI\\x.efi") : std::nullopt);
                EXPECT_EQ(fw.live_pool(), 0u);
        }
}

TEST(variables, pcr_variables_follow_the_flags) {
        struct {
                // Only a flag of 1 publishes its variable; -1 and 0 both leave it out. The
                // parameters and the configuration extensions share register 12, so two variables
                // can hold the same number.
                int sections, parameters, sysext, confext;
                std::vector<std::pair<std::u16string, std::u16string>> want;
        } cases[] = {
                { -1, -1, -1, -1, {} },
                { 0, 0, 0, 0, {} },
                { 1, 0, -1, 0, { { u"StubPcrKernelImage", u"11" } } },
                { 1, 1, 1, 1,
                  { { u"StubPcrKernelImage", u"11" },
                    { u"StubPcrKernelParameters", u"12" },
                    { u"StubPcrInitRDSysExts", u"13" },
                    { u"StubPcrInitRDConfExts", u"12" } } },
                { -1, 1, 0, 1, { { u"StubPcrKernelParameters", u"12" }, { u"StubPcrInitRDConfExts", u"12" } } },
        };
        for (auto &c : cases) {
                Firmware fw;
                /* A flag without a result deletes nothing that is there. */
                fw.set_variable(loader_guid, u"StubPcrInitRDSysExts", { '9', 0 });
                export_pcr_variables(c.sections, c.parameters, c.sysext, c.confext);
                std::vector<std::pair<std::u16string, std::u16string>> got;
                // The variable set beforehand is passed over unless the row is meant to overwrite
                // it. Every other variable goes into got, so one that nobody asked for is noticed
                // too.
                for (auto &[name, by_guid] : fw.variables)
                        if (name != u"StubPcrInitRDSysExts" || c.sysext == 1)
                                got.emplace_back(name, *loader_str(fw, name));
                // Both lists are sorted, so neither the order in which the firmware holds its
                // variables nor the order of the table matters.
                std::sort(got.begin(), got.end());
                auto want = c.want;
                std::sort(want.begin(), want.end());
                EXPECT_EQ(got, want);
                if (c.sysext != 1) {
                        EXPECT_EQ(fw.variable(loader_guid, u"StubPcrInitRDSysExts")->data, (std::vector<uint8_t>{ '9', 0 }));
                }
        }
}

/* ---- a boot of the shipped image shape ---- */

static std::vector<const fake::Extend *> boot_events(const fake::Tpm &tpm, uint32_t pcr) {
        return tpm.events_for(pcr);
}

TEST(boot, shipped_image_measures_twelve_section_events_in_table_order) {
        Firmware fw;
        fake::Tpm tpm(fw);
        // 4099 bytes are not a multiple of 4, so the .initrd piece needs a byte of padding in the
        // combined copy.
        auto sections = fake::shipped_sections(4096 + 3);
        fake::StubImage img(fw, sections);

        fw.run_entry();

        // This is the order of measurement, not the order in the image: shipped_sections has
        // .osrel at index 0 and .linux at index 4, as other tests here rely on.
        const char *order[] = { ".linux", ".osrel", ".cmdline", ".initrd", ".uname", ".sbat" };
        auto events = boot_events(tpm, 11);
        ASSERT_EQ(events.size(), 12u);
        // PCR 11 is computed again from zero with the expected bytes. The final comparison thus
        // ties the register to the six names, their contents and their order, and not only to what
        // the log says.
        fake::Digest256 pcr{};
        for (size_t i = 0; i < 6; i++) {
                // The name is measured together with its NUL, hence the + 1.
                std::vector<uint8_t> name(order[i], order[i] + strlen(order[i]) + 1);
                std::vector<uint8_t> contents;
                for (auto &s : sections)
                        if (s.name == order[i])
                                contents = s.data;
                EXPECT_EQ(events[2 * i]->data, name) << order[i];
                EXPECT_EQ(events[2 * i + 1]->data, contents) << order[i];
                EXPECT_EQ(events[2 * i]->description(), fake::to_u16(order[i]));
                pcr = fake::extend256(pcr, name.data(), name.size());
                pcr = fake::extend256(pcr, contents.data(), contents.size());
        }
        EXPECT_EQ(tpm.pcrs[11], pcr);
        /* Nothing else was measured, so only the sections' register is published. */
        EXPECT_TRUE(fw.variable(loader_guid, u"StubPcrKernelImage"));
        EXPECT_FALSE(fw.variable(loader_guid, u"StubPcrKernelParameters"));
        EXPECT_TRUE(fw.variable(loader_guid, u"StubInfo"));

        /* Two pieces (.initrd and the os-release archive): one combined copy, released at exit. */
        EXPECT_EQ(fw.calls(Call::AllocatePages), 1u);
        EXPECT_EQ(fw.live_pages(), 0u);
        EXPECT_EQ(fw.live_pool(), 0u);
        EXPECT_TRUE(fw.errors.empty());
}

TEST(boot, selected_profile_is_tagged_before_the_sections) {
        Firmware fw;
        fake::Tpm tpm(fw);
        auto sections = fake::shipped_sections(100);
        // The first .profile section belongs to profile 0 and the second to profile 1, so "@1" has
        // to pick "ID=one" and leave "ID=zero" unmeasured.
        sections.push_back({ ".profile", fake::text_bytes("ID=zero"), {}, {} });
        sections.push_back({ ".profile", fake::text_bytes("ID=one"), {}, {} });
        fake::StubImage img(fw, sections);
        std::u16string options = u"@1";
        img.loaded.LoadOptions = options.data();
        // The size is in bytes and includes the terminator: (2 + 1) * 2 = 6. The loaded image only
        // borrows the text, so options has to live until run_entry has returned.
        img.loaded.LoadOptionsSize = (options.size() + 1) * 2;

        fw.run_entry();

        // One tag for the profile and 14 section events: two for each of the six common sections
        // and two for .profile.
        ASSERT_GE(tpm.extends.size(), 15u);
        auto &tag = tpm.extends[0];
        EXPECT_EQ(tag.index, 12u);
        EXPECT_EQ(tag.event_type, 6u);
        EXPECT_EQ(tag.tag(), 0x13AED6DBu);
        // The tagged data is the profile number as UTF-16 text with its terminator, not a binary
        // number.
        EXPECT_EQ(tag.data, (std::vector<uint8_t>{ '1', 0, 0, 0 }));
        auto pcr11 = boot_events(tpm, 11);
        ASSERT_EQ(pcr11.size(), 14u);
        EXPECT_EQ(pcr11[12]->data, fake::text_bytes(std::string(".profile", 9)));
        EXPECT_EQ(pcr11[13]->data, fake::text_bytes("ID=one"));
        EXPECT_EQ(loader_str(fw, u"StubProfile"), u"1");
        /* Measured, but no credentials were found to pack, which counts as not measured. */
        EXPECT_EQ(loader_str(fw, u"StubPcrKernelParameters"), std::nullopt);
        EXPECT_EQ(fw.live_pages(), 0u);
        EXPECT_EQ(fw.live_pool(), 0u);
}

TEST(boot, single_initrd_piece_is_handed_over_in_place) {
        Firmware fw;
        fake::ImageLoader loader(fw);
        std::vector<uint8_t> initrd(1 << 20, 0x42);
        auto sections = fake::shipped_sections(0);
        // With just these two sections there is one initrd piece and no os-release archive to join
        // it with, so no combined copy is needed. The index picks .linux out of the shipped list,
        // which the next line verifies.
        std::vector<fake::PeSection> only = { sections[4], { ".initrd", initrd, {}, {} } };
        ASSERT_EQ(only[0].name, ".linux");
        fake::StubImage img(fw, only);
        std::optional<std::vector<uint8_t>> served;
        loader.on_start = [&](fake::LoadedImage &) {
                served = fake::read_initrd_like_a_kernel();
                return EFI_SUCCESS;
        };

        fw.run_entry();

        EXPECT_EQ(served, initrd);
        EXPECT_EQ(fw.calls(Call::AllocatePages), 0u);
        EXPECT_LT(fw.bytes_copied - initrd.size(), 4096u); /* the kernel's own read, and nothing more */
        // No TPM is attached in this test, so nothing was measured and no register may be named.
        EXPECT_FALSE(fw.variable(loader_guid, u"StubPcrKernelImage"));
        EXPECT_EQ(fw.live_pool(), 0u);
        EXPECT_EQ(fw.live_pages(), 0u);
}

/* Boots the image under a kernel stand-in that reads its initrd over LoadFile2 and returns; what
 * it read. */
static std::optional<std::vector<uint8_t>> boot_with_initrd_reading_kernel(Firmware &fw,
                                                                          const std::vector<fake::PeSection> &sections) {
        fake::ImageLoader loader(fw);
        fake::StubImage img(fw, sections);
        std::optional<std::vector<uint8_t>> served;
        // served stays empty if the kernel is never started or its read fails, and callers can
        // tell that apart from an initrd of zero bytes.
        loader.on_start = [&](fake::LoadedImage &) {
                served = fake::read_initrd_like_a_kernel();
                return EFI_SUCCESS;
        };
        fw.run_entry();
        return served;
}

TEST(boot, kernel_reads_initrd_then_os_release_archive_padded_to_four) {
        Firmware fw;
        auto sections = fake::shipped_sections(4096 + 3);
        std::optional<std::vector<uint8_t>> served = boot_with_initrd_reading_kernel(fw, sections);

        ASSERT_TRUE(served);
        const std::vector<uint8_t> &initrd = sections[5].data, &osrel = sections[0].data;
        ASSERT_EQ(sections[5].name, ".initrd");
        // Each archive member is a header of 110 bytes and a name with its NUL, rounded up to 4.
        // ".extra" needs 117 and so takes 120, ".extra/os-release" takes exactly 128, and the
        // trailer needs 121 and so takes 124. The data of .osrel is rounded up on its own.
        size_t archive = 120 + 128 + ((osrel.size() + 3) & ~(size_t) 3) + 124;
        ASSERT_EQ(served->size(), 4100 + archive);
        EXPECT_TRUE(std::equal(initrd.begin(), initrd.end(), served->begin()));
        // The 4099 bytes of the initrd fill the offsets 0 to 4098. The byte at 4099 is the padding
        // that lets the archive start at 4100.
        EXPECT_EQ((*served)[4099], 0);
        std::string rest(served->begin() + 4100, served->end());
        EXPECT_EQ(rest.substr(0, 6), "070701");
        EXPECT_NE(rest.find(std::string(".extra/os-release\0", 18)), std::string::npos);
        EXPECT_NE(rest.find(std::string(osrel.begin(), osrel.end())), std::string::npos);
        // Ten characters, the NUL and three bytes of padding close the archive.
        EXPECT_EQ(rest.substr(rest.size() - 14), std::string("TRAILER!!!\0\0\0\0", 14));
        EXPECT_EQ(fw.live_pool(), 0u);
        EXPECT_EQ(fw.live_pages(), 0u);
}

TEST(boot, initrd_provider_left_behind_serves_nothing) {
        Firmware fw;
        auto sections = fake::shipped_sections(4096 + 3);
        /* An agent holds the protocol open, so the provider cannot be removed. */
        fw.fail_next(Call::UninstallMultipleProtocolInterfaces, EFI_ACCESS_DENIED);
        std::optional<std::vector<uint8_t>> served = boot_with_initrd_reading_kernel(fw, sections);

        // The kernel reads while the provider is still in full use; only the removal after its
        // return is refused. This first read therefore gets the whole initrd.
        ASSERT_TRUE(served);
        EXPECT_EQ(served->size(), 4100 + 120 + 128 + ((sections[0].data.size() + 3) & ~(size_t) 3) + 124);
        /* The combined initrd is gone; the provider stays, and serves none of it. */
        EXPECT_EQ(fw.pages_freed.size(), 1u);
        EXPECT_EQ(fw.live_pages(), 0u);
        // The one block left belongs to the provider. Its protocol is still installed and can be
        // called, so the memory behind it must not be released.
        EXPECT_EQ(fw.live_pool(), 1u);
        ASSERT_TRUE(fake::initrd_provider_installed());
        // Starts out as success, so the EFI_NOT_FOUND below can only come from the read itself.
        EFI_STATUS read_status = EFI_SUCCESS;
        EXPECT_FALSE(fake::read_initrd_like_a_kernel(&read_status));
        EXPECT_EQ(read_status, EFI_NOT_FOUND);
}

TEST(boot, measured_flags_decide_the_published_pcr_variables) {
        struct Case {
                const char *name;
                bool tpm, cc;
                bool profile;
                // Arms a failure once the fakes are attached, and is empty for rows that run
                // without one. With a last argument of 3 the first three extends pass and the
                // fourth fails, and this single failure is enough to keep StubPcrKernelImage from
                // being published.
                std::function<void(Firmware &)> fail;
                std::vector<std::u16string> published;
        } cases[] = {
                { "tpm only", true, false, false, {}, { u"StubPcrKernelImage" } },
                { "cc only", false, true, false, {}, { u"StubPcrKernelImage" } },
                { "both", true, true, false, {}, { u"StubPcrKernelImage" } },
                { "neither", false, false, false, {}, {} },
                { "a failing section extend", true, false, false,
                  [](Firmware &fw) { fw.fail_next(Call::Tcg2HashLogExtendEvent, EFI_DEVICE_ERROR, 3); }, {} },
                /* The profile tag is measured, but the credentials archives find nothing to pack,
                 * which counts as not measured. */
                { "profile on a tpm", true, false, true, {}, { u"StubPcrKernelImage" } },
                /* The profile is a tagged event, which the CC registers never get. */
                { "profile on cc only", false, true, true, {}, { u"StubPcrKernelImage" } },
                { "profile tag fails", true, false, true,
                  [](Firmware &fw) { fw.fail_next(Call::Tcg2HashLogExtendEvent, EFI_DEVICE_ERROR); },
                  { u"StubPcrKernelImage" } },
        };
        for (auto &c : cases) {
                Firmware fw;
                std::optional<fake::Tpm> tpm;
                std::optional<fake::CcMeasurement> cc;
                if (c.tpm)
                        tpm.emplace(fw);
                if (c.cc)
                        cc.emplace(fw);
                if (c.fail)
                        c.fail(fw);
                auto sections = fake::shipped_sections(64);
                std::u16string options = u"@1";
                // The sections and the selector go together: "@1" needs a second .profile section
                // to choose.
                if (c.profile) {
                        sections.push_back({ ".profile", fake::text_bytes("ID=zero"), {}, {} });
                        sections.push_back({ ".profile", fake::text_bytes("ID=one"), {}, {} });
                }
                fake::StubImage img(fw, sections);
                if (c.profile) {
                        img.loaded.LoadOptions = options.data();
                        img.loaded.LoadOptionsSize = (options.size() + 1) * 2;
                }

                fw.run_entry();

                std::vector<std::u16string> got;
                // The names are looked up in a fixed order, the one the table uses, so got can be
                // compared without sorting.
                for (auto *name : { u"StubPcrKernelImage", u"StubPcrKernelParameters", u"StubPcrInitRDSysExts",
                                    u"StubPcrInitRDConfExts" })
                        if (fw.variable(loader_guid, name))
                                got.push_back(name);
                EXPECT_EQ(got, c.published) << c.name;
                EXPECT_EQ(fw.live_pool(), 0u) << c.name;
        }
}

TEST(run, starts_the_linux_section_in_place_and_returns_the_console_to_text) {
        for (bool with_linux : { true, false }) {
                SCOPED_TRACE(with_linux ? "with .linux" : "without .linux");
                Firmware fw;
                fake::ImageLoader loader(fw);
                fake::ConsoleControl cc(fw, EfiConsoleControlScreenGraphics);
                fake::PeOptions flat;
                flat.flat = true;
                std::vector<uint8_t> kernel = fake::pe_build({ { ".text", std::vector<uint8_t>(32, 0xC3) } }, flat);
                std::vector<fake::PeSection> sections = { { ".osrel", { 'I', 'D', '=', 'x' } } };
                if (with_linux)
                        sections.push_back({ ".linux", kernel });
                // The second section, .linux, lands at offset 0x2000 of the mapped image, which is
                // where the load further down has to point.
                std::vector<uint8_t> mapped = fake::pe_map(fake::pe_build(sections));
                EFI_LOADED_IMAGE_PROTOCOL li{};
                li.ImageBase = mapped.data();
                li.ImageSize = mapped.size();
                // The protocol is installed by address, and li in turn points into mapped, so both
                // have to stay in place until run_entry has returned.
                fw.install(fw.image_handle, &li);

                auto status = fw.run_entry();
                ASSERT_TRUE(status);
                if (!with_linux) {
                        EXPECT_EQ(*status, EFI_NOT_FOUND);
                        EXPECT_NE(fw.console().find("@find_sections: Image lacks .linux section."), std::string::npos);
                        EXPECT_TRUE(loader.loads.empty());
                        EXPECT_TRUE(cc.switches.empty()); /* only a returning kernel sends the console back */
                        continue;
                }
                EXPECT_EQ(*status, EFI_SUCCESS);
                ASSERT_EQ(loader.loads.size(), 1u);
                /* In place: the section's bytes in our own loaded image, its size in memory. */
                EXPECT_EQ(loader.loads[0].buffer, mapped.data() + 0x2000);
                EXPECT_EQ(loader.loads[0].size, kernel.size());
                EXPECT_EQ(std::memcmp(loader.loads[0].buffer, kernel.data(), kernel.size()), 0);
                // A started kernel is not expected to come back, so its return is reported as an
                // error even when the status it gives is success.
                EXPECT_TRUE(std::regex_search(fw.console(),
                                              std::regex("src/boot/linux:[0-9]+@linux_exec: Error starting kernel image: Success")))
                        << fw.console();
                EXPECT_EQ(cc.mode, EfiConsoleControlScreenText);
                EXPECT_EQ(fw.live_pool(), 0u);
                EXPECT_EQ(fw.live_pages(), 0u);
                EXPECT_EQ(loader.live_images(), 0u);
        }
}
/* ---- add-ons ---- */

namespace {

using SectionList = std::vector<std::pair<std::string, std::string>>;

std::vector<uint8_t> addon_image(const SectionList &sections, fake::PeOptions options = {}) {
        std::vector<fake::PeSection> v;
        // The data is copied by length, so a value with a NUL in it, such as a terminated kernel
        // release, keeps that NUL in the section.
        for (auto &[name, data] : sections)
                v.push_back({ name, std::vector<uint8_t>(data.begin(), data.end()), {}, {} });
        return fake::pe_build(v, options);
}

std::string regex_escape(const std::string &s) {
        // The characters that have a meaning in a regular expression. Messages hold dots in file
        // names and backslashes in paths, and these have to match literally.
        static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
        // In the replacement $& stands for the matched character, so each one gets a backslash in
        // front of it: "a.efi" becomes "a\.efi".
        return std::regex_replace(s, special, R"(\$&)");
}

/* One error line of the stub module from `function`. */
std::string stub_line(const std::string &function, const std::string &message) {
        // The line number in the message is left open, so an edit elsewhere in the stub does not
        // break the tests. Each result ends with the line break, so several of them can be joined
        // with + to describe a longer console.
        return "src/boot/stub:[0-9]+@" + function + ": " + regex_escape(message) + "\r\n";
}

// An add-on record by value, so that tests can compare whole lists with ==. The addon_blob itself
// holds pointers, which would compare by address.
struct Blob {
        std::u16string filename;
        std::string data;
        bool operator==(const Blob &) const = default;
};

std::vector<Blob> blobs(const addon_blob *a, size_t n) {
        std::vector<Blob> v;
        for (size_t i = 0; i < n; i++)
                v.push_back({ a[i].filename, std::string((const char *) a[i].data, a[i].data_size) });
        return v;
}

/* The stub loaded from \EFI\Linux\x.efi on a volume of a device with a device path, and the four
 * add-on results as `run` keeps them. */
struct AddonWorld {
        // fw comes first because files and loader are built from it. Members are destroyed in
        // reverse order, so it also outlives them.
        Firmware fw;
        fake::Files files{ fw };
        fake::ImageLoader loader{ fw };
        EFI_HANDLE device;
        fake::Volume *volume;
        // The path ends in an end node of four bytes. Tests that need the path of a file cut that
        // node off and put a file node in its place.
        std::vector<uint8_t> device_path = fake::dp_join({ fake::dp_node(HARDWARE_DEVICE_PATH, 1, { 0, 3 }) });
        // loaded_image.FilePath points into this vector, so a test that assigns another path has
        // to set the pointer again.
        std::vector<uint8_t> image_path = fake::dp_join({ fake::device_path_file(u"\\EFI\\Linux\\x.efi") });
        EFI_LOADED_IMAGE_PROTOCOL loaded_image{};

        char16_t *cmdline = nullptr;
        // Each list belongs with its count. Loading a second directory adds to what is there, and
        // release needs the count to free the records.
        addon_blob *dt = nullptr, *initrd = nullptr, *ucode = nullptr;
        size_t n_dt = 0, n_initrd = 0, n_ucode = 0;

        AddonWorld() {
                device = files.add_device_path(nullptr, device_path);
                volume = &files.add_volume(device);
                loaded_image.DeviceHandle = device;
                loaded_image.FilePath = (EFI_DEVICE_PATH_PROTOCOL *) image_path.data();
        }
        // This runs before the members are destroyed, so the pool is still there to take the
        // results back when a failed assertion ends a test early.
        ~AddonWorld() { release(); }

        void add(const std::u16string &path, std::vector<uint8_t> bytes) {
                files.add_file(*volume, path, std::move(bytes));
        }
        // By default the global directory is searched, on behalf of an image that has no kernel
        // release to compare with.
        EFI_STATUS load(const char16_t *dir = u"\\loader\\addons", const char *uname = nullptr) {
                return load_addons(fw.image_handle, &loaded_image, dir, uname, &cmdline, &dt, &n_dt, &initrd,
                                   &n_initrd, &ucode, &n_ucode);
        }
        void load_all(const char *uname = nullptr) {
                load_all_addons(fw.image_handle, &loaded_image, uname, &cmdline, &dt, &n_dt, &initrd, &n_initrd,
                                &ucode, &n_ucode);
        }
        // "(null)" keeps a missing line apart from an empty one in the comparisons.
        std::u16string cmdline_text() const { return cmdline ? cmdline : u"(null)"; }
        // Pointers and counts are reset after the frees. The destructor calls this again after
        // expect_clean, and that second call must find nothing left to free.
        void release() {
                if (cmdline)
                        BS->FreePool(cmdline);
                cmdline = nullptr;
                named_addon_free_many(dt, n_dt);
                named_addon_free_many(initrd, n_initrd);
                named_addon_free_many(ucode, n_ucode);
                dt = initrd = ucode = nullptr;
                n_dt = n_initrd = n_ucode = 0;
        }
        /* Everything released: pool, open files and add-on images. */
        void expect_clean() {
                // The results are released first, so whatever is still live after that was lost on
                // the way and not merely held by this object.
                release();
                EXPECT_EQ(fw.live_pool(), 0u);
                EXPECT_EQ(files.open_handles(), 0u);
                EXPECT_EQ(loader.live_images(), 0u);
                EXPECT_TRUE(fw.errors.empty());
        }
};

} // namespace

TEST(load_addons_from_dir, takes_plain_addon_files_in_code_unit_order) {
        AddonWorld w;
        // 1 + 244 + 10 = 255 units is the longest name that is taken. long256 has one unit more in
        // front and is passed over.
        std::u16string long255 = u"n" + std::u16string(255 - 1 - 10, u'x') + u".addon.efi";
        std::u16string long256 = u"m" + long255;
        // Of these only A.ADDON.EFI and b.addon.efi are taken: a leading dot, a unit outside ASCII
        // and a different suffix each rule a name out, while the case of the suffix does not
        // matter. The contents are not looked at in this step, so one byte will do.
        for (auto name : { u"b.addon.efi", u"A.ADDON.EFI", u".hidden.addon.efi", u"caf\u00e9.addon.efi", u"readme.txt" })
                w.add(std::u16string(u"\\loader\\addons\\") + name, { 1 });
        w.add(u"\\loader\\addons\\" + long255, { 1 });
        w.add(u"\\loader\\addons\\" + long256, { 1 });
        w.files.add_directory(*w.volume, u"\\loader\\addons\\sub.addon.efi");
        // This entry and the directory before it have fitting names and must be missing from the
        // result all the same.
        w.files.add_file(*w.volume, u"\\loader\\addons\\z.addon.efi", { 1 }).entry_fills_block = true;

        EFI_FILE_PROTOCOL *root = nullptr;
        ASSERT_EQ(open_volume(w.device, &root), EFI_SUCCESS);
        char16_t **items = nullptr;
        size_t n_items = 0;
        EXPECT_EQ(load_addons_from_dir(root, u"\\loader\\addons", &items, &n_items), EFI_SUCCESS);
        // The test opened the volume and closes it; load_addons_from_dir leaves the root handle to
        // its caller.
        root->Close(root);

        ASSERT_EQ(n_items, 3u);
        // The order follows the unit values: A is 0x41, b is 0x62 and the n of the long name is
        // 0x6E.
        EXPECT_EQ(std::u16string(items[0]), u"A.ADDON.EFI");
        EXPECT_EQ(std::u16string(items[1]), u"b.addon.efi");
        EXPECT_EQ(std::u16string(items[2]), long255);
        // The null behind the last name is not counted in n_items. string_array_free needs it,
        // because it is given no count and stops there.
        EXPECT_EQ(items[3], nullptr);
        EXPECT_EQ(w.fw.console(), "");
        string_array_free(items);
        w.expect_clean();
}

TEST(load_addons_from_dir, list_grows_past_sixteen_names) {
        AddonWorld w;
        // The files are added from 139 down to 100, so the ascending result below does not simply
        // repeat the order of creation. All the numbers have three digits, which makes text order
        // the same as number order.
        for (int i = 39; i >= 0; i--)
                w.add(u"\\loader\\addons\\" + fake::to_u16(std::to_string(100 + i)) + u".addon.efi", { 1 });

        EFI_FILE_PROTOCOL *root = nullptr;
        ASSERT_EQ(open_volume(w.device, &root), EFI_SUCCESS);
        char16_t **items = nullptr;
        size_t n_items = 0;
        EXPECT_EQ(load_addons_from_dir(root, u"\\loader\\addons", &items, &n_items), EFI_SUCCESS);
        root->Close(root);

        ASSERT_EQ(n_items, 40u);
        for (size_t i = 0; i < n_items; i++)
                EXPECT_EQ(std::u16string(items[i]), fake::to_u16(std::to_string(100 + i)) + u".addon.efi");
        EXPECT_EQ(items[40], nullptr);
        string_array_free(items);
        w.expect_clean();
}

TEST(load_addons, directory_failures_abandon_that_directory) {
        struct Case {
                const char *name;
                std::function<void(AddonWorld &)> setup;
                // A missing device, file system, directory or match is an ordinary case and gives
                // success without a message. A failure of something that does exist gives up the
                // directory and returns its status, with one message.
                EFI_STATUS status;
                std::string console; /* a regular expression */
        } cases[] = {
                { "no device handle", [](AddonWorld &w) { w.loaded_image.DeviceHandle = nullptr; }, EFI_SUCCESS, "" },
                { "no file system on the device",
                  [](AddonWorld &w) { w.loaded_image.DeviceHandle = w.files.add_device_path(nullptr, w.device_path); },
                  EFI_SUCCESS, "" },
                { "no directory", [](AddonWorld &w) { w.add(u"\\loader\\other", { 1 }); }, EFI_SUCCESS, "" },
                { "no matching file", [](AddonWorld &w) { w.add(u"\\loader\\addons\\x.efi", { 1 }); }, EFI_SUCCESS,
                  "" },
                { "volume fails",
                  [](AddonWorld &w) { w.fw.fail_next(Call::OpenVolume, EFI_DEVICE_ERROR); }, EFI_DEVICE_ERROR,
                  stub_line("load_addons", "Unable to open root directory: Device error") },
                { "directory is a file", [](AddonWorld &w) { w.add(u"\\loader\\addons", { 1 }); }, EFI_LOAD_ERROR,
                  stub_line("load_addons_from_dir", "Failed to open addons directory '\\loader\\addons': Load error") },
                { "directory read fails",
                  [](AddonWorld &w) {
                          // The file gives the directory something to list. The injected failure
                          // hits the first read, which is that of the directory itself.
                          w.add(u"\\loader\\addons\\a.addon.efi", { 1 });
                          w.fw.fail_next(Call::FileRead, EFI_VOLUME_CORRUPTED);
                  },
                  EFI_VOLUME_CORRUPTED,
                  stub_line("load_addons_from_dir", "Failed to read addons directory of loaded image: Volume corrupt") },
                { "device without a device path",
                  [](AddonWorld &w) {
                          // A volume added without a handle has a file system but no device path.
                          // The listing therefore works, and the failure comes only when the path
                          // of the add-on has to be built for loading it.
                          fake::Volume &v = w.files.add_volume();
                          w.loaded_image.DeviceHandle = v.handle;
                          w.files.add_file(v, u"\\loader\\addons\\a.addon.efi", addon_image({ { ".cmdline", "x" } }));
                  },
                  EFI_UNSUPPORTED,
                  stub_line("load_addons", "Error making device path for \\loader\\addons\\a.addon.efi: Unsupported") },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                AddonWorld w;
                c.setup(w);
                EXPECT_EQ(w.load(), c.status);
                // regex_match has to cover the whole console, so an empty expression demands that
                // nothing was printed.
                EXPECT_TRUE(std::regex_match(w.fw.console(), std::regex(c.console))) << w.fw.console();
                EXPECT_EQ(w.cmdline, nullptr);
                EXPECT_EQ(w.n_dt + w.n_initrd + w.n_ucode, 0u);
                w.expect_clean();
        }
}

TEST(load_addons, sections_are_copied_in_name_order_and_the_images_unloaded) {
        AddonWorld w;
        // b is added before a, yet the results below come in name order.
        w.add(u"\\loader\\addons\\b.addon.efi", addon_image({ { ".cmdline", "  debug  " }, { ".dtb", "DTB-b" } }));
        w.add(u"\\loader\\addons\\a.addon.efi",
              addon_image({ { ".cmdline", "quiet" }, { ".initrd", "INITRD-a" }, { ".ucode", "UCODE-a" } }));
        /* No .dtbauto fits this machine, so the plain .dtb is taken. */
        w.add(u"\\loader\\addons\\c.addon.efi", addon_image({ { ".dtbauto", "AUTO-c" }, { ".dtb", "DTB-c" } }));

        EXPECT_EQ(w.load(), EFI_SUCCESS);
        EXPECT_EQ(w.fw.console(), "");
        // The parts are trimmed and joined in name order. c has no .cmdline and adds nothing, not
        // even a blank.
        EXPECT_EQ(w.cmdline_text(), u"quiet debug");
        EXPECT_EQ(blobs(w.dt, w.n_dt), (std::vector<Blob>{ { u"b.addon.efi", "DTB-b" }, { u"c.addon.efi", "DTB-c" } }));
        EXPECT_EQ(blobs(w.initrd, w.n_initrd), (std::vector<Blob>{ { u"a.addon.efi", "INITRD-a" } }));
        EXPECT_EQ(blobs(w.ucode, w.n_ucode), (std::vector<Blob>{ { u"a.addon.efi", "UCODE-a" } }));

        ASSERT_EQ(w.loader.loads.size(), 3u);
        const char16_t *order[] = { u"a", u"b", u"c" };
        for (size_t i = 0; i < 3; i++) {
                const fake::LoadCall &l = w.loader.loads[i];
                EXPECT_EQ(l.boot_policy, FALSE);
                EXPECT_EQ(l.parent, w.fw.image_handle);
                // No buffer is passed: the firmware reads each file itself, through the device
                // path that is checked below.
                EXPECT_EQ(l.buffer, nullptr);
                EXPECT_EQ(l.size, 0u);
                auto file = fake::device_path_file(u"\\loader\\addons\\" + std::u16string(order[i]) + u".addon.efi");
                // The path of the device without its end node of four bytes, then the file node,
                // then a new end node.
                std::vector<uint8_t> want(w.device_path.begin(), w.device_path.end() - 4);
                want.insert(want.end(), file.begin(), file.end());
                auto end = fake::device_path_end();
                want.insert(want.end(), end.begin(), end.end());
                EXPECT_EQ(w.loader.images[i]->file_path, want);
                // The images are loaded for their sections only. They are never started, and they
                // are gone by the time load returns, so the blobs compared above must be copies
                // and not pointers into the images.
                EXPECT_TRUE(w.loader.images[i]->unloaded);
                EXPECT_EQ(w.loader.images[i]->starts, 0u);
        }
        w.expect_clean();
}

TEST(load_addons, command_lines_join_with_one_blank) {
        struct Case {
                const char *name;
                std::optional<std::u16string> before;
                std::vector<std::string> addons;
                // An add-on whose text is blank still adds the separator, so "a" becomes "a "
                // here, whereas append_addon_cmdline appends nothing for blank text. An empty line
                // in front counts as no line, so "x" gets no leading blank.
                std::u16string after;
        } cases[] = {
                { "two add-ons", {}, { "quiet", "  debug  " }, u"quiet debug" },
                { "first one alone", {}, { "quiet" }, u"quiet" },
                { "empty text after a line", u"a", { " \t " }, u"a " },
                { "empty line before", u"", { "x" }, u"x" },
                { "line before", u"a b", { "c" }, u"a b c" },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                AddonWorld w;
                if (c.before)
                        w.cmdline = xdup_str16(c.before->c_str());
                // The index serves as the file name, so name order is the order of the vector.
                // With ten or more entries this would no longer hold, as "10" sorts before "2".
                for (size_t i = 0; i < c.addons.size(); i++)
                        w.add(u"\\loader\\addons\\" + fake::to_u16(std::to_string(i)) + u".addon.efi",
                              addon_image({ { ".cmdline", c.addons[i] } }));
                EXPECT_EQ(w.load(), EFI_SUCCESS);
                EXPECT_EQ(w.cmdline_text(), c.after);
                w.expect_clean();
        }
}

TEST(load_addons, null_outputs_take_nothing) {
        AddonWorld w;
        w.add(u"\\loader\\addons\\a.addon.efi", addon_image({ { ".cmdline", "quiet" },
                                                                { ".dtb", "D" },
                                                                { ".initrd", "I" },
                                                                { ".ucode", "U" } }));
        // A null output says that the caller does not want this kind of piece. Its section is
        // passed over without a message, and the kind that was asked for is still taken.
        EXPECT_EQ(load_addons(w.fw.image_handle, &w.loaded_image, u"\\loader\\addons", nullptr, nullptr, &w.dt, &w.n_dt,
                              nullptr, nullptr, nullptr, nullptr),
                  EFI_SUCCESS);
        EXPECT_EQ(blobs(w.dt, w.n_dt), (std::vector<Blob>{ { u"a.addon.efi", "D" } }));
        EXPECT_EQ(w.fw.console(), "");
        w.expect_clean();
}

TEST(load_addons, unusable_addons_are_skipped_with_a_message) {
        fake::PeOptions i386;
        // Marks the file as built for a different machine, which makes the search for its sections
        // fail with a load error instead of not found.
        i386.machine = 0x14C;
        struct Case {
                const char *name;
                std::vector<uint8_t> image;
                // The release of the booted image, or null if it has none, in which case an
                // add-on's .uname is not held against it. The section's own bytes are what is
                // compared: "6.16" without a NUL fits "6.16.3", but "6.16" with its NUL does not,
                // as the NUL meets a dot. "6.16.3" does not fit "6.16" for the same reason the
                // other way round.
                const char *uname;
                std::string message; /* empty: accepted */
        } cases[] = {
                { "other machine", addon_image({ { ".cmdline", "x" } }, i386), nullptr,
                  "Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in a.addon.efi, "
                  "ignoring: Load error" },
                { "no section of interest", addon_image({ { ".osrel", "ID=x" }, { ".uname", "6.16.3" } }), nullptr,
                  "Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in a.addon.efi, "
                  "ignoring: Not found" },
                { "only a .dtbauto that does not fit", addon_image({ { ".dtbauto", "AUTO" } }), nullptr,
                  "Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in a.addon.efi, "
                  "ignoring: Not found" },
                { "a whole UKI", addon_image({ { ".linux", "K" }, { ".cmdline", "x" } }), nullptr,
                  "a.addon.efi is a UKI, not an addon, ignoring." },
                { "other kernel", addon_image({ { ".cmdline", "x" }, { ".uname", "6.16.4" } }), "6.16.3",
                  ".uname mismatch between a.addon.efi and UKI, ignoring" },
                { "longer kernel release", addon_image({ { ".cmdline", "x" }, { ".uname", "6.16.3" } }), "6.16",
                  ".uname mismatch between a.addon.efi and UKI, ignoring" },
                { "NUL-terminated release that is a prefix",
                  addon_image({ { ".cmdline", "x" }, { ".uname", std::string("6.16\0", 5) } }), "6.16.3",
                  ".uname mismatch between a.addon.efi and UKI, ignoring" },
                { "same release", addon_image({ { ".cmdline", "x" }, { ".uname", "6.16.3" } }), "6.16.3", "" },
                { "same release with its NUL", addon_image({ { ".cmdline", "x" }, { ".uname", std::string("6.16.3\0", 7) } }),
                  "6.16.3", "" },
                { "release prefix without NUL", addon_image({ { ".cmdline", "x" }, { ".uname", "6.16" } }), "6.16.3", "" },
                { "image without .uname", addon_image({ { ".cmdline", "x" }, { ".uname", "5.0" } }), nullptr, "" },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                AddonWorld w;
                w.add(u"\\loader\\addons\\a.addon.efi", c.image);
                // The second add-on can be used in each row, so its text shows that the loop goes
                // on after one that was skipped.
                w.add(u"\\loader\\addons\\b.addon.efi", addon_image({ { ".cmdline", "ok" } }));
                // Skipping an add-on is not a failure of the directory, so the status is success
                // in each row.
                EXPECT_EQ(w.load(u"\\loader\\addons", c.uname), EFI_SUCCESS);
                if (c.message.empty()) {
                        EXPECT_EQ(w.fw.console(), "");
                        EXPECT_EQ(w.cmdline_text(), u"x ok");
                } else {
                        EXPECT_TRUE(std::regex_match(w.fw.console(), std::regex(stub_line("load_addons", c.message))))
                                << w.fw.console();
                        EXPECT_EQ(w.cmdline_text(), u"ok");
                }
                EXPECT_EQ(w.n_dt, 0u);
                w.expect_clean();
        }
}

TEST(load_addons, failed_load_skips_only_that_addon) {
        struct Case {
                const char *name;
                EFI_STATUS status;
                const char *rendered;
                // With access denied there is no handle for a, so b's is the only one. With the
                // security violation a's handle exists as well and has to be unloaded, although
                // LoadImage reported an error.
                size_t images; /* handles the firmware created */
        } cases[] = {
                { "LoadImage fails", EFI_ACCESS_DENIED, "Access denied", 1 },
                /* The firmware refuses to start the image but leaves a handle behind. */
                { "refused with a handle left behind", EFI_SECURITY_VIOLATION, "Security violation", 2 },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                AddonWorld w;
                fake::Security sec(w.fw);
                w.add(u"\\loader\\addons\\a.addon.efi", addon_image({ { ".cmdline", "one" }, { ".initrd", "I-a" } }));
                w.add(u"\\loader\\addons\\b.addon.efi", addon_image({ { ".cmdline", "two" } }));
                if (c.status == EFI_SECURITY_VIOLATION) {
                        // The verdict applies to a only: on_load runs for the handle that a leaves
                        // behind and turns the verdict to success before b is checked.
                        sec.file_status = c.status;
                        w.loader.on_load = [&](fake::LoadedImage &) { sec.file_status = EFI_SUCCESS; };
                } else
                        w.fw.fail_next(Call::LoadImage, c.status);

                EXPECT_EQ(w.load(), EFI_SUCCESS);
                EXPECT_TRUE(std::regex_match(
                        w.fw.console(),
                        std::regex(stub_line("load_addons", std::string("Failed to read 'a.addon.efi' from "
                                                                        "'\\loader\\addons\\a.addon.efi', ignoring: ") +
                                                                    c.rendered))))
                        << w.fw.console();
                EXPECT_EQ(w.cmdline_text(), u"two");
                // The .initrd of a is lost together with its command line; an add-on that did not
                // load gives none of its pieces.
                EXPECT_EQ(w.n_initrd, 0u);
                EXPECT_EQ(w.loader.images.size(), c.images);
                w.expect_clean(); /* also the image that came back with the refusal */
        }
}

TEST(load_all_addons, global_then_image_directory_and_an_abandoned_directory_keeps_its_pieces) {
        AddonWorld w;
        w.add(u"\\loader\\addons\\a.addon.efi", addon_image({ { ".cmdline", "first" }, { ".initrd", "I-a" } }));
        w.add(u"\\loader\\addons\\b.addon.efi", addon_image({ { ".cmdline", "second" } }));
        w.add(u"\\loader\\addons\\c.addon.efi", addon_image({ { ".cmdline", "third" } }));
        w.add(u"\\EFI\\Linux\\x.efi.extra.d\\d.addon.efi", addon_image({ { ".cmdline", "own" }, { ".initrd", "I-d" } }));
        /* The second add-on comes without its loaded-image protocol. */
        unsigned n = 0;
        // The counter picks the second load, which is b, and removes its protocol as soon as the
        // image exists. Unlike a failed load, which skips one add-on, this ends the whole
        // directory.
        w.loader.on_load = [&](fake::LoadedImage &img) {
                if (n++ == 1)
                        w.fw.uninstall(img.handle, *guid_of<EFI_LOADED_IMAGE_PROTOCOL>());
        };

        w.load_all();
        EXPECT_TRUE(std::regex_match(
                w.fw.console(), std::regex(stub_line("load_addons", "Failed to find protocol in b.addon.efi: Unsupported") +
                                           stub_line("load_all_addons", "Error loading global addons, ignoring: Unsupported"))))
                << w.fw.console();
        // What a had given stays, although its directory was abandoned after it, and the image's
        // own directory is still searched.
        EXPECT_EQ(w.cmdline_text(), u"first own");
        EXPECT_EQ(blobs(w.initrd, w.n_initrd), (std::vector<Blob>{ { u"a.addon.efi", "I-a" }, { u"d.addon.efi", "I-d" } }));
        EXPECT_EQ(w.loader.loads.size(), 3u); /* c was never tried */
        w.expect_clean();
}

TEST(load_all_addons, image_directory_follows_the_image_path) {
        struct Case {
                const char *name;
                // The directory is named after the image file with ".extra.d" added, and a boot
                // counter such as "+3-1" is taken out first, so x+3-1.efi still leads to
                // x.efi.extra.d. A path with a disk node in front of the file yields no directory,
                // and the image's own add-ons are then left out without a message.
                std::vector<uint8_t> file_path;
                std::u16string expected;
        } cases[] = {
                { "boot counter dropped", fake::dp_join({ fake::device_path_file(u"\\EFI\\Linux\\x+3-1.efi") }), u"own" },
                { "not a plain file path",
                  fake::dp_join({ fake::dp_node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, std::vector<uint8_t>(38, 0)),
                                  fake::device_path_file(u"\\EFI\\Linux\\x.efi") }),
                  u"(null)" },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                AddonWorld w;
                w.image_path = c.file_path;
                // The assignment may have replaced the vector's buffer, so the pointer is set
                // again; the one from the constructor could lead to freed memory.
                w.loaded_image.FilePath = (EFI_DEVICE_PATH_PROTOCOL *) w.image_path.data();
                w.add(u"\\EFI\\Linux\\x.efi.extra.d\\d.addon.efi", addon_image({ { ".cmdline", "own" } }));
                w.load_all();
                EXPECT_EQ(w.fw.console(), "");
                EXPECT_EQ(w.cmdline_text(), c.expected);
                w.expect_clean();
        }
}

TEST(load_addons, override_is_installed_only_under_secure_boot_with_shim) {
        struct Case {
                const char *name;
                bool secure_boot, shim;
        } cases[] = {
                { "secure boot with shim", true, true },
                { "secure boot off", false, true },
                { "no shim", true, false },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                AddonWorld w;
                fake::Security sec(w.fw);
                std::optional<fake::ShimLock> shim;
                if (c.shim)
                        shim.emplace(w.fw);
                set_secure_boot(w.fw, c.secure_boot);
                w.add(u"\\loader\\addons\\a.addon.efi", addon_image({ { ".cmdline", "A" } }));
                w.add(u"\\loader\\addons\\b.addon.efi", addon_image({ { ".cmdline", "B" } }));
                std::vector<bool> replaced;
                // This runs while an image is being loaded, which is when the override has to be
                // in place. It records true only if both hooks differ from the firmware's own.
                w.loader.on_load = [&](fake::LoadedImage &) {
                        replaced.push_back(sec.security.FileAuthenticationState != sec.firmware_hook &&
                                           sec.security2.FileAuthentication != sec.firmware_hook2);
                };

                EXPECT_EQ(w.load(), EFI_SUCCESS);
                bool override = c.secure_boot && c.shim;
                EXPECT_EQ(replaced, std::vector<bool>(2, override));
                // Both hooks are back once the add-ons are loaded, so the images loaded later are
                // again judged by the firmware's own checks.
                EXPECT_EQ(sec.security.FileAuthenticationState, sec.firmware_hook);
                EXPECT_EQ(sec.security2.FileAuthentication, sec.firmware_hook2);
                if (shim) {
                        // shim is asked once for each add-on, and only through the override. When
                        // that is not installed, a shim that is present is not consulted at all.
                        EXPECT_EQ(shim->calls.size(), override ? 2u : 0u);
                }
                /* shim refused both, so the firmware's Security2 hook decided and admitted them. */
                EXPECT_EQ(sec.file_calls.size(), 2u);
                // The firmware offers both protocols here, and it was asked about the two files
                // through Security2 alone.
                EXPECT_TRUE(sec.state_calls.empty());
                EXPECT_EQ(w.cmdline_text(), u"A B");
                w.expect_clean();
        }
}

TEST(load_addons, shim_admits_what_the_firmware_refuses) {
        struct Case {
                const char *name;
                // Which of the two security protocols the firmware offers. The first one passes
                // the validator just a path, the second one the bytes that were read.
                bool security, security2;
                unsigned volume_opens; /* asked by path, the validator reads the file itself */
        } cases[] = {
                { "asked by path", true, false, 3 },
                { "asked with the bytes", false, true, 1 },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                AddonWorld w;
                fake::Security sec(w.fw, c.security, c.security2);
                // The firmware refuses both files by either protocol, so an add-on can get in only
                // on shim's word.
                sec.state_status = sec.file_status = EFI_ACCESS_DENIED;
                fake::ShimLock shim(w.fw);
                set_secure_boot(w.fw, true);
                auto a = addon_image({ { ".cmdline", "signed" } }), b = addon_image({ { ".cmdline", "unsigned" } });
                // shim knows the bytes of a and nothing else. b is refused by shim first and then
                // by the firmware.
                shim.signed_images = { a };
                w.add(u"\\loader\\addons\\a.addon.efi", a);
                w.add(u"\\loader\\addons\\b.addon.efi", b);

                EXPECT_EQ(w.load(), EFI_SUCCESS);
                EXPECT_EQ(w.cmdline_text(), u"signed");
                EXPECT_TRUE(std::regex_match(
                        w.fw.console(),
                        std::regex(stub_line("load_addons", "Failed to read 'b.addon.efi' from "
                                                            "'\\loader\\addons\\b.addon.efi', ignoring: Access denied"))))
                        << w.fw.console();
                ASSERT_EQ(shim.calls.size(), 2u);
                EXPECT_EQ(shim.calls[0].bytes, a);
                EXPECT_EQ(shim.calls[1].bytes, b);
                EXPECT_EQ(sec.state_calls.size() + sec.file_calls.size(), 1u); /* only b reached the firmware */
                // One open is for listing the directory. When asked by path, the validator opens
                // the volume again for each of the two add-ons, which makes 3.
                EXPECT_EQ(w.fw.calls(Call::OpenVolume), c.volume_opens);
                EXPECT_EQ(sec.security.FileAuthenticationState, sec.firmware_hook);
                EXPECT_EQ(sec.security2.FileAuthentication, sec.firmware_hook2);
                w.expect_clean();
        }
}

TEST(shim_lock_validator, verifies_the_given_bytes_or_reads_the_file) {
        AddonWorld w;
        fake::ShimLock shim(w.fw);
        std::vector<uint8_t> good = { 'M', 'Z', 1, 2, 3 }, bad = { 'M', 'Z', 9 };
        shim.signed_images = { good };
        w.add(u"\\loader\\addons\\good.addon.efi", good);
        w.add(u"\\loader\\addons\\bad.addon.efi", bad);
        // Builds the full device path of a file on this volume: the device's path without its end
        // node, the file node and a new end node. The caller has to keep the vector, because dp
        // below only lends a pointer into it.
        auto path_of = [&](const std::u16string &file) {
                std::vector<uint8_t> p(w.device_path.begin(), w.device_path.end() - 4);
                auto node = fake::device_path_file(file);
                p.insert(p.end(), node.begin(), node.end());
                auto end = fake::device_path_end();
                p.insert(p.end(), end.begin(), end.end());
                return p;
        };
        auto good_path = path_of(u"\\loader\\addons\\good.addon.efi"), bad_path = path_of(u"\\loader\\addons\\bad.addon.efi");
        auto missing_path = path_of(u"\\loader\\addons\\none.addon.efi");
        // A well-formed path to a device that does not exist here. The file name is a good one, so
        // the refusal has to come from the device part of the path.
        auto elsewhere = fake::dp_join({ fake::dp_node(HARDWARE_DEVICE_PATH, 1, { 7, 7 }),
                                         fake::device_path_file(u"\\loader\\addons\\good.addon.efi") });
        auto dp = [](std::vector<uint8_t> &p) { return (const EFI_DEVICE_PATH_PROTOCOL *) p.data(); };

        /* With bytes: those exact bytes, whatever the path says, and no file access. */
        EXPECT_TRUE(shim_lock_validator(nullptr, dp(bad_path), good.data(), good.size()));
        EXPECT_FALSE(shim_lock_validator(nullptr, nullptr, bad.data(), bad.size()));
        ASSERT_EQ(shim.calls.size(), 2u);
        // The address is compared, not just the contents, which shows that the given bytes were
        // verified where they are and not in a copy.
        EXPECT_EQ(shim.calls[0].buffer, good.data());
        EXPECT_EQ(shim.calls[0].size, good.size());
        EXPECT_EQ(w.fw.calls(Call::OpenVolume), 0u);

        /* By path: the file is read, verified and released. */
        EXPECT_TRUE(shim_lock_validator(nullptr, dp(good_path), nullptr, 0));
        EXPECT_FALSE(shim_lock_validator(nullptr, dp(bad_path), nullptr, 0));
        ASSERT_EQ(shim.calls.size(), 4u);
        EXPECT_EQ(shim.calls[2].bytes, good);
        EXPECT_EQ(shim.calls[3].bytes, bad);

        /* Nothing to verify: refused without asking shim. */
        EXPECT_FALSE(shim_lock_validator(nullptr, nullptr, nullptr, 0));
        EXPECT_FALSE(shim_lock_validator(nullptr, dp(missing_path), nullptr, 0));
        EXPECT_FALSE(shim_lock_validator(nullptr, dp(elsewhere), nullptr, 0));
        /* A size that Verify's 32 bits cannot carry would vouch for less than is loaded. */
        EXPECT_FALSE(shim_lock_validator(nullptr, nullptr, good.data(), (size_t) UINT32_MAX + 1 + good.size()));
        // None of the last four calls reached shim. Cut down to 32 bits, the oversized length
        // would be 5, the true size of good, and shim would have accepted it.
        EXPECT_EQ(shim.calls.size(), 4u);

        // shim knows good, so the refusal below comes from the injected status alone.
        w.fw.fail_next(Call::ShimVerify, EFI_ACCESS_DENIED);
        EXPECT_FALSE(shim_lock_validator(nullptr, dp(good_path), nullptr, 0));
        w.expect_clean();
}

TEST(shim_lock_validator, refuses_without_shim) {
        AddonWorld w;
        std::vector<uint8_t> bytes = { 'M', 'Z' };
        w.add(u"\\a.efi", bytes);
        std::vector<uint8_t> p(w.device_path.begin(), w.device_path.end() - 4);
        auto node = fake::device_path_file(u"\\a.efi");
        p.insert(p.end(), node.begin(), node.end());
        auto end = fake::device_path_end();
        p.insert(p.end(), end.begin(), end.end());

        // The same two ways of asking as above, with bytes and by path. Without shim there is
        // nobody to vouch for the file, so the answer is no even though it exists and can be read.
        EXPECT_FALSE(shim_lock_validator(nullptr, nullptr, bytes.data(), bytes.size()));
        EXPECT_FALSE(shim_lock_validator(nullptr, (const EFI_DEVICE_PATH_PROTOCOL *) p.data(), nullptr, 0));
        w.expect_clean();
}

TEST(run, addon_pieces_reach_the_kernel_in_boot_order) {
        Firmware fw;
        fake::Tpm tpm(fw);
        fake::Files files(fw);
        fake::ImageLoader loader(fw);
        auto device_path = fake::dp_join({ fake::dp_node(HARDWARE_DEVICE_PATH, 1, { 0, 3 }) });
        EFI_HANDLE device = files.add_device_path(nullptr, device_path);
        fake::Volume &volume = files.add_volume(device);
        files.add_file(volume, u"\\loader\\addons\\a.addon.efi",
                       addon_image({ { ".cmdline", "from-a" }, { ".initrd", "AAAA" }, { ".ucode", "UC-a" } }));
        // The release differs from the 6.16.3 of the image, so "from-c" must not show up in the
        // kernel's line.
        files.add_file(volume, u"\\loader\\addons\\c.addon.efi",
                       addon_image({ { ".cmdline", "from-c" }, { ".uname", "6.15.0" } }));
        files.add_file(volume, u"\\EFI\\Linux\\x.efi.extra.d\\b.addon.efi",
                       addon_image({ { ".cmdline", "from-b" }, { ".initrd", "BB" } }));

        fake::PeOptions flat;
        flat.flat = true;
        fake::StubImage image(fw, { { ".linux", fake::pe_build({ { ".text", std::vector<uint8_t>(64, 0xC3) } }, flat) },
                                    { ".cmdline", fake::text_bytes("ro") },
                                    { ".uname", fake::text_bytes("6.16.3") } });
        image.loaded.DeviceHandle = device;
        // The image's own add-on directory is derived from this path, so it has to agree with the
        // x.efi.extra.d above.
        image.set_file_path(fake::dp_join({ fake::device_path_file(u"\\EFI\\Linux\\x.efi") }));

        std::u16string kernel_line;
        std::optional<std::vector<uint8_t>> served;
        loader.on_start = [&](fake::LoadedImage &img) {
                kernel_line = (const char16_t *) img.loaded_image.LoadOptions;
                served = fake::read_initrd_like_a_kernel();
                return EFI_SUCCESS;
        };

        EXPECT_TRUE(fw.run_entry());
        // The embedded line comes first, then the add-on from the global directory, then the one
        // from the image's own directory.
        EXPECT_EQ(kernel_line, u"ro from-a from-b");
        /* Microcode first, then the initrds in the order found, each padded to 4 bytes. */
        EXPECT_EQ(served, fake::text_bytes(std::string("UC-aAAAABB\0\0", 12)));
        // The add-on lines are measured as one joined text. The tags come next: a as microcode,
        // then a and b as initrds, which is why a.addon.efi is listed twice. The embedded "ro"
        // does not go into this register.
        EXPECT_EQ(pcr12_descriptions(tpm),
                  (std::vector<std::u16string>{ u"from-a from-b", u"a.addon.efi", u"a.addon.efi", u"b.addon.efi" }));
        EXPECT_TRUE(std::regex_search(fw.console(),
                                      std::regex(stub_line("load_addons", ".uname mismatch between c.addon.efi and UKI, ignoring"))))
                << fw.console();
        EXPECT_EQ(fw.live_pool(), 0u);
        EXPECT_EQ(fw.live_pages(), 0u);
        EXPECT_EQ(loader.live_images(), 0u);
        EXPECT_EQ(files.open_handles(), 0u);
        EXPECT_TRUE(fw.errors.empty());
}

/* ---- side-car archives ---- */

namespace {

/* The member names of one or more archives laid end to end, trailers included. */
std::vector<std::string> cpio_member_names(const uint8_t *p, size_t n) {
        std::string a((const char *) p, n);
        std::vector<std::string> names;
        // The loop goes on as long as a full header fits, so an empty buffer gives no names, and
        // several archives in a row are read as one sequence.
        for (size_t off = 0; off + 110 <= a.size();) {
                // The header fields are eight hexadecimal digits each, with the file size at
                // offset 54 and the name size at offset 94 of its 110 bytes. Text without any
                // digits makes stoul throw, so a wrong offset does not go unnoticed.
                uint32_t filesize = std::stoul(a.substr(off + 54, 8), nullptr, 16);
                uint32_t namesize = std::stoul(a.substr(off + 94, 8), nullptr, 16);
                // The name size counts the terminating NUL, which is left out of the result.
                names.push_back(a.substr(off + 110, namesize - 1));
                // Header with name, and then the data, are each rounded up to a multiple of 4. For
                // ".extra/credentials/a.cred" with one byte of data, 110 + 26 = 136 is aligned
                // already, and 136 + 1 is rounded up to 140, where the next header starts.
                off = (((off + 110 + namesize + 3) & ~(size_t) 3) + filesize + 3) & ~(size_t) 3;
        }
        return names;
}

} // namespace

TEST(generate_sidecar_initrds, four_archives_and_their_flags) {
        using Names = std::vector<std::string>;
        const std::u16string own = u"\\EFI\\Linux\\x.efi.extra.d\\";
        // Listed in the order of the slots the files end up in: image credentials, global
        // credentials, system extension and configuration extension. y.confext.raw ends in .raw as
        // well, but must not turn up among the system extensions.
        const std::vector<std::u16string> all = { own + u"a.cred", u"\\loader\\credentials\\g.cred", own + u"x.raw",
                                                  own + u"y.confext.raw" };
        struct Case {
                const char *name;
                bool tpm, plain_path;
                std::vector<std::u16string> files;
                // One flag covers both credential archives. An archive with nothing to pack counts
                // as not measured and pulls the flag down, so image credentials alone turn
                // MEASURED_YES into MEASURED_NO.
                int parameters_before;
                std::vector<Names> slots; /* members of slots 2 to 5, trailer left out */
                int parameters, sysext, confext;
        } cases[] = {
                { "everything measured", true, true, all, MEASURED_NO_RESULT,
                  { { ".extra", ".extra/credentials", ".extra/credentials/a.cred" },
                    { ".extra", ".extra/global_credentials", ".extra/global_credentials/g.cred" },
                    { ".extra", ".extra/sysext", ".extra/sysext/x.raw" },
                    { ".extra", ".extra/confext", ".extra/confext/y.confext.raw" } },
                  MEASURED_YES, MEASURED_YES, MEASURED_YES },
                { "no TPM", false, true, all, MEASURED_NO_RESULT,
                  { { ".extra", ".extra/credentials", ".extra/credentials/a.cred" },
                    { ".extra", ".extra/global_credentials", ".extra/global_credentials/g.cred" },
                    { ".extra", ".extra/sysext", ".extra/sysext/x.raw" },
                    { ".extra", ".extra/confext", ".extra/confext/y.confext.raw" } },
                  MEASURED_NO, MEASURED_NO, MEASURED_NO },
                { "nothing anywhere", true, true, {}, MEASURED_NO_RESULT, { {}, {}, {}, {} }, MEASURED_NO, MEASURED_NO,
                  MEASURED_NO },
                { "image credentials only", true, true, { own + u"a.cred" }, MEASURED_YES,
                  { { ".extra", ".extra/credentials", ".extra/credentials/a.cred" }, {}, {}, {} }, MEASURED_NO,
                  MEASURED_NO, MEASURED_NO },
                { "no image directory for a path with a disk node", true, false, all, MEASURED_NO_RESULT,
                  { {}, { ".extra", ".extra/global_credentials", ".extra/global_credentials/g.cred" }, {}, {} },
                  MEASURED_NO, MEASURED_NO, MEASURED_NO },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                Firmware fw;
                std::optional<fake::Tpm> tpm;
                if (c.tpm)
                        tpm.emplace(fw);
                fake::Files files(fw);
                EFI_HANDLE device =
                        files.add_device_path(nullptr, fake::dp_join({ fake::dp_node(HARDWARE_DEVICE_PATH, 1, { 0, 3 }) }));
                fake::Volume &volume = files.add_volume(device);
                for (auto &f : c.files)
                        files.add_file(volume, f, { 'd' });
                std::vector<std::vector<uint8_t>> nodes;
                // With a disk node in front, the path no longer leads to a directory of the
                // image's own. The files are still there, but only the global credentials are
                // found.
                if (!c.plain_path)
                        nodes.push_back(fake::dp_node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, std::vector<uint8_t>(38, 0)));
                nodes.push_back(fake::device_path_file(u"\\EFI\\Linux\\x.efi"));
                std::vector<uint8_t> path = fake::dp_join(nodes);
                EFI_LOADED_IMAGE_PROTOCOL li{};
                li.DeviceHandle = device;
                li.FilePath = (EFI_DEVICE_PATH_PROTOCOL *) path.data();

                iovec initrds[_INITRD_MAX] = {};
                int parameters = c.parameters_before, sysext = MEASURED_NO_RESULT, confext = MEASURED_NO_RESULT;
                generate_sidecar_initrds(&li, initrds, &parameters, &sysext, &confext);

                for (size_t i = 0; i < 4; i++) {
                        // This relies on the four side-car slots being neighbours and in the order
                        // of the table.
                        iovec &slot = initrds[INITRD_CREDENTIAL + i];
                        Names got = cpio_member_names((const uint8_t *) slot.iov_base, slot.iov_len);
                        // A filled slot ends with the trailer member. An empty slot has no names,
                        // and popping from an empty vector is not allowed.
                        if (!got.empty())
                                got.pop_back(); /* the trailer */
                        EXPECT_EQ(got, c.slots[i]) << "slot " << 2 + i;
                }
                // The slots outside 2 to 5 are filled by other steps of the boot and have to stay
                // untouched here.
                for (size_t i : { 0, 1, 6, 7, 8, 9 })
                        EXPECT_FALSE(iovec_is_set(&initrds[i]));
                EXPECT_EQ(parameters, c.parameters);
                EXPECT_EQ(sysext, c.sysext);
                EXPECT_EQ(confext, c.confext);
                // Only the row with all the files, a TPM and a plain path has the full set of
                // events. Three archives go into PCR 12, while the system extensions have PCR 13
                // to themselves.
                if (c.tpm && c.files == all && c.plain_path) {
                        EXPECT_EQ(pcr12_descriptions(*tpm), (std::vector<std::u16string>{ u"Credentials initrd",
                                                                                          u"Global credentials initrd",
                                                                                          u"Configuration extension initrd" }));
                        ASSERT_EQ(tpm->events_for(13).size(), 1u);
                        EXPECT_EQ(tpm->events_for(13)[0]->description(), u"System extension initrd");
                }
                EXPECT_EQ(fw.console(), "");
                initrds_free(initrds);
                EXPECT_EQ(fw.live_pool(), 0u);
                EXPECT_EQ(files.open_handles(), 0u);
        }
}

TEST(run, sidecar_archives_reach_the_kernel_and_name_their_pcrs) {
        Firmware fw;
        fake::Tpm tpm(fw);
        fake::Files files(fw);
        fake::ImageLoader loader(fw);
        EFI_HANDLE device = files.add_device_path(nullptr, fake::dp_join({ fake::dp_node(HARDWARE_DEVICE_PATH, 1, { 0, 3 }) }));
        fake::Volume &volume = files.add_volume(device);
        for (auto f : { u"\\EFI\\Linux\\x.efi.extra.d\\a.cred", u"\\loader\\credentials\\g.cred",
                        u"\\EFI\\Linux\\x.efi.extra.d\\x.raw", u"\\EFI\\Linux\\x.efi.extra.d\\y.confext.raw" })
                files.add_file(volume, f, { 'd', 'a', 't', 'a', '!' });

        fake::PeOptions flat;
        flat.flat = true;
        fake::StubImage image(fw, { { ".linux", fake::pe_build({ { ".text", std::vector<uint8_t>(64, 0xC3) } }, flat) },
                                    { ".osrel", fake::text_bytes("ID=x\n") } });
        image.loaded.DeviceHandle = device;
        image.set_file_path(fake::dp_join({ fake::device_path_file(u"\\EFI\\Linux\\x.efi") }));

        std::vector<std::string> names;
        // SIZE_MAX remains if the kernel never runs, so the comparison with 0 at the end cannot
        // succeed by accident.
        size_t archives_alive = SIZE_MAX;
        loader.on_start = [&](fake::LoadedImage &) {
                auto served = fake::read_initrd_like_a_kernel();
                if (served)
                        names = cpio_member_names(served->data(), served->size());
                /* The combined copy is all the kernel needs: the archives were released before it ran. */
                archives_alive = 0;
                // Searches the live pool blocks for the magic number at the start of a cpio
                // archive. The size is tested first, so a block of fewer than six bytes is not
                // read past its end.
                for (auto &[addr, a] : fw.pool)
                        archives_alive += a.size >= 6 && std::memcmp((const void *) addr, "070701", 6) == 0;
                return EFI_SUCCESS;
        };

        EXPECT_TRUE(fw.run_entry());
        const std::string t = "TRAILER!!!";
        // Five archives in slot order, each closed by its own trailer. The image has no .initrd
        // section, so the side-car archives come first and the os-release archive last.
        EXPECT_EQ(names, (std::vector<std::string>{
                                 ".extra", ".extra/credentials", ".extra/credentials/a.cred", t,
                                 ".extra", ".extra/global_credentials", ".extra/global_credentials/g.cred", t,
                                 ".extra", ".extra/sysext", ".extra/sysext/x.raw", t,
                                 ".extra", ".extra/confext", ".extra/confext/y.confext.raw", t,
                                 ".extra", ".extra/os-release", t }));
        EXPECT_EQ(archives_alive, 0u);
        // The value requires both credential archives to be measured, since either one left out
        // would pull the shared flag down. 12 appears again for the configuration extensions,
        // which use the same register under a flag of their own.
        EXPECT_EQ(loader_str(fw, u"StubPcrKernelParameters"), u"12");
        EXPECT_EQ(loader_str(fw, u"StubPcrInitRDSysExts"), u"13");
        EXPECT_EQ(loader_str(fw, u"StubPcrInitRDConfExts"), u"12");
        EXPECT_EQ(fw.console().find("@pack_cpio"), std::string::npos) << fw.console();
        EXPECT_EQ(fw.live_pool(), 0u);
        EXPECT_EQ(fw.live_pages(), 0u);
        EXPECT_EQ(files.open_handles(), 0u);
        EXPECT_TRUE(fw.errors.empty());
}

/* One boot with every kind of measured input: a custom line, add-on and SMBIOS lines, a devicetree
 * add-on, the four side-car archives, a microcode and an initrd add-on. The add-ons are found in
 * the order a, r, u, but measured in the order of the boot's steps; the PCR variables are
 * published after the last add-on tag, so on CC-only firmware, where tags count as not measured,
 * an add-on tag keeps "StubPcrKernelParameters" from being published. */
TEST(run, events_follow_the_boot_steps_and_the_pcr_variables_come_after_the_addon_tags) {
        struct Event {
                // tag is 0 for events of a type other than 6, as only tagged events carry one.
                uint32_t pcr, type, tag;
                std::u16string description;
                bool operator==(const Event &) const = default;
        };
        using Addons = std::vector<std::pair<std::u16string, SectionList>>;
        // The .dtb text is empty in this list. The loop that writes the files puts a real
        // devicetree blob into a section of that name, whatever the list says.
        const std::pair<std::u16string, SectionList> dtb = { u"a.addon.efi", { { ".cmdline", "from-a" }, { ".dtb", "" } } },
                                                     initrd = { u"r.addon.efi", { { ".initrd", "RD" } } },
                                                     ucode = { u"u.addon.efi", { { ".ucode", "UC" } } };
        struct {
                const char *name;
                bool tpm;
                Addons addons;
                std::vector<Event> events; /* TPM rows only */
                // Whether StubPcrKernelParameters is expected. On CC the command lines and the
                // side-car archives do count as measured, so the row without add-ons still
                // publishes it, and a single tag that cannot be recorded is enough to take it
                // away.
                bool parameters_published;
        } cases[] = {
                { "tpm, every kind of piece", true, { dtb, initrd, ucode },
                  { { 11, 13, 0, u".linux" },
                    { 11, 13, 0, u".linux" },
                    { 12, 13, 0, u"custom" },
                    { 12, 13, 0, u"from-a" },
                    { 12, 13, 0, u"smbios" },
                    { 12, 6, 0x6C46F751, u"a.addon.efi" },
                    { 12, 13, 0, u"Credentials initrd" },
                    { 12, 13, 0, u"Global credentials initrd" },
                    { 13, 13, 0, u"System extension initrd" },
                    { 12, 13, 0, u"Configuration extension initrd" },
                    { 12, 6, 0xDAC08E1A, u"u.addon.efi" },
                    { 12, 6, 0x49DFFE0F, u"r.addon.efi" } },
                  true },
                { "cc only, no add-on", false, {}, {}, true },
                { "cc only, an initrd add-on", false, { initrd }, {}, false },
                { "cc only, a microcode add-on", false, { ucode }, {}, false },
        };
        const auto blob = fake::fdt_blob("acme,a");
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                Firmware fw;
                std::optional<fake::Tpm> tpm;
                std::optional<fake::CcMeasurement> cc;
                // Exactly one of the two measurement protocols is present in each row.
                if (c.tpm)
                        tpm.emplace(fw);
                else
                        cc.emplace(fw);
                fake::Files files(fw);
                fake::ImageLoader loader(fw);
                fake::Smbios smbios(fw);
                smbios.install_v2(fake::smbios_structure(11, { 1 }, { "io.korvane.stub.kernel-cmdline-extra=smbios" }));
                EFI_HANDLE device =
                        files.add_device_path(nullptr, fake::dp_join({ fake::dp_node(HARDWARE_DEVICE_PATH, 1, { 0, 3 }) }));
                fake::Volume &volume = files.add_volume(device);
                for (auto f : { u"\\EFI\\Linux\\x.efi.extra.d\\a.cred", u"\\loader\\credentials\\g.cred",
                                u"\\EFI\\Linux\\x.efi.extra.d\\x.raw", u"\\EFI\\Linux\\x.efi.extra.d\\y.confext.raw" })
                        files.add_file(volume, f, { 'd' });
                for (auto &[file, sections] : c.addons) {
                        std::vector<fake::PeSection> v;
                        for (auto &[name, data] : sections)
                                v.push_back({ name, name == ".dtb" ? blob : fake::text_bytes(data) });
                        files.add_file(volume, u"\\loader\\addons\\" + file, fake::pe_build(v));
                }

                fake::PeOptions flat;
                flat.flat = true;
                fake::StubImage image(fw, { { ".linux", fake::pe_build({ { ".text", std::vector<uint8_t>(64, 0xC3) } }, flat) } });
                image.loaded.DeviceHandle = device;
                image.set_file_path(fake::dp_join({ fake::device_path_file(u"\\EFI\\Linux\\x.efi") }));
                // The options are attached to the image's loaded-image record, so they are
                // declared after image and have to last for the whole run.
                fake::LoadOptions options(image.loaded, u"custom");

                EXPECT_TRUE(fw.run_entry());
                // The event list is read from the TPM fake, so the CC rows are judged by their
                // variables alone.
                if (tpm) {
                        std::vector<Event> got;
                        for (auto &x : tpm->extends)
                                got.push_back({ x.index, x.event_type, x.event_type == 6 ? x.tag() : 0, x.description() });
                        EXPECT_EQ(got, c.events);
                }
                EXPECT_EQ(loader_str(fw, u"StubPcrKernelParameters"),
                          c.parameters_published ? std::optional<std::u16string>(u"12") : std::nullopt);
                /* The other registers are published all the same. */
                EXPECT_EQ(loader_str(fw, u"StubPcrKernelImage"), u"11");
                EXPECT_EQ(loader_str(fw, u"StubPcrInitRDSysExts"), u"13");
                EXPECT_EQ(loader_str(fw, u"StubPcrInitRDConfExts"), u"12");
                /* Every piece was taken: the returning kernel is all there is to report. */
                EXPECT_TRUE(std::regex_match(fw.console(), std::regex("src/boot/linux:[0-9]+@linux_exec: Error starting "
                                                                      "kernel image: Success\r\n")))
                        << fw.console();
                EXPECT_EQ(fw.live_pool(), 0u);
                EXPECT_EQ(fw.live_pages(), 0u);
                EXPECT_EQ(files.open_handles(), 0u);
                EXPECT_TRUE(fw.errors.empty());
        }
}

TEST(load_addons, devicetree_is_the_fitting_dtbauto_else_the_dtb) {
        AddonWorld w;
        static constexpr EFI_GUID dtb_table = EFI_DTB_TABLE_GUID;
        auto firmware_dt = fake::fdt_blob("acme,a");
        // The blob is copied into 32-bit words so that the table starts at a multiple of four
        // bytes. The + 1 leaves room for a size that is not a multiple of 4.
        std::vector<uint32_t> aligned(firmware_dt.size() / 4 + 1);
        std::memcpy(aligned.data(), firmware_dt.data(), firmware_dt.size());
        // The devicetree of the firmware is what a .dtbauto is compared with. The other add-on
        // tests install no such table, and there no .dtbauto fits.
        w.fw.add_config_table(dtb_table, aligned.data());

        // fits names the same machine as the firmware's devicetree, and other names a different
        // one.
        auto fits = fake::fdt_blob("acme,a"), other = fake::fdt_blob("acme,z");
        auto image = [](std::vector<fake::PeSection> s) { return fake::pe_build(s); };
        // a has a fitting .dtbauto, which wins although .dtb comes first in the file. b's .dtbauto
        // does not fit, so its .dtb is used. c has no .dtb to fall back on and is treated like an
        // add-on without any section of interest.
        w.add(u"\\loader\\addons\\a.addon.efi", image({ { ".dtb", fake::text_bytes("DTB-a") }, { ".dtbauto", fits } }));
        w.add(u"\\loader\\addons\\b.addon.efi", image({ { ".dtbauto", other }, { ".dtb", fake::text_bytes("DTB-b") } }));
        w.add(u"\\loader\\addons\\c.addon.efi", image({ { ".dtbauto", other } }));

        EXPECT_EQ(w.load(), EFI_SUCCESS);
        EXPECT_EQ(blobs(w.dt, w.n_dt), (std::vector<Blob>{ { u"a.addon.efi", std::string(fits.begin(), fits.end()) },
                                                           { u"b.addon.efi", "DTB-b" } }));
        EXPECT_TRUE(std::regex_match(w.fw.console(),
                                     std::regex(stub_line("load_addons", "Unable to locate embedded .cmdline/.dtb/.dtbauto/"
                                                                         ".initrd/.ucode sections in c.addon.efi, "
                                                                         "ignoring: Not found"))))
                << w.fw.console();
        w.expect_clean();
}
