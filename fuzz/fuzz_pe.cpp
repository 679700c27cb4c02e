/* PE headers and section tables of the stub's own image (base part and profiles) and of add-ons,
 * with `.dtbauto` candidates judged by a firmware devicetree or by `.hwids` matching. */
#include "boot/efi/protocol/loaded-image.h"
#include "boot/pe.h"
#include "boot/stub.h"
#include "boot/util.h"
#include "firmware/fdt.h"
#include "firmware/pe-builder.h"
#include "firmware/smbios.h"
#include "firmware/stub-image.h"
#include "harness.h"

enum : uint8_t {
        MODE_ADDON = 1 << 0,            /* located as an add-on, else as the stub's own image */
        MODE_FIRMWARE_DTB = 1 << 1,     /* the first part is the firmware's devicetree */
        MODE_SMBIOS = 1 << 2,           /* the machine's SMBIOS is there for .hwids matching */
        MODE_PROFILE_SHIFT = 3,         /* 2 bits: base part, profile 0, 1 or 2 */
};

/* Every span the stub accepted lies inside the image; its bytes are read as the stub would. */
static void check_spans(fake::Firmware &fw, const pe_section_span *spans, size_t n, const fuzz::Bytes &image) {
        // Volatile, so that the reads in the loop below can't be optimised away; without them, a
        // span on unreadable memory would go unnoticed.
        volatile uint8_t sink = 0;
        for (size_t i = 0; i < n; i++) {
                const pe_section_span *s = &spans[i];
                if (!pe_section_span_is_set(s))
                        continue;
                // The size is compared with what is left behind the offset, as a sum of the two
                // could wrap round. In an image of 0x1000 bytes, offset 0xF00 leaves 0x100, so a
                // size of 0x200 is a finding. An offset equal to the image size passes only with
                // size 0.
                if (s->memory_offset > image.size() || s->memory_size > image.size() - s->memory_offset)
                        fuzz::finding(&fw, "section span outside the image: " + std::string(unified_sections[i]));
                // One byte in every 64 is read: a span of 130 bytes is touched at 0, 64 and 128.
                for (uint64_t k = 0; k < s->memory_size; k += 64)
                        sink = sink + image.data()[s->memory_offset + k];
        }
        (void) sink;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        fuzz::Input in(data, size);
        uint8_t mode = in.u8();
        // The devicetree part must be taken before rest(), which hands over everything that
        // remains as the image.
        std::vector<uint8_t> dtb = (mode & MODE_FIRMWARE_DTB) ? in.part() : std::vector<uint8_t>{};
        std::vector<uint8_t> bytes = in.rest();
        if (bytes.empty())
                return 0;

        fake::Firmware fw;
        fake::Smbios smbios(fw);
        if (mode & MODE_SMBIOS)
                fuzz::install_machine_smbios(smbios);

        fuzz::Bytes firmware_dtb;
        // Called without MODE_FIRMWARE_DTB too, then with an empty dtb. The buffer it is given is
        // declared in this scope, so it lives on past the guarded run.
        fuzz::install_firmware_devicetree(fw, dtb, firmware_dtb);

        fuzz::Bytes image(bytes.data(), bytes.size());
        // One element more than there are unified sections; check_spans is told only of the first
        // _UNIFIED_SECTION_MAX.
        pe_section_span sections[_UNIFIED_SECTION_MAX + 1] = {};

        if (mode & MODE_ADDON) {
                fuzz::run_guarded(fw, [&] {
                        if (pe_memory_locate_sections(image.data(), image.size(), unified_sections, sections) ==
                            EFI_SUCCESS)
                                check_spans(fw, sections, _UNIFIED_SECTION_MAX, image);
                });
        } else {
                static const uint32_t profiles[] = { PROFILE_BASE, 0, 1, 2 };
                // Bits 3 and 4 of the mode are an index, not the profile number: mode 0x10 gives
                // index 2, which is profile 1. The mask keeps the index within the four elements.
                // Add-on inputs ignore these bits.
                uint32_t profile = profiles[(mode >> MODE_PROFILE_SHIFT) & 3];
                EFI_LOADED_IMAGE_PROTOCOL loaded{};
                loaded.ImageBase = image.data();
                loaded.ImageSize = image.size();
                fuzz::run_guarded(fw, [&] {
                        // A refused image is a normal outcome, so any error ends the run quietly,
                        // and the spans are looked at only after success.
                        if (find_sections(&loaded, profile, sections) != EFI_SUCCESS)
                                return;
                        check_spans(fw, sections, _UNIFIED_SECTION_MAX, image);
                        // Converts the section to a string as well, and frees the result at once
                        // so that expect_clean doesn't count it as a leak.
                        if (pe_section_span_is_set(&sections[UNIFIED_SECTION_UNAME]))
                                BS->FreePool(pe_section_to_str8(&loaded, &sections[UNIFIED_SECTION_UNAME]));
                });
        }
        fuzz::expect_clean(fw);
        return 0;
}

