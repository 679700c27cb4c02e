/* The firmware's device-path-to-text protocol. A test that wants the stub's own text simply
 * does not create one. */
#pragma once

#include <functional>
#include <string>

#include "boot/efi/protocol/device-path-to-text.h"
#include "firmware/fake.h"

namespace fake {

class DevicePathToText {
    public:
        static DevicePathToText *current;

        explicit DevicePathToText(Firmware &fw);
        ~DevicePathToText();

        EFI_DEVICE_PATH_TO_TEXT_PROTOCOL proto{};
        EFI_HANDLE handle;

        /* Renders the path; the default writes file-path nodes as their names joined by "/" and
         * every other node as Node(type,subtype). */
        std::function<std::u16string(const EFI_DEVICE_PATH_PROTOCOL *)> render;
        /* Answer with no text, as a firmware out of pool memory does. */
        bool return_null = false;
        std::vector<std::pair<bool, bool>> flags_seen; /* DisplayOnly, AllowShortcuts per call */

        CHAR16 *ConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *dp, BOOLEAN display_only,
                                        BOOLEAN allow_shortcuts);

    private:
        Firmware &fw;
};

} // namespace fake
