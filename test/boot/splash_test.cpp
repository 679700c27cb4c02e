/*
 * Tests the boot splash from BMP bytes to pixels on a fake graphics output. Small builders
 * assemble bitmap files, which go either straight to graphics_splash or, wrapped in a loaded image
 * with a section table, through display_splash. A successful draw makes three block transfers in
 * order: fill the screen, read back the area under the picture, draw the blended result. The tests
 * check the pixels, the count of these transfers and the pool balance, which together show how far
 * a call got before it stopped. The last test runs the whole stub entry point.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boot/splash.h"
#include "boot/stub.h"
#include "firmware/console-control.h"
#include "firmware/fake.h"
#include "firmware/graphics.h"
#include "firmware/stub-image.h"

using fake::BltCall;
using fake::Call;
using fake::Firmware;
using fake::Graphics;

namespace {

// Stores the low 16 bits, low byte first, as BMP files need on any host. Writes in place without
// growing the vector, so off + 1 has to be inside it.
void put16(std::vector<uint8_t> &v, size_t off, uint32_t x) {
        v[off] = (uint8_t) x;
        v[off + 1] = (uint8_t) (x >> 8);
}
// Low byte first, like put16; all four bytes have to exist already.
void put32(std::vector<uint8_t> &v, size_t off, uint32_t x) {
        for (int i = 0; i < 4; i++)
                v[off + i] = (uint8_t) (x >> (8 * i));
}

/* A BMP file: file header, DIB header of `dib` bytes (masks written where it has room), the bytes
 * between header and pixels (normally the colour table), and the pixel rows as given. */
struct Bmp {
        uint32_t width = 0, height = 0;
        uint16_t bpp = 24;
        // The size of the DIB header decides which masks fit: none at 40, three colours at 52,
        // alpha as well at 56. Compression 3 means bit fields. A colors_used of 0 stands for the
        // full table at 8 bits or fewer, and for no table above that.
        uint32_t dib = 40, compression = 0, colors_used = 0;
        std::array<uint32_t, 4> masks{}; /* red, green, blue, alpha */
        std::vector<uint8_t> table, pixels;

        // Lays out headers, table and pixels, and derives the offset and size fields from the
        // actual lengths. The file is therefore consistent by default; a test that wants a lying
        // header patches the finished bytes.
        std::vector<uint8_t> build() const {
                // The fixed fields reach up to offset 49, so dib must be at least 36. Fields not
                // set below stay 0.
                std::vector<uint8_t> v(14 + dib, 0);
                v[0] = 'B';
                v[1] = 'M';
                // Where the pixels start: 14 + 40 = 54 with a plain header and no table, 4 more
                // for each table entry.
                put32(v, 10, (uint32_t) (14 + dib + table.size()));
                put32(v, 14, dib);
                put32(v, 18, width);
                put32(v, 22, height);
                // The number of colour planes, which is 1 in a BMP.
                put16(v, 26, 1);
                put16(v, 28, bpp);
                put32(v, 30, compression);
                put32(v, 46, colors_used);
                // Mask i sits at offset 54 + 4 * i and is written only if the header reaches past
                // it. With dib = 52 the tests 44, 48 and 52 pass and 56 fails, so alpha is left
                // out.
                for (size_t i = 0; i < 4; i++)
                        if (dib >= 40 + 4 * (i + 1))
                                put32(v, 54 + 4 * i, masks[i]);
                v.insert(v.end(), table.begin(), table.end());
                v.insert(v.end(), pixels.begin(), pixels.end());
                // Comes last because the total is known only once table and pixels are appended.
                put32(v, 2, (uint32_t) v.size());
                return v;
        }
};

/* Rows bottom first, each padded to a multiple of 4 bytes. */
std::vector<uint8_t> rows(const std::vector<std::vector<uint8_t>> &r) {
        std::vector<uint8_t> v;
        for (auto &row : r) {
                v.insert(v.end(), row.begin(), row.end());
                // Rounding the total also pads the single row, since the earlier rows already end
                // on a multiple of 4. A first row of 5 bytes grows to 8; one of 300 stays as it
                // is.
                v.resize((v.size() + 3) / 4 * 4, 0);
        }
        return v;
}

