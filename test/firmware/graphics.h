/* Graphics Output for the fake firmware: one mode whose screen is an in-memory frame buffer.
 * Blt works on it as firmware does (fill, read back, draw) and records every call. */
#pragma once

#include <cstdint>
#include <vector>

#include "boot/efi/protocol/graphics-output.h"
#include "firmware/fake.h"

namespace fake {

/* What the screen holds before anything is drawn, so that untouched pixels show. */
inline constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL SCREEN_INITIAL = { 0x11, 0x22, 0x33, 0x77 };

struct BltCall {
        EFI_GRAPHICS_OUTPUT_BLT_OPERATION op;
        UINTN sx, sy, dx, dy, width, height, delta;
        EFI_STATUS status;
};

class Graphics {
    public:
        static Graphics *current;

        Graphics(Firmware &fw, uint32_t width = 1024, uint32_t height = 768);
        ~Graphics();
        Graphics(const Graphics &) = delete;
        Graphics &operator=(const Graphics &) = delete;

        EFI_GRAPHICS_OUTPUT_PROTOCOL proto{};
        EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
        EFI_HANDLE handle;

        uint32_t width, height;
        std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> screen;
        std::vector<BltCall> blts;

        EFI_GRAPHICS_OUTPUT_BLT_PIXEL &at(uint32_t x, uint32_t y) { return screen[(size_t) y * width + x]; }
        /* Whether every pixel still holds SCREEN_INITIAL. */
        bool untouched() const;

        EFI_STATUS Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buffer,
                       EFI_GRAPHICS_OUTPUT_BLT_OPERATION op, UINTN sx, UINTN sy, UINTN dx, UINTN dy, UINTN w, UINTN h,
                       UINTN delta);

    private:
        Firmware &fw;
        EFI_STATUS blt(EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION op, UINTN sx, UINTN sy,
                       UINTN dx, UINTN dy, UINTN w, UINTN h, UINTN delta);
        bool inside(UINTN x, UINTN y, UINTN w, UINTN h) const;
};

} // namespace fake
