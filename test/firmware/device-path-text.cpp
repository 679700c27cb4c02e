/*
 * Turns a device path into UTF-16 text in a pool block, through a renderer that a test may
 * replace. The constructor installs the protocol on a handle of its own, and the destructor takes
 * it off again.
 */
#include "firmware/device-path-text.h"

#include <stdexcept>

#include "boot/efi/protocol/device-path.h"

namespace fake {

DevicePathToText *DevicePathToText::current = nullptr;

static std::u16string default_render(const EFI_DEVICE_PATH_PROTOCOL *dp) {
        std::u16string out;
        for (const auto *n = dp;; n = (const EFI_DEVICE_PATH_PROTOCOL *) ((const uint8_t *) n + n->Length)) {
                // Length includes the 4-byte header and is also the step to the next node; a
                // length of 0 would keep the loop on the same node for ever.
                if (n->Length < 4)
                        throw std::logic_error("malformed device path");
                if (n->Type == END_DEVICE_PATH_TYPE && n->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE)
                        return out;
                if (!out.empty())
                        out += u"/";
                if (n->Type == MEDIA_DEVICE_PATH && n->SubType == MEDIA_FILEPATH_DP) {
                        const uint8_t *p = (const uint8_t *) n + 4;
                        // A node of Length 10 has 6 payload bytes, read as units at 0, 2 and 4.
                        // The text also ends without a NUL when the payload runs out.
                        for (size_t i = 0; i + 1 < (size_t) n->Length - 4; i += 2) {
                                char16_t c = (char16_t) (p[i] | p[i + 1] << 8);
                                if (!c)
                                        break;
                                out += c;
                        }
                } else
                        out += to_u16("Node(" + std::to_string(n->Type) + "," + std::to_string(n->SubType) + ")");
        }
}

DevicePathToText::DevicePathToText(Firmware &fw) : fw(fw) {
        if (current)
                throw std::logic_error("only one device-path-to-text protocol at a time");
        current = this;
        render = default_render;
        proto.ConvertDevicePathToText = Wrap<&DevicePathToText::ConvertDevicePathToText>::call;
        handle = fw.new_handle();
        fw.install(handle, &proto);
}

DevicePathToText::~DevicePathToText() {
        // The firmware would otherwise go on handing out a pointer into this dead object.
        fw.uninstall(handle, *guid_of<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL>());
        current = nullptr;
}

CHAR16 *DevicePathToText::ConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *dp, BOOLEAN display_only,
                                                  BOOLEAN allow_shortcuts) {
        // Asking enter first counts the call even when return_null is set; flags are recorded just
        // for calls that go on to render.
        if (fw.enter(Call::ConvertDevicePathToText) || return_null || !dp)
                return nullptr;
        flags_seen.emplace_back(display_only, allow_shortcuts);
        std::u16string text = render(dp);
        /* The caller owns the text and gives it back with FreePool. */
        void *p = nullptr;
        if (fw.AllocatePool(EfiBootServicesData, (text.size() + 1) * 2, &p) != EFI_SUCCESS)
                return nullptr;
        std::memcpy(p, text.c_str(), (text.size() + 1) * 2);
        return (CHAR16 *) p;
}

} // namespace fake
