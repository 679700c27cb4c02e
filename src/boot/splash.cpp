#include "splash.h"

#include "console.h"
#include "util.h"

/* BMP file and DIB header fields, little-endian, as offsets from the start of the file. */
enum : size_t {
        BMP_OFF_SIGNATURE = 0,
        BMP_OFF_FILE_SIZE = 2,
        BMP_OFF_PIXEL_OFFSET = 10,
        BMP_OFF_DIB_SIZE = 14,
        BMP_OFF_WIDTH = 18,
        BMP_OFF_HEIGHT = 22,
        BMP_OFF_BPP = 28,
        BMP_OFF_COMPRESSION = 30,
        BMP_OFF_COLORS_USED = 46,
        BMP_OFF_RED_MASK = 54,
        BMP_OFF_GREEN_MASK = 58,
        BMP_OFF_BLUE_MASK = 62,
        BMP_OFF_ALPHA_MASK = 66,
        BMP_FILE_HEADER_SIZE = 14,
        BMP_MIN_SIZE = 54,
        BMP_MIN_DIB_SIZE = 40,
        BMP_DIB_SIZE_WITH_MASKS = 52,
        BMP_DIB_SIZE_WITH_ALPHA = 56,
};

enum : uint32_t {
        BMP_COMPRESSION_RGB = 0,
        BMP_COMPRESSION_BITFIELDS = 3,
};

/* Pixel data beyond this is refused rather than decoded. */
static constexpr uint64_t BMP_MAX_PIXEL_DATA = UINT64_C(0x4000000);

static uint32_t read_le16(const uint8_t *p) {
        return (uint32_t) p[0] | (uint32_t) p[1] << 8;
}

static uint32_t read_le32(const uint8_t *p) {
        return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24;
}

/* One channel of a 16- or 32-bit pixel. A mask without bits, or with more than 8, has no
 * meaningful scale; such a channel reads as 0 rather than dividing by zero. */
struct channel_mask {
        uint32_t mask, shift, scale;
};

static channel_mask channel_mask_make(uint32_t mask) {
        unsigned n = (unsigned) __builtin_popcount(mask);
        return {
                .mask = mask,
                .shift = mask != 0 ? (uint32_t) __builtin_ctz(mask) : 0,
                .scale = n >= 1 && n <= 8 ? 255u / ((1u << n) - 1) : 0,
        };
}

static uint8_t channel_value(uint32_t value, const channel_mask *m) {
        return (uint8_t) ((uint64_t) ((value & m->mask) >> m->shift) * m->scale);
}

struct bmp_picture {
        const uint8_t *content;
        uint32_t width, height, bpp, dib_size;
        uint64_t pixel_offset, row_size;
        uint64_t n_colors;        /* colour-table entries actually present */
        channel_mask red, green, blue, alpha;
        bool has_alpha;
};

/* All the checks, before anything touches the screen. */
static EFI_STATUS bmp_parse(const uint8_t *content, size_t len, bmp_picture *ret) {
        if (len < BMP_MIN_SIZE)
                return EFI_INVALID_PARAMETER;
        if (content[BMP_OFF_SIGNATURE] != 'B' || content[BMP_OFF_SIGNATURE + 1] != 'M')
                return EFI_INVALID_PARAMETER;

        uint64_t file_size = read_le32(content + BMP_OFF_FILE_SIZE);
        if (file_size != len)
                return EFI_INVALID_PARAMETER;

        uint64_t pixel_offset = read_le32(content + BMP_OFF_PIXEL_OFFSET);
        if (pixel_offset > file_size)
                return EFI_INVALID_PARAMETER;

        uint64_t dib_size = read_le32(content + BMP_OFF_DIB_SIZE);
        if (dib_size < BMP_MIN_DIB_SIZE)
                return EFI_INVALID_PARAMETER;

        uint32_t bpp = read_le16(content + BMP_OFF_BPP), compression = read_le32(content + BMP_OFF_COMPRESSION);
        if (bpp > 32)
                return EFI_INVALID_PARAMETER;
        switch (bpp) {
        case 1:
        case 4:
        case 8:
        case 24:
                if (compression != BMP_COMPRESSION_RGB)
                        return EFI_INVALID_PARAMETER;
                break;
        case 16:
        case 32:
                if (compression != BMP_COMPRESSION_RGB && compression != BMP_COMPRESSION_BITFIELDS)
                        return EFI_INVALID_PARAMETER;
                break;
        default:
                return EFI_INVALID_PARAMETER;
        }

        /* Exact 64-bit arithmetic: the width and height are unsigned 32-bit, so a top-down
         * picture (negative height) asks for far too much and is refused here. */
        uint32_t width = read_le32(content + BMP_OFF_WIDTH), height = read_le32(content + BMP_OFF_HEIGHT);
        uint64_t row_size = ((uint64_t) width * bpp + 31) / 32 * 4, needed;
        if (MUL_OVERFLOW(row_size, (uint64_t) height, &needed) || needed > file_size - pixel_offset ||
            needed > BMP_MAX_PIXEL_DATA)
                return EFI_INVALID_PARAMETER;

        uint64_t table_start = BMP_FILE_HEADER_SIZE + dib_size;
        if (pixel_offset < table_start)
                return EFI_INVALID_PARAMETER;

        uint64_t n_colors = 0;
        if (pixel_offset > table_start) {
                uint64_t colors = read_le32(content + BMP_OFF_COLORS_USED);
                if (colors == 0 && bpp <= 8)
                        colors = UINT64_C(1) << bpp;
                if (pixel_offset - table_start != 4 * colors)
                        return EFI_INVALID_PARAMETER;
                n_colors = colors;
        }

        *ret = {
                .content = content,
                .width = width,
                .height = height,
                .bpp = bpp,
                .dib_size = (uint32_t) dib_size,
                .pixel_offset = pixel_offset,
                .row_size = row_size,
                .n_colors = n_colors,
                .red = {},
                .green = {},
                .blue = {},
                .alpha = {},
                .has_alpha = false,
        };

        if (bpp == 16 || bpp == 32) {
                /* The header lies inside the file: pixel_offset >= 14 + dib_size was checked. */
                if (dib_size >= BMP_DIB_SIZE_WITH_MASKS) {
                        ret->red = channel_mask_make(read_le32(content + BMP_OFF_RED_MASK));
                        ret->green = channel_mask_make(read_le32(content + BMP_OFF_GREEN_MASK));
                        ret->blue = channel_mask_make(read_le32(content + BMP_OFF_BLUE_MASK));
                        if (dib_size >= BMP_DIB_SIZE_WITH_ALPHA) {
                                uint32_t a = read_le32(content + BMP_OFF_ALPHA_MASK);
                                ret->has_alpha = a != 0;
                                ret->alpha = channel_mask_make(a);
                        }
                } else if (bpp == 16) {
                        ret->red = channel_mask_make(0x7C00);
                        ret->green = channel_mask_make(0x03E0);
                        ret->blue = channel_mask_make(0x001F);
                } else {
                        ret->red = channel_mask_make(0x00FF0000);
                        ret->green = channel_mask_make(0x0000FF00);
                        ret->blue = channel_mask_make(0x000000FF);
                }
        }
        return EFI_SUCCESS;
}