/* Colour-table entries: blue, green, red, reserved. */
std::vector<uint8_t> palette(const std::vector<std::array<uint8_t, 3>> &rgb) {
        std::vector<uint8_t> v;
        for (auto &c : rgb)
                v.insert(v.end(), { c[2], c[1], c[0], 0 });
        return v;
}

constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL black = { 0, 0, 0, 0 };

// Compares the reserved byte too, which rgb() below leaves out.
bool same(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &a, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &b) {
        return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// Widens the channels to int, so expected values can be plain numbers.
std::array<int, 3> rgb(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &p) {
        return { p.Red, p.Green, p.Blue };
}

EFI_STATUS show(const std::vector<uint8_t> &file, EFI_GRAPHICS_OUTPUT_BLT_PIXEL background = black) {
        return graphics_splash(file.data(), file.size(), background);
}

/* A loaded image carrying one .splash section. */
struct SplashImage {
        std::vector<uint8_t> bytes;
        EFI_LOADED_IMAGE_PROTOCOL li{};
        // One element more than there are sections, and everything starts out empty, so only the
        // splash entry filled in below is present.
        pe_section_span sections[_UNIFIED_SECTION_MAX + 1] = {};
        explicit SplashImage(const std::vector<uint8_t> &bmp) : bytes(0x1000 + bmp.size()) {
                std::memcpy(bytes.data() + 0x1000, bmp.data(), bmp.size());
                // Points into this object's own vector. A copy of the struct would still refer to
                // the first object's bytes, so it is built in place and kept alive during the
                // call.
                li.ImageBase = bytes.data();
                // The 0x1000 matches the place the bitmap was copied to above; the picture is
                // found at ImageBase plus this offset.
                sections[UNIFIED_SECTION_SPLASH] = { bmp.size(), 0x1000, bmp.size(), 0x400 };
        }
};

/* A 100 x 50 picture of 24 bits, every pixel different. */
Bmp picture_24() {
        Bmp b;
        b.width = 100;
        b.height = 50;
        std::vector<std::vector<uint8_t>> r;
        for (uint32_t y = 0; y < b.height; y++) {
                std::vector<uint8_t> row;
                for (uint32_t x = 0; x < b.width; x++)
                        row.insert(row.end(), { (uint8_t) x, (uint8_t) y, (uint8_t) (x ^ y) });
                r.push_back(row);
        }
        b.pixels = rows(r);
        return b;
}

} // namespace

// The default mode is 1024 x 768, which puts the picture at (1024 - 100) / 2 = 462 and (768 - 50)
// / 2 = 359.
TEST(display_splash, a_24_bit_picture_is_drawn_centred_on_black) {
        Firmware fw;
        Graphics gfx(fw);
        SplashImage img(picture_24().build());

        display_splash(&img.li, img.sections);

        // Stops the test here if the count is wrong, because the lines below index the list.
        ASSERT_EQ(gfx.blts.size(), 3u);
        EXPECT_EQ(gfx.blts[0].op, EfiBltVideoFill);
        EXPECT_EQ(gfx.blts[0].width, 1024u);
        EXPECT_EQ(gfx.blts[0].height, 768u);
        // The area under the picture is read from the screen so that pixels can be blended with
        // what is there.
        EXPECT_EQ(gfx.blts[1].op, EfiBltVideoToBltBuffer);
        EXPECT_EQ(gfx.blts[1].sx, 462u);
        EXPECT_EQ(gfx.blts[1].sy, 359u);
        EXPECT_EQ(gfx.blts[2].op, EfiBltBufferToVideo);
        EXPECT_EQ(gfx.blts[2].dx, 462u);
        EXPECT_EQ(gfx.blts[2].dy, 359u);
        EXPECT_EQ(gfx.blts[2].width, 100u);
        EXPECT_EQ(gfx.blts[2].height, 50u);

        for (uint32_t y = 0; y < 768; y++)
                for (uint32_t x = 0; x < 1024; x++) {
                        auto &p = gfx.at(x, y);
                        // The right and lower edges are exclusive: 462 + 100 = 562 and 359 + 50 =
                        // 409.
                        bool inside = x >= 462 && x < 562 && y >= 359 && y < 409;
                        if (!inside) {
                                ASSERT_TRUE(same(p, black)) << x << "," << y;
                                continue;
                        }
                        /* Rows are stored bottom first. */
                        uint32_t px = x - 462, row = 49 - (y - 359);
                        // The top left pixel, (462, 359), has px 0 and row 49, so blue is 0 and
                        // green and red are 49. The bytes arrive exactly as stored; the rounding
                        // loss seen with masked formats does not occur at 24 bits.
                        ASSERT_EQ(p.Blue, (uint8_t) px);
                        ASSERT_EQ(p.Green, (uint8_t) row);
                        ASSERT_EQ(p.Red, (uint8_t) (px ^ row));
                        ASSERT_EQ(p.Reserved, 0);
                }
        EXPECT_EQ(fw.live_pool(), 0u);
        EXPECT_EQ(fw.console(), "");
}

