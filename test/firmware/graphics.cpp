/*
 * Emulates a display whose pixels live in a vector. The constructor fills in the mode tables and
 * installs proto on a fresh handle. A call through the protocol reaches Blt, which settles the
 * status and logs the call, while blt checks the rectangle and moves the pixels through at. The
 * screen and blts members keep the outcome for later inspection.
 */
#include "firmware/graphics.h"

#include <cstring>

namespace fake {

Graphics *Graphics::current = nullptr;

Graphics::Graphics(Firmware &fw, uint32_t width, uint32_t height)
    : width(width), height(height), screen((size_t) width * height, SCREEN_INITIAL), fw(fw) {
        current = this;
        info.Version = 0;
        info.HorizontalResolution = width;
        info.VerticalResolution = height;
        info.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
        info.PixelsPerScanLine = width;
        mode.MaxMode = 1;
        mode.Mode = 0;
        // mode points at info and proto points at mode, all members of this object, so it must
        // stay in place while the protocol is in use.
        mode.Info = &info;
        mode.SizeOfInfo = sizeof(info);
        proto.Blt = Wrap<&Graphics::Blt>::call;
        proto.Mode = &mode;
        handle = fw.new_handle();
        fw.install(handle, &proto);
}

Graphics::~Graphics() {
        fw.uninstall(handle, *guid_of<EFI_GRAPHICS_OUTPUT_PROTOCOL>());
        // A Graphics constructed later has taken over current, and destroying the older one must
        // not clear it.
        if (current == this)
                current = nullptr;
}

bool Graphics::untouched() const {
        // Compares all bytes of a pixel, the reserved one included; a pixel redrawn with exactly
        // SCREEN_INITIAL still counts as untouched.
        for (auto &p : screen)
                if (std::memcmp(&p, &SCREEN_INITIAL, sizeof(p)) != 0)
                        return false;
        return true;
}

bool Graphics::inside(UINTN x, UINTN y, UINTN w, UINTN h) const {
        // Testing x and y first keeps the unsigned subtractions from wrapping. At width 1024, x =
        // 1000 leaves room for w = 24 but not 25.
        return x <= width && y <= height && w <= width - x && h <= height - y;
}

EFI_STATUS Graphics::Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buffer,
                         EFI_GRAPHICS_OUTPUT_BLT_OPERATION op, UINTN sx, UINTN sy, UINTN dx, UINTN dy, UINTN w, UINTN h,
                         UINTN delta) {
        EFI_STATUS status;
        // A status from enter wins over the argument checks, and refused calls are logged too.
        if (auto e = fw.enter(Call::GraphicsBlt))
                status = *e;
        else if (self != &proto)
                status = EFI_INVALID_PARAMETER;
        else
                status = blt(buffer, op, sx, sy, dx, dy, w, h, delta);
        blts.push_back({ op, sx, sy, dx, dy, w, h, delta, status });
        return status;
}

/* As firmware does: an empty or off-screen rectangle is an invalid parameter, a delta of 0 means
 * rows of `w` pixels. */
EFI_STATUS Graphics::blt(EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION op, UINTN sx,
                         UINTN sy, UINTN dx, UINTN dy, UINTN w, UINTN h, UINTN delta) {
        if (!buffer || w == 0 || h == 0)
                return EFI_INVALID_PARAMETER;
        // delta counts bytes and stride counts pixels: with 4-byte pixels, a delta of 4096 gives
        // 1024.
        size_t stride = delta ? delta / sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL) : w;
        switch (op) {
        case EfiBltVideoFill:
                if (!inside(dx, dy, w, h))
                        return EFI_INVALID_PARAMETER;
                for (UINTN y = 0; y < h; y++)
                        for (UINTN x = 0; x < w; x++)
                                at(dx + x, dy + y) = buffer[0];
                return EFI_SUCCESS;
        case EfiBltVideoToBltBuffer:
                if (!inside(sx, sy, w, h))
                        return EFI_INVALID_PARAMETER;
                // Only the screen side was bounds-checked; the caller's buffer must hold (dy + h -
                // 1) * stride + dx + w pixels.
                for (UINTN y = 0; y < h; y++)
                        for (UINTN x = 0; x < w; x++)
                                buffer[(dy + y) * stride + dx + x] = at(sx + x, sy + y);
                return EFI_SUCCESS;
        case EfiBltBufferToVideo:
                if (!inside(dx, dy, w, h))
                        return EFI_INVALID_PARAMETER;
                for (UINTN y = 0; y < h; y++)
                        for (UINTN x = 0; x < w; x++)
                                at(dx + x, dy + y) = buffer[(sy + y) * stride + sx + x];
                return EFI_SUCCESS;
        default:
                return EFI_UNSUPPORTED;
        }
}

} // namespace fake