/* Sets the pixel from colour-table entry `index`. Indices beyond the table that the file holds
 * (or any index when it holds none) would read outside it, so such pixels are black. */
static void bmp_palette_pixel(const bmp_picture *b, uint32_t index, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *out) {
        if (index >= b->n_colors) {
                out->Blue = out->Green = out->Red = 0;
                return;
        }
        const uint8_t *e = b->content + BMP_FILE_HEADER_SIZE + b->dib_size + 4 * (uint64_t) index;
        out->Blue = e[0];
        out->Green = e[1];
        out->Red = e[2];
}

static uint8_t blend(uint8_t c, uint8_t a, uint8_t old) {
        return (uint8_t) (((uint32_t) c * a + (uint32_t) old * (255 - a)) >> 8);
}

/* Fills `buffer` (width x height, top row first), which holds what the screen shows beneath. */
static void bmp_decode(const bmp_picture *b, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buffer) {
        for (uint64_t r = 0; r < b->height; r++) {
                const uint8_t *row = b->content + b->pixel_offset + r * b->row_size;
                EFI_GRAPHICS_OUTPUT_BLT_PIXEL *out = buffer + (b->height - 1 - r) * (uint64_t) b->width;

                for (uint64_t x = 0; x < b->width; x++, out++)
                        switch (b->bpp) {
                        case 1:
                                bmp_palette_pixel(b, (row[x / 8] >> (7 - x % 8)) & 1, out);
                                break;
                        case 4:
                                bmp_palette_pixel(b, (row[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0xF, out);
                                break;
                        case 8:
                                bmp_palette_pixel(b, row[x], out);
                                break;
                        case 24:
                                out->Blue = row[3 * x];
                                out->Green = row[3 * x + 1];
                                out->Red = row[3 * x + 2];
                                break;
                        case 16:
                        case 32: {
                                uint32_t v = b->bpp == 16 ? read_le16(row + 2 * x) : read_le32(row + 4 * x);
                                uint8_t a = b->has_alpha ? channel_value(v, &b->alpha) : 255;
                                out->Red = blend(channel_value(v, &b->red), a, out->Red);
                                out->Green = blend(channel_value(v, &b->green), a, out->Green);
                                out->Blue = blend(channel_value(v, &b->blue), a, out->Blue);
                                break;
                        }
                        default:
                                assert_not_reached();
                        }
        }
}

EFI_STATUS graphics_splash(const uint8_t *content, size_t len, EFI_GRAPHICS_OUTPUT_BLT_PIXEL background) {
        EFI_GRAPHICS_OUTPUT_PROTOCOL *gop;
        EFI_STATUS err;

        assert(content);

        err = locate_protocol(&gop);
        if (err != EFI_SUCCESS)
                return err;

        bmp_picture b;
        err = bmp_parse(content, len, &b);
        if (err != EFI_SUCCESS)
                return err;

        uint32_t hres = gop->Mode->Info->HorizontalResolution, vres = gop->Mode->Info->VerticalResolution;
        UINTN x = b.width < hres ? (hres - b.width) / 2 : 0, y = b.height < vres ? (vres - b.height) / 2 : 0;

        err = gop->Blt(gop, &background, EfiBltVideoFill, 0, 0, 0, 0, hres, vres, 0);
        if (err != EFI_SUCCESS)
                return err;

        /* Read back what lies under the picture, so that its alpha blends over the background. */
        pool_ptr<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer(
                xnew<EFI_GRAPHICS_OUTPUT_BLT_PIXEL>((uint64_t) b.width * b.height));
        err = gop->Blt(gop, buffer.get(), EfiBltVideoToBltBuffer, x, y, 0, 0, b.width, b.height, 0);
        if (err != EFI_SUCCESS)
                return err;

        bmp_decode(&b, buffer.get());

        err = set_console_graphics(true);
        if (err != EFI_SUCCESS)
                return err;

        (void) gop->Blt(gop, buffer.get(), EfiBltBufferToVideo, 0, 0, x, y, b.width, b.height, 0);
        return EFI_SUCCESS;
}