// The vendor has to be "Apple" as a whole, in any letter case; "Apple Inc." gets black like other
// vendors.
TEST(display_splash, background_is_light_grey_only_on_apple_firmware) {
        const std::vector<std::pair<std::u16string, uint8_t>> cases = {
                { u"APPLE", 0xC0 }, { u"Apple", 0xC0 }, { u"apple", 0xC0 }, { u"Apple Inc.", 0 }, { u"EDK II", 0 },
        };
        for (auto &[vendor, level] : cases) {
                SCOPED_TRACE(fake::to_utf8(vendor));
                Firmware fw;
                fw.firmware_vendor = vendor;
                // The assignment above may move the string's buffer, so the system table has to be
                // pointed at it again before the splash code reads it.
                fw.st.FirmwareVendor = fw.firmware_vendor.data();
                Graphics gfx(fw);
                SplashImage img(picture_24().build());
                display_splash(&img.li, img.sections);
                // The corner lies outside the centred picture and shows the plain background.
                EXPECT_TRUE(same(gfx.at(0, 0), { level, level, level, 0 }));
        }
}

TEST(display_splash, no_section_or_no_graphics_output_does_nothing) {
        {
                Firmware fw;
                Graphics gfx(fw);
                SplashImage img(picture_24().build());
                // With an empty splash entry the code returns before it even looks for a graphics
                // output.
                img.sections[UNIFIED_SECTION_SPLASH] = {};
                display_splash(&img.li, img.sections);
                EXPECT_TRUE(gfx.blts.empty());
                EXPECT_EQ(fw.calls(Call::LocateProtocol), 0u);
        }
        Firmware fw;
        // There is a picture and a console control here but no graphics output. The console must
        // then stay in its mode, or the text would vanish with nothing to show instead.
        fake::ConsoleControl console(fw);
        SplashImage img(picture_24().build());
        display_splash(&img.li, img.sections);
        EXPECT_TRUE(console.switches.empty());
        EXPECT_EQ(fw.calls(Call::AllocatePool), 0u);
        EXPECT_EQ(fw.console(), "");

        // A null image is a caller's mistake and halts with an assertion, unlike a missing
        // section, which is an ordinary case.
        EXPECT_FALSE(fw.guard([&] { display_splash(nullptr, img.sections); }));
        EXPECT_NE(fw.halted->console.find("Assertion 'loaded_image' failed"), std::string::npos);
}

