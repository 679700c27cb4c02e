/* How a launcher or the UEFI shell hands arguments to an image: load options on its loaded
 * image, or the shell parameters protocol on its handle. */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "boot/efi/protocol/loaded-image.h"
#include "boot/efi/protocol/shell-parameters.h"
#include "firmware/fake.h"

namespace fake {

/* The shell's argument vector (Argv[0] is the image's own name), installed on `handle`. */
class ShellParameters {
    public:
        ShellParameters(Firmware &fw, EFI_HANDLE handle, std::vector<std::u16string> args);
        ShellParameters(const ShellParameters &) = delete;
        ShellParameters &operator=(const ShellParameters &) = delete;

        EFI_SHELL_PARAMETERS_PROTOCOL protocol{};

    private:
        std::vector<std::u16string> args;
        std::vector<char16_t *> argv;
};

/* Load options that the image's loaded image points at: the text's units with its NUL, or
 * exactly `size` bytes of them where a test wants a size of its own. */
class LoadOptions {
    public:
        LoadOptions(EFI_LOADED_IMAGE_PROTOCOL &loaded_image, std::u16string text,
                    std::optional<uint32_t> size = std::nullopt);
        LoadOptions(const LoadOptions &) = delete;
        LoadOptions &operator=(const LoadOptions &) = delete;

    private:
        std::u16string text;
};

} // namespace fake