// Adds no NUL: "ID=one" becomes a section of exactly 6 bytes, so text sections in the seeds are
// not terminated.
static std::vector<uint8_t> text(const std::string &s) {
        return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<std::vector<uint8_t>> fuzz::seeds() {
        using fake::PeSection;
        std::vector<std::vector<uint8_t>> out;
        // Builds the file, then lays it out as loaded, because the target takes its input as an
        // image in memory and checks memory offsets.
        auto image = [](const std::vector<PeSection> &s, const fake::PeOptions &o = {}) {
                return fake::pe_map(fake::pe_build(s, o));
        };
        // Writes the fields in the order the target reads them. The dtb is written only if the
        // mode has MODE_FIRMWARE_DTB; otherwise the target would take it for the start of the
        // image.
        auto add = [&](uint8_t mode, const std::vector<uint8_t> &img, const std::vector<uint8_t> &dtb = {}) {
                InputWriter w;
                w.u8(mode);
                if (mode & MODE_FIRMWARE_DTB)
                        w.part(dtb);
                out.push_back(w.rest(img).bytes);
        };

        auto dtb_a = fake::fdt_blob("acme,roadrunner"), dtb_b = fake::fdt_blob("acme,coyote");
        auto chids = machine_chids();

        std::vector<PeSection> base = { { ".osrel", text("ID=test\n") },
                                        { ".cmdline", text("quiet") },
                                        { ".uname", text("6.16.0") },
                                        { ".linux", std::vector<uint8_t>(600, 0x90) },
                                        { ".initrd", std::vector<uint8_t>(100, 7) } };
        add(0, image(base));
        // Asks for profile 0 of an image that has no .profile section.
        add(1 << MODE_PROFILE_SHIFT, image(base));

        auto profiled = base;
        profiled.push_back({ ".profile", text("ID=one") });
        profiled.push_back({ ".cmdline", text("one") });
        profiled.push_back({ ".profile", text("ID=two") });
        profiled.push_back({ ".cmdline", text("two") });
        profiled.push_back({ ".uname", text("6.16.1") });
        // Runs through all four profile choices. The image has two profiles, so p = 3, which
        // selects profile 2, asks for one that isn't there.
        for (uint8_t p = 0; p < 4; p++)
                add((uint8_t) (p << MODE_PROFILE_SHIFT), image(profiled));

        auto dtbauto = base;
        // The candidate built for the other machine comes first, so taking the first .dtbauto
        // would pick the wrong one. The same image is then judged by .hwids and by a firmware
        // devicetree equal to the second candidate.
        dtbauto.push_back({ ".dtbauto", dtb_b });
        dtbauto.push_back({ ".dtbauto", dtb_a });
        dtbauto.push_back({ ".hwids", hwids_table({ { chids[3], "acme,roadrunner" }, { chids[10], "" } }) });
        add(MODE_SMBIOS, image(dtbauto));
        add(MODE_FIRMWARE_DTB, image(dtbauto), dtb_a);

        std::vector<PeSection> addon = { { ".cmdline", text("addon=1") },
                                         { ".uname", text("6.16.0") },
                                         { ".dtb", dtb_a },
                                         { ".initrd", std::vector<uint8_t>(64, 1) },
                                         { ".ucode", std::vector<uint8_t>(32, 2) } };
        add(MODE_ADDON, image(addon));
        auto addon_auto = addon;
        addon_auto.push_back({ ".dtbauto", dtb_a });
        addon_auto.push_back({ ".hwids", hwids_table({ { chids[3], "acme,roadrunner" } }) });
        add(MODE_ADDON | MODE_SMBIOS, image(addon_auto));
        // Here the firmware's devicetree is built from another string than the add-on's only
        // .dtbauto.
        add(MODE_ADDON | MODE_FIRMWARE_DTB, image(addon_auto), dtb_b);

        fake::PeOptions far;
        far.e_lfanew = 0x80;
        add(0, image(base, far));
        fake::PeOptions compat;
        compat.magic = 0x10B;
        add(MODE_ADDON, image(addon, compat));
        return out;
}