// Opaque pixels come out slightly darker because blending multiplies by alpha and shifts right by
// 8: 255 * 255 >> 8 = 254. A full 5-bit channel, 31, counts as 31 * 8 = 248 and ends as 248 * 255
// >> 8 = 247. In the 5-6-5 case the lowest green bit counts as 4 and ends as 4 * 255 >> 8 = 3.
TEST(graphics_splash, masked_pixels_blend_over_the_background) {
        struct Case {
                const char *name;
                uint16_t bpp;
                uint32_t dib;
                std::array<uint32_t, 4> masks;
                uint32_t value;
                std::array<int, 3> expected; /* red, green, blue on black */
        };
        const std::vector<Case> cases = {
                { "16 bits, default masks", 16, 40, {}, 0x7FFF, { 247, 247, 247 } },
                { "16 bits, 5-6-5 masks", 16, 52, { 0xF800, 0x07E0, 0x001F, 0 }, 0xF800 | 0x0020, { 247, 3, 0 } },
                { "32 bits, default masks", 32, 40, {}, 0x00FFFFFF, { 254, 254, 254 } },
                { "32 bits, default masks ignore the top byte", 32, 40, {}, 0x12000080, { 0, 0, 127 } },
                { "32 bits, half alpha", 32, 56, { 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000 }, 0x80FF0000,
                  { 127, 0, 0 } },
                { "32 bits, alpha mask 0 is opaque", 32, 56, { 0x00FF0000, 0x0000FF00, 0x000000FF, 0 }, 0x0000FF00,
                  { 0, 254, 0 } },
                { "32 bits, 52-byte header has no alpha", 32, 52, { 0x000000FF, 0x0000FF00, 0x00FF0000, 0 },
                  0xFF0000FF, { 254, 0, 0 } },
                /* A mask without bits, or with all 32, has no scale: the channel reads as 0. */
                { "empty and full masks", 32, 52, { 0, 0xFFFFFFFF, 0x000000FF, 0 }, 0xFFFFFFFF, { 0, 0, 254 } },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                Firmware fw;
                // One pixel centred in an 8 x 8 mode lands at (8 - 1) / 2 = 3 in both directions,
                // hence the (3, 3) below.
                Graphics gfx(fw, 8, 8);
                Bmp b;
                b.width = b.height = 1;
                b.bpp = c.bpp;
                b.dib = c.dib;
                // Bit fields are declared only where the header has room for masks. At 40 bytes
                // the compression is 0 and the default masks apply.
                b.compression = c.dib >= 52 ? 3 : 0;
                b.masks = c.masks;
                // Always four bytes, low byte first. At 16 bits the upper two are 0 and serve as
                // the row padding.
                b.pixels = { (uint8_t) c.value, (uint8_t) (c.value >> 8), (uint8_t) (c.value >> 16),
                             (uint8_t) (c.value >> 24) };
                ASSERT_EQ(show(b.build()), EFI_SUCCESS);
                EXPECT_EQ(rgb(gfx.at(3, 3)), c.expected);
                /* The reserved byte keeps what was read back. */
                EXPECT_EQ(gfx.at(3, 3).Reserved, 0);
        }
}

// Alpha 0x80 weighs the picture by 128 and the background by 255 - 128 = 127. Green and blue are 0
// in the picture, so only the background's share is left there.
TEST(graphics_splash, alpha_blends_with_the_grey_background) {
        Firmware fw;
        Graphics gfx(fw, 1, 1);
        Bmp b;
        b.width = b.height = 1;
        b.bpp = 32;
        b.dib = 56;
        b.compression = 3;
        b.masks = { 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000 };
        b.pixels = { 0x00, 0x00, 0xFF, 0x80 }; /* 0x80FF0000 */
        // In a 1 x 1 mode the picture covers the whole screen, so the grey it blends with must be
        // what the fill has just put there.
        ASSERT_EQ(show(b.build(), { 0xC0, 0xC0, 0xC0, 0 }), EFI_SUCCESS);
        /* (255 * 128 + 192 * 127) >> 8 and (192 * 127) >> 8 */
        EXPECT_EQ(rgb(gfx.at(0, 0)), (std::array<int, 3>{ 222, 95, 95 }));
}

