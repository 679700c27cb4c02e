/* BMP decoding of the splash: the header checks, the colour table and every pixel format, drawn
 * on a small fake screen. A bitmap too large for the pool halts in the allocation that never
 * fails back, as that allocation is meant to. */
#include "boot/splash.h"
#include "boot/util.h"
#include "firmware/graphics.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        fuzz::Input in(data, size);
        uint32_t width = in.u8() % 96 + 1, height = in.u8() % 64 + 1;
        std::vector<uint8_t> bytes = in.rest();
        if (bytes.empty())
                return 0;

        fake::Firmware fw;
        fuzz::limit_memory(fw);
        fake::Graphics graphics(fw, width, height);
        fuzz::Bytes bmp(bytes.data(), bytes.size());

        bool returned = fuzz::run_guarded(
                fw, [&] { (void) graphics_splash(bmp.data(), bmp.size(), EFI_GRAPHICS_OUTPUT_BLT_PIXEL{ 1, 2, 3, 0 }); },
                fuzz::allocation_halts);
        if (returned)
                fuzz::expect_clean(fw);
        return 0;
}

/* A bitmap: file header, a DIB header of `dib` bytes, `colors` table entries, the pixel rows. */
static std::vector<uint8_t> bmp(uint32_t w, int32_t h, uint16_t bpp, uint32_t compression, uint32_t dib,
                                uint32_t colors, const std::vector<uint32_t> &masks = {}) {
        uint64_t row = ((uint64_t) w * bpp + 31) / 32 * 4;
        uint32_t pixel_offset = 14 + dib + 4 * colors;
        std::vector<uint8_t> b(pixel_offset + row * (uint64_t) (h < 0 ? -h : h), 0);
        auto put = [&](size_t off, uint64_t v, size_t n) {
                for (size_t i = 0; i < n; i++)
                        b[off + i] = (uint8_t) (v >> (8 * i));
        };
        b[0] = 'B';
        b[1] = 'M';
        put(2, b.size(), 4);
        put(10, pixel_offset, 4);
        put(14, dib, 4);
        put(18, w, 4);
        put(22, (uint32_t) h, 4);
        put(26, 1, 2);
        put(28, bpp, 2);
        put(30, compression, 4);
        put(46, colors, 4);
        for (size_t i = 0; i < masks.size() && 54 + 4 * i + 4 <= 14 + dib; i++)
                put(54 + 4 * i, masks[i], 4);
        for (uint32_t c = 0; c < colors; c++)
                put(14 + dib + 4 * c, 0x00102030u * (c + 1), 4);
        for (size_t i = pixel_offset; i < b.size(); i++)
                b[i] = (uint8_t) (i * 37);
        return b;
}

std::vector<std::vector<uint8_t>> fuzz::seeds() {
        std::vector<std::vector<uint8_t>> out;
        auto add = [&](uint8_t sw, uint8_t sh, const std::vector<uint8_t> &b) {
                out.push_back(InputWriter().u8(sw).u8(sh).rest(b).bytes);
        };
        add(63, 47, bmp(8, 4, 24, 0, 40, 0));
        add(63, 47, bmp(9, 3, 1, 0, 40, 2));
        add(63, 47, bmp(5, 5, 4, 0, 40, 16));
        add(63, 47, bmp(7, 2, 8, 0, 40, 0));
        add(63, 47, bmp(6, 3, 16, 0, 40, 0));
        add(63, 47, bmp(6, 3, 16, 3, 56, 0, { 0xF800, 0x07E0, 0x001F, 0 }));
        add(63, 47, bmp(4, 4, 32, 3, 108, 0, { 0xFF0000, 0xFF00, 0xFF, 0xFF000000u }));
        add(63, 47, bmp(4, 4, 32, 0, 40, 0));
        add(3, 3, bmp(80, 60, 24, 0, 40, 0));
        return out;
}
