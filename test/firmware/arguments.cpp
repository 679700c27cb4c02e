/*
 * Publishes arguments by pointing firmware structures at strings that the object itself owns, so
 * it must outlive the code that reads them.
 */
#include "firmware/arguments.h"

namespace fake {

ShellParameters::ShellParameters(Firmware &fw, EFI_HANDLE handle, std::vector<std::u16string> a) : args(std::move(a)) {
        for (auto &s : args)
                argv.push_back(s.data());
        argv.push_back(nullptr);
        protocol.Argv = argv.data();
        // Argc comes from args, so the closing null in argv is not counted.
        protocol.Argc = args.size();
        fw.install(handle, &protocol);
}

LoadOptions::LoadOptions(EFI_LOADED_IMAGE_PROTOCOL &loaded_image, std::u16string t, std::optional<uint32_t> size)
        : text(std::move(t)) {
        loaded_image.LoadOptions = text.data();
        loaded_image.LoadOptionsSize = size ? *size : (uint32_t) ((text.size() + 1) * sizeof(char16_t));
}

} // namespace fake
