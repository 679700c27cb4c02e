/* Load options and shell arguments: the profile selector, the custom command line and its
 * settlement against an embedded `.cmdline` (with and without Secure Boot), and the add-on part
 * appended after it. */
#include "boot/efi-string.h"
#include "boot/efi/protocol/loaded-image.h"
#include "boot/efi/protocol/shell-parameters.h"
#include "boot/pe.h"
#include "boot/stub.h"
#include "boot/util.h"
#include "harness.h"

// Feeds fuzzed bytes to the stub's command-line handling, either as raw load options or as shell
// arguments; a run must pass expect_clean or halt on an expected message. The entry point decodes
// the input in a fixed order: the mode byte, the embedded line if its bit is set, then the rest.
// From these it sets up the fake firmware and image, then passes one command-line pointer through
// three stub calls in a row. seeds() writes its inputs in the same order, so a change to the
// layout has to be made on both sides.
enum : uint8_t {
        MODE_SHELL = 1 << 0,       /* the bytes are shell arguments (UTF-16, NUL-separated) */
        MODE_EMBEDDED = 1 << 1,    /* the image has a .cmdline (the first part) */
        MODE_SECURE_BOOT = 1 << 2,
        MODE_NULLS_SHIFT = 3,      /* 2 bits: Argc counts this many null arguments after the real ones */
};

static constexpr EFI_GUID global_guid = { 0x8be4df61, 0x93ca, 0x11d2, { 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c } };

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        fuzz::Input in(data, size);
        uint8_t mode = in.u8();
        std::vector<uint8_t> embedded = (mode & MODE_EMBEDDED) ? in.part() : std::vector<uint8_t>{};
        std::vector<uint8_t> bytes = in.rest();

        fake::Firmware fw;
        fuzz::limit_memory(fw);
        if (mode & MODE_SECURE_BOOT)
                fw.set_variable(global_guid, u"SecureBoot", { 1 });

        /* The image: a page of headers, then the embedded line. */
        std::vector<uint8_t> image_bytes(0x1000, 0);
        // The line lands at offset 0x1000, the offset the section entry below gives, so a line of
        // 8 bytes makes an image of 0x1008 bytes with the section ending exactly at its end.
        image_bytes.insert(image_bytes.end(), embedded.begin(), embedded.end());
        fuzz::Bytes image(image_bytes.data(), image_bytes.size());
        EFI_LOADED_IMAGE_PROTOCOL loaded{};
        loaded.ImageBase = image.data();
        loaded.ImageSize = image.size();
        pe_section_span sections[_UNIFIED_SECTION_MAX + 1] = {};
        // With the bit set but an empty part, the entry stays zero, as for an image without a
        // .cmdline.
        if (!embedded.empty())
                sections[UNIFIED_SECTION_CMDLINE] = { embedded.size(), 0x1000, embedded.size(), 0x400 };

        // Declared outside the branch because loaded and shell hold raw pointers into these until
        // the run is over.
        fuzz::Bytes options;
        std::vector<fuzz::Bytes> args;
        std::vector<char16_t *> argv;
        EFI_SHELL_PARAMETERS_PROTOCOL shell{};
        if (mode & MODE_SHELL) {
                /* Each argument in a block of its own, exactly as long as its units and NUL. */
                std::vector<uint8_t> arg;
                // An odd last byte is dropped, and so are units after the last NUL: "a", NUL, "b"
                // yields the one argument "a".
                for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
                        arg.push_back(bytes[i]);
                        arg.push_back(bytes[i + 1]);
                        if (bytes[i] == 0 && bytes[i + 1] == 0) {
                                args.emplace_back(arg.data(), arg.size());
                                arg.clear();
                        }
                }
                // The pointers are taken once args is complete, since growing the vector may move
                // its elements.
                for (auto &a : args)
                        argv.push_back((char16_t *) a.data());
                // One real argument and a count of 1 give Argc 2 with a null Argv[1], the case the
                // assertion below stands for.
                for (int k = 0; k < ((mode >> MODE_NULLS_SHIFT) & 3); k++)
                        argv.push_back(nullptr);
                // Without any argument, one null entry keeps Argc at 1 and Argv pointing at real
                // storage.
                if (argv.empty())
                        argv.push_back(nullptr);
                shell.Argv = argv.data();
                shell.Argc = argv.size();
                fw.install(fw.image_handle, &shell);
        } else {
                // The bytes go in as they are: the length may be odd and the NUL may be missing.
                options = fuzz::Bytes(bytes.data(), bytes.size());
                loaded.LoadOptions = options.data();
                loaded.LoadOptionsSize = (uint32_t) options.size();
        }
        fw.install(fw.image_handle, &loaded);

        /* A null Argv[1] under Argc >= 2 is a broken shell, asserted as such. */
        std::vector<std::string> expected = fuzz::allocation_halts;
        expected.push_back("Assertion 'arg' failed");
        bool returned = fuzz::run_guarded(
                fw,
                [&] {
                        uint32_t profile = 0;
                        // Passed by address to all three calls, so the pointer the last one leaves
                        // is the one to free.
                        char16_t *cmdline = nullptr;
                        int measured = -1;
                        process_arguments(fw.image_handle, &loaded, &profile, &cmdline);
                        settle_command_line(&loaded, sections, &cmdline, &measured);
                        append_addon_cmdline(&cmdline, u"  addon=1   x ", &measured);
                        if (cmdline)
                                BS->FreePool(cmdline);
                },
                expected);
        // After an expected halt the FreePool above may not have been reached, so leftovers count
        // only on a normal return.
        if (returned)
                fuzz::expect_clean(fw);
        return 0;
}