TEST(graphics_splash, palette_pictures_skip_row_padding_and_unused_bits) {
        const std::array<uint8_t, 3> red = { 0xFF, 0, 0 }, blue = { 0, 0, 0xFF };
        {
                /* 1 bit, 9 wide: 2 bytes a row, then 2 bytes of padding. Bottom row first. */
                Firmware fw;
                Graphics gfx(fw, 9, 2);
                Bmp one;
                one.width = 9;
                one.height = 2;
                one.bpp = 1;
                one.table = palette({ red, blue });
                // The highest bit is the leftmost pixel, so 0xAA 0x80 gives the nine alternating
                // pixels. Padding and unused bits are set to 1, the index of blue, so that taking
                // one for a pixel would show up in the all-red top row.
                one.pixels = { 0xAA, 0x80, 0xFF, 0xFF, /* bottom: 1 0 1 0 1 0 1 0 1 */
                               0x00, 0x7F, 0xFF, 0xFF /* top: all 0, then unused bits */ };
                ASSERT_EQ(show(one.build()), EFI_SUCCESS);
                // Screen row 0 is the second stored row. In the bottom row even columns have index
                // 1, blue, and odd ones index 0, red.
                for (uint32_t x = 0; x < 9; x++) {
                        EXPECT_EQ(rgb(gfx.at(x, 0)), (std::array<int, 3>{ 0xFF, 0, 0 })) << x;
                        EXPECT_EQ(rgb(gfx.at(x, 1)), x % 2 == 0 ? (std::array<int, 3>{ 0, 0, 0xFF })
                                                                 : (std::array<int, 3>{ 0xFF, 0, 0 }))
                                << x;
                }
        }
        /* 4 bits, 3 wide: the low nibble of each row's last byte is not a pixel. */
        Firmware fw;
        Graphics gfx(fw, 3, 1);
        Bmp four;
        four.width = 3;
        four.height = 1;
        four.bpp = 4;
        // Has to agree with the length of the table; at 4 bits a value of 0 would call for 16
        // entries.
        four.colors_used = 3;
        four.table = palette({ red, blue, { 0, 0xFF, 0 } });
        // The high nibble comes first: 0x21 is index 2 then 1, and 0x0F is index 0 then the unused
        // nibble. The result is green, blue, red.
        four.pixels = { 0x21, 0x0F, 0, 0 };
        ASSERT_EQ(show(four.build()), EFI_SUCCESS);
        EXPECT_EQ(rgb(gfx.at(0, 0)), (std::array<int, 3>{ 0, 0xFF, 0 }));
        EXPECT_EQ(rgb(gfx.at(1, 0)), (std::array<int, 3>{ 0, 0, 0xFF }));
        EXPECT_EQ(rgb(gfx.at(2, 0)), (std::array<int, 3>{ 0xFF, 0, 0 }));
}

TEST(graphics_splash, palette_indices_outside_the_table_are_black) {
        Firmware fw;
        Graphics gfx(fw, 3, 1);
        /* Three entries for 8 bits; index 3 and 200 have none. */
        Bmp b;
        b.width = 3;
        b.height = 1;
        b.bpp = 8;
        b.colors_used = 3;
        b.table = palette({ { 1, 2, 3 }, { 4, 5, 6 }, { 7, 8, 9 } });
        // Indices 2, 3 and 200, then one byte of padding. Only index 2 has an entry, the last of
        // the three.
        b.pixels = { 2, 3, 200, 0 };
        // The grey background sets a pixel drawn black apart from one that was skipped and left as
        // filled.
        ASSERT_EQ(show(b.build(), { 0x40, 0x40, 0x40, 0 }), EFI_SUCCESS);
        EXPECT_EQ(rgb(gfx.at(0, 0)), (std::array<int, 3>{ 7, 8, 9 }));
        EXPECT_EQ(rgb(gfx.at(1, 0)), (std::array<int, 3>{ 0, 0, 0 }));
        EXPECT_EQ(rgb(gfx.at(2, 0)), (std::array<int, 3>{ 0, 0, 0 }));

        /* No table at all: the pixel data follows the header directly. */
        b.table.clear();
        // A table left out entirely is accepted although colors_used still says 3, whereas one of
        // the wrong length is refused in the test below. Index 2 now has no entry and turns black.
        ASSERT_EQ(show(b.build(), { 0x40, 0x40, 0x40, 0 }), EFI_SUCCESS);
        EXPECT_EQ(rgb(gfx.at(0, 0)), (std::array<int, 3>{ 0, 0, 0 }));
}

