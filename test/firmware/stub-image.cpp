/*
 * Builds a PE image from sections, maps it and installs a loaded-image protocol describing it on
 * the firmware's image handle. It also supplies a ready-made set of payload sections, whose
 * contents are the same on each call with the same initrd size.
 */
#include "firmware/stub-image.h"

#include <cstring>
#include <stdexcept>

namespace fake {

std::vector<uint8_t> text_bytes(const std::string &s) {
        return { s.begin(), s.end() };
}

StubImage::StubImage(Firmware &fw, const std::vector<PeSection> &sections, const PeOptions &options) {
        mapped = pe_map(pe_build(sections, options));
        loaded.Revision = 0x1000;
        loaded.SystemTable = &fw.st;
        // Points into `mapped`, so that vector must not be resized afterwards. A copied StubImage
        // would still refer to the buffer of the first one.
        loaded.ImageBase = mapped.data();
        loaded.ImageSize = mapped.size();
        loaded.ImageCodeType = EfiLoaderCode;
        loaded.ImageDataType = EfiLoaderData;
        fw.install(fw.image_handle, &loaded);
}

const uint8_t *StubImage::section(const std::string &name) const {
        uint32_t pe = pe_get(mapped, 0x3C, 4);
        uint32_t n = pe_get(mapped, pe + PE_NUMBER_OF_SECTIONS, 2);
        // The section table follows the 4-byte signature, the 20-byte file header (together 0x18)
        // and the optional header, whose size varies.
        uint32_t table = pe + 0x18 + pe_get(mapped, pe + PE_SIZE_OF_OPTIONAL_HEADER, 2);
        for (uint32_t i = 0; i < n; i++) {
                const char *h = (const char *) mapped.data() + table + 40 * i;
                // The name field has 8 bytes and no NUL when full, as with ".cmdline", so the
                // comparison stops at 8. A longer name matches on its first 8 characters.
                if (strncmp(h, name.c_str(), 8) == 0)
                        return mapped.data() + pe_get(mapped, table + 40 * i + 12, 4);
        }
        throw std::out_of_range("no section " + name);
}

void StubImage::set_file_path(std::vector<uint8_t> path) {
        // The path moves into the member first, so that FilePath points at storage that lasts as
        // long as this object rather than at the parameter.
        file_path = std::move(path);
        loaded.FilePath = (EFI_DEVICE_PATH_PROTOCOL *) file_path.data();
}

std::vector<PeSection> shipped_sections(size_t initrd_size) {
        std::vector<uint8_t> initrd(initrd_size);
        /* Not compressible into anything shorter by accident, and not all one byte. */
        uint32_t x = 0x12345678;
        for (auto &b : initrd) {
                // The arithmetic wraps at 2^32. The top byte is used because the low bits of such
                // a generator repeat after short periods.
                x = x * 1103515245 + 12345;
                b = (uint8_t) (x >> 24);
        }
        /* A kernel the image loader takes: PE32+, x86-64, major image version 3, flat like a
         * bzImage. */
        PeOptions kernel_options;
        kernel_options.flat = true;
        std::vector<uint8_t> kernel = pe_build({ { ".text", std::vector<uint8_t>(60 * 1024, 0xCC), {}, {} } },
                                               kernel_options);
        return {
                { ".osrel", text_bytes("ID=korvane\nNAME=\"Korvane Appliance\"\nVERSION_ID=1\n"), {}, {} },
                { ".cmdline",
                  text_bytes("ro console=ttyS0,115200n8 korvane.volatile=overlay korvane.firstboot=no"), {}, {} },
                { ".uname", text_bytes("6.16.0-korvane"), {}, {} },
                { ".sbat", text_bytes("sbat,1,SBAT Version,sbat,1,https://github.com/rhboot/shim/blob/main/SBAT.md\n"
                                      "korvane-stub,1,Korvane,korvane-stub,257.8-1~vok9r2x,https://korvane.invalid/\n"
                                      "korvane-uki,1,Korvane,korvane-uki,1,https://korvane.invalid/\n"),
                  {}, {} },
                { ".linux", kernel, {}, {} },
                { ".initrd", initrd, {}, {} },
        };
}

} // namespace fake