static std::vector<uint8_t> utf16(const std::u16string &s, bool nul = true) {
        std::vector<uint8_t> v;
        // Low byte first, as UEFI strings are laid out: u'@' (0x40) becomes 40 00.
        for (char16_t c : s) {
                v.push_back((uint8_t) c);
                v.push_back((uint8_t) (c >> 8));
        }
        if (nul)
                v.insert(v.end(), { 0, 0 });
        return v;
}

std::vector<std::vector<uint8_t>> fuzz::seeds() {
        std::vector<std::vector<uint8_t>> out;
        auto add = [&](uint8_t mode, const std::vector<uint8_t> &bytes, const std::string &embedded = {}) {
                InputWriter w;
                w.u8(mode);
                if (mode & MODE_EMBEDDED)
                        w.part(std::vector<uint8_t>(embedded.begin(), embedded.end()));
                out.push_back(w.rest(bytes).bytes);
        };
        add(0, utf16(u"console=ttyS0  quiet"));
        add(0, utf16(u"@1 root=/dev/sda2"));
        // 4294967296 is 2^32, one more than the uint32_t profile can hold.
        add(0, utf16(u"@4294967296 x"));
        add(0, utf16(u"@7"));
        add(0, utf16(u"no terminating nul", false));
        // The units 1 and 2: control characters, with no NUL behind them.
        add(0, { 0x01, 0x00, 0x02, 0x00 });
        add(MODE_EMBEDDED, utf16(u"custom"), "ro quiet\n");
        add(MODE_EMBEDDED | MODE_SECURE_BOOT, utf16(u"custom"), "ro quiet");
        // The explicit length of 5 keeps the NUL inside the line; a plain literal would stop at
        // "ro".
        add(MODE_EMBEDDED, {}, std::string("ro\0 x", 5));
        auto shell = utf16(u"stub.efi");
        for (auto *a : { u"@2", u"init=/bin/sh", u"quiet" }) {
                auto b = utf16(a);
                shell.insert(shell.end(), b.begin(), b.end());
        }
        add(MODE_SHELL, shell);
        // Four real arguments and two nulls make Argc 6.
        add(MODE_SHELL | (2 << MODE_NULLS_SHIFT), shell);
        add(MODE_SHELL | MODE_EMBEDDED, utf16(u"stub.efi"), "embedded");
        return out;
}