TEST(graphics_splash, bitmaps_that_fail_the_checks_leave_the_screen_untouched) {
        // A valid 2 x 2 picture: 6 bytes a row, padded to 8, so 16 in all. Each rejected case
        // derived from it changes one or a few things.
        auto base = [] {
                Bmp b;
                b.width = 2;
                b.height = 2;
                b.bpp = 24;
                b.pixels = std::vector<uint8_t>(16, 0x55);
                return b;
        };
        // At 8 bits a row is 2 bytes padded to 4, so two rows take 8. The count in the header and
        // the entries really present are set separately, to let them disagree.
        auto palette8 = [&](uint32_t colors_used, size_t table_entries) {
                Bmp b = base();
                b.bpp = 8;
                b.colors_used = colors_used;
                b.table = std::vector<uint8_t>(4 * table_entries, 0x10);
                b.pixels = std::vector<uint8_t>(8, 0);
                return b.build();
        };
        // Patches the finished file, so header fields can contradict the contents.
        auto edit = [&](std::function<void(std::vector<uint8_t> &)> f, Bmp b) {
                auto v = b.build();
                f(v);
                return v;
        };
        // Changes the description before the file is built, so the offset and size fields still
        // fit the contents and the checks behind them are reached.
        auto with = [&](std::function<void(Bmp &)> f) {
                Bmp b = base();
                f(b);
                return b.build();
        };
        struct Case {
                const char *name;
                std::vector<uint8_t> file;
                bool accepted;
        };
        // Several cases sit right at a limit: 53 bytes is one less than both headers, 15 pixel
        // bytes is one less than two rows, and offset 50 falls inside a header that ends at 54.
        // The huge width needs 0xFFFFFFFF * 4 bytes a row, which would wrap in 32 bits. Accepted
        // cases stand next to similar refused ones to show that the length of the table makes the
        // difference.
        const std::vector<Case> cases = {
                { "file size one less", edit([](auto &v) { put32(v, 2, (uint32_t) v.size() - 1); }, base()), false },
                { "53 bytes", std::vector<uint8_t>(53, 'B'), false },
                { "not BM", edit([](auto &v) { v[1] = 'A'; }, base()), false },
                { "pixel offset past the end", edit([](auto &v) { put32(v, 10, (uint32_t) v.size() + 1); }, base()),
                  false },
                { "DIB header of 39 bytes", edit([](auto &v) { put32(v, 14, 39); }, base()), false },
                { "33 bits", with([](Bmp &b) { b.bpp = 33; }), false },
                { "2 bits", with([](Bmp &b) { b.bpp = 2; }), false },
                { "0 bits", with([](Bmp &b) { b.bpp = 0; }), false },
                { "run-length encoding", with([](Bmp &b) { b.compression = 1; }), false },
                { "24 bits with bit fields", with([](Bmp &b) { b.compression = 3; }), false },
                { "32 bits with compression 4", with([](Bmp &b) { b.bpp = 32, b.compression = 4; }), false },
                { "top-down", with([](Bmp &b) { b.height = (uint32_t) -2; }), false },
                { "pixel data cut short", with([](Bmp &b) { b.pixels.resize(15); }), false },
                { "huge width wraps nothing", with([](Bmp &b) { b.width = 0xFFFFFFFF, b.bpp = 32; }), false },
                { "pixel offset inside the DIB header",
                  edit([](auto &v) { put32(v, 10, 14 + 36); }, base()), false },
                { "8 bits, default table of 256 entries", palette8(0, 256), true },
                { "8 bits, 16 entries where 256 are due", palette8(0, 16), false },
                { "8 bits, colours used 16 with 16 entries", palette8(16, 16), true },
                { "8 bits, colours used 16 with 17 entries", palette8(16, 17), false },
                { "24 bits, bytes between header and pixels", with([](Bmp &b) { b.table = { 0, 0, 0, 0 }; }), false },
                /* Twelve bytes of masks after a 40-byte header count as a three-entry table. */
                { "16 bits, masks after a short header, colours used 3",
                  with([](Bmp &b) { b.bpp = 16, b.compression = 3, b.colors_used = 3, b.table = std::vector<uint8_t>(12); }),
                  true },
                { "16 bits, masks after a short header, colours used 0",
                  with([](Bmp &b) { b.bpp = 16, b.compression = 3, b.table = std::vector<uint8_t>(12); }), false },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                Firmware fw;
                Graphics gfx(fw, 4, 4);
                EFI_STATUS err = show(c.file);
                EXPECT_EQ(err == EFI_SUCCESS, c.accepted);
                // A refusal has to come before the first transfer and before the first allocation,
                // so a bad file changes nothing on screen.
                if (!c.accepted) {
                        EXPECT_TRUE(gfx.untouched());
                        EXPECT_TRUE(gfx.blts.empty());
                        EXPECT_EQ(fw.calls(Call::AllocatePool), 0u);
                }
                EXPECT_EQ(fw.live_pool(), 0u);
                EXPECT_EQ(fw.console(), "");
        }
}

