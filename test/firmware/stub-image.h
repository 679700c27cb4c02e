/* The stub's own loaded image for a boot on the fake: a PE image with the given payload
 * sections, mapped as the firmware's loader lays it out and published as the loaded image of
 * fw.image_handle. */
#pragma once

#include <string>
#include <vector>

#include "boot/efi/protocol/loaded-image.h"
#include "firmware/fake.h"
#include "firmware/pe-builder.h"

namespace fake {

struct StubImage {
        std::vector<uint8_t> mapped;
        std::vector<uint8_t> file_path;
        EFI_LOADED_IMAGE_PROTOCOL loaded{};

        StubImage(Firmware &fw, const std::vector<PeSection> &sections, const PeOptions &options = {});

        /* Where a section's bytes lie in the mapped image. */
        const uint8_t *section(const std::string &name) const;
        void set_file_path(std::vector<uint8_t> path);
};

/* The payload sections of the image that ships: .osrel, .cmdline, .uname, .linux, .initrd and
 * the stub's .sbat, with an .initrd of the given size. */
std::vector<PeSection> shipped_sections(size_t initrd_size);

std::vector<uint8_t> text_bytes(const std::string &s);

} // namespace fake