TEST(graphics_splash, masks_after_a_short_header_are_not_used) {
        Firmware fw;
        Graphics gfx(fw, 1, 1);
        Bmp b;
        b.width = b.height = 1;
        b.bpp = 16;
        b.compression = 3;
        // Lets the 12 bytes below pass as a table of three entries; with 0 the file would be
        // refused.
        b.colors_used = 3;
        /* 5-6-5 masks where only the 40-byte header's defaults apply. */
        b.table = { 0x00, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0 };
        b.pixels = { 0x00, 0x7C, 0, 0 }; /* 0x7C00: full red in 5-5-5 */
        ASSERT_EQ(show(b.build()), EFI_SUCCESS);
        // Red is 31, which ends as 247. Read as 5-6-5 the same value would be red 15 and green 32,
        // and come out as 119, 127, 0.
        EXPECT_EQ(rgb(gfx.at(0, 0)), (std::array<int, 3>{ 247, 0, 0 }));
}

TEST(graphics_splash, pixel_data_above_64_mib_is_refused) {
        Firmware fw;
        Graphics gfx(fw, 4, 4);
        Bmp b;
        b.bpp = 32;
        b.height = 1;
        // 0x4000000 bytes are 64 MiB, so at 4 bytes a pixel this single row is one pixel over the
        // limit.
        b.width = 0x4000000 / 4 + 1;
        b.pixels = std::vector<uint8_t>((size_t) b.width * 4);
        EXPECT_EQ(show(b.build()), EFI_INVALID_PARAMETER);
        EXPECT_TRUE(gfx.untouched());

        b.width = 0x4000000 / 4;
        b.pixels.resize((size_t) b.width * 4);
        /* Accepted by the checks; this mode is too small to read back a row that long. */
        EXPECT_EQ(show(b.build()), EFI_INVALID_PARAMETER);
        // Both sizes return the same status, so the count tells them apart: here the fill and the
        // read-back were tried, while the larger picture was refused before any transfer.
        EXPECT_EQ(gfx.blts.size(), 2u);
        EXPECT_EQ(fw.live_pool(), 0u);
}

TEST(graphics_splash, firmware_failures_after_the_checks) {
        {
                /* A picture larger than the mode goes to (0, 0); this firmware refuses the read-back,
                 * so the filled screen stays without the picture. */
                Firmware fw;
                // Smaller than the 100 x 50 picture in both directions, so centring would give a
                // negative position; the code uses 0 instead.
                Graphics gfx(fw, 64, 32);
                Bmp b = picture_24();
                EXPECT_EQ(show(b.build(), { 9, 9, 9, 0 }), EFI_INVALID_PARAMETER);
                ASSERT_EQ(gfx.blts.size(), 2u);
                EXPECT_EQ(gfx.blts[1].sx, 0u);
                EXPECT_EQ(gfx.blts[1].sy, 0u);
                EXPECT_TRUE(same(gfx.at(63, 31), { 9, 9, 9, 0 }));
                EXPECT_EQ(fw.live_pool(), 0u);
        }
        {
                Firmware fw;
                Graphics gfx(fw);
                // The first transfer is the fill. Its error is returned at once, before a buffer
                // is allocated.
                fw.fail_next(Call::GraphicsBlt, EFI_DEVICE_ERROR);
                EXPECT_EQ(show(picture_24().build()), EFI_DEVICE_ERROR);
                EXPECT_TRUE(gfx.untouched());
                EXPECT_EQ(fw.calls(Call::AllocatePool), 0u);
        }
        {
                /* The final draw's status is not looked at. */
                Firmware fw;
                Graphics gfx(fw);
                // The 2 lets the fill and the read-back through, so the error hits the draw. The
                // call is still recorded, which makes three.
                fw.fail_next(Call::GraphicsBlt, EFI_DEVICE_ERROR, 2);
                EXPECT_EQ(show(picture_24().build()), EFI_SUCCESS);
                EXPECT_EQ(gfx.blts.size(), 3u);
                EXPECT_EQ(fw.live_pool(), 0u);
        }
        Firmware fw;
        // 54 is the size of both headers, so the length alone would not be a reason to turn the
        // call down.
        EXPECT_FALSE(fw.guard([&] { graphics_splash(nullptr, 54, black); }));
        EXPECT_NE(fw.halted->console.find("Assertion 'content' failed"), std::string::npos);
}

TEST(graphics_splash, the_console_switches_to_graphics_right_before_the_picture) {
        {
                Firmware fw;
                Graphics gfx(fw);
                fake::ConsoleControl console(fw);
                // With a pending count of 1, a single stall of 2500000 microseconds, 2.5 seconds,
                // is expected during the call.
                log_pending_count = 1;
                EXPECT_EQ(show(picture_24().build()), EFI_SUCCESS);
                ASSERT_EQ(console.switches.size(), 1u);
                EXPECT_EQ(console.switches[0].mode, EfiConsoleControlScreenGraphics);
                EXPECT_EQ(fw.stalls, std::vector<uint64_t>{ 2500000 });
                EXPECT_EQ(gfx.blts.size(), 3u);
        }
        /* A failed switch leaves the filled screen without the picture. */
        Firmware fw;
        Graphics gfx(fw);
        fake::ConsoleControl console(fw);
        fw.fail_next(Call::ConsoleSetMode, EFI_DEVICE_ERROR);
        EXPECT_EQ(show(picture_24().build(), { 5, 5, 5, 0 }), EFI_DEVICE_ERROR);
        // Two transfers, the fill and the read-back, show that the switch comes after both and
        // before the draw. The buffer already allocated has to be freed on this path too.
        EXPECT_EQ(gfx.blts.size(), 2u);
        // This point lies inside the area the picture would have covered, so the background colour
        // proves that it was not drawn.
        EXPECT_TRUE(same(gfx.at(512, 384), { 5, 5, 5, 0 }));
        EXPECT_EQ(fw.live_pool(), 0u);
        EXPECT_EQ(fw.console(), "");
}

// Runs the stub's entry point with the picture as a section, so the section lookup, the drawing
// and the return to text mode are tested together.
TEST(boot, the_splash_is_shown_during_the_boot) {
        Firmware fw;
        Graphics gfx(fw);
        fake::ConsoleControl console(fw);
        fake::StubImage img(fw, { { ".linux", fake::text_bytes("MZ"), {}, {} }, { ".splash", picture_24().build(), {}, {} } });

        ASSERT_TRUE(fw.run_entry());

        EXPECT_EQ(gfx.blts.size(), 3u);
        // Screen row 408 is the bottom row of the picture, where blue equals the column. Plain
        // black also has blue 0, so it is the 1 at the next pixel that proves the picture is
        // there.
        EXPECT_EQ(gfx.at(462, 408).Blue, 0);
        EXPECT_EQ(gfx.at(463, 408).Blue, 1);
        /* To graphics for the picture, back to text once the kernel returned. */
        ASSERT_EQ(console.switches.size(), 2u);
        EXPECT_EQ(console.switches[0].mode, EfiConsoleControlScreenGraphics);
        EXPECT_EQ(console.switches[1].mode, EfiConsoleControlScreenText);
        EXPECT_EQ(fw.live_pool(), 0u);
}
