/*
 * Writes PE images as byte vectors and lays them out as they would appear in memory. pe_build
 * reserves the headers first, then appends or places each section's data while filling in its
 * table entry, and writes SizeOfImage last, once the section addresses are known. pe_map reads the
 * same fields back. Both go through pe_put and pe_get, which handle the byte order.
 */
#include "firmware/pe-builder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace fake {

static constexpr uint32_t section_alignment = 0x1000;
// The 112 fixed bytes of a PE32+ optional header plus 16 data directories of 8 bytes each.
static constexpr uint32_t optional_header_size = 240;

static uint32_t align(uint32_t v, uint32_t a) {
        // Rounds up to a multiple of a, which must not be 0: 0x201 with 0x200 gives 0x400, and 0
        // stays 0.
        return (v + a - 1) / a * a;
}

uint32_t pe_get(const std::vector<uint8_t> &image, size_t offset, size_t width) {
        // Reading past the end throws, so truncated headers surface as an exception. The result is
        // 32 bits wide, so width may be at most 4.
        if (offset + width > image.size())
                throw std::out_of_range("pe_get past the end of the image");
        uint32_t v = 0;
        for (size_t i = 0; i < width; i++)
                v |= (uint32_t) image[offset + i] << (8 * i);
        return v;
}

void pe_put(std::vector<uint8_t> &image, size_t offset, size_t width, uint64_t value) {
        // Unlike pe_get, a write past the end grows the image, with zeros in any gap. Value bits
        // above width are dropped: 0x12345 at width 2 stores 45 23.
        if (offset + width > image.size())
                image.resize(offset + width);
        for (size_t i = 0; i < width; i++)
                image[offset + i] = (uint8_t) (value >> (8 * i));
}

std::vector<uint8_t> pe_build(const std::vector<PeSection> &sections, const PeOptions &o) {
        uint32_t file_alignment = o.flat ? section_alignment : 0x200;
        uint32_t table = o.e_lfanew + 0x18 + optional_header_size;
        // With e_lfanew 0x40 and two sections the table starts at 0x148 and ends at 0x198, so the
        // headers take 0x200 bytes, or 0x1000 when flat.
        uint32_t headers = align(table + 40 * (uint32_t) sections.size(), file_alignment);

        std::vector<uint8_t> f(headers, 0);
        f[0] = 'M';
        f[1] = 'Z';
        pe_put(f, 0x3C, 4, o.e_lfanew);
        std::memcpy(f.data() + o.e_lfanew, "PE\0\0", 4);
        size_t pe = o.e_lfanew;
        pe_put(f, pe + PE_MACHINE, 2, o.machine);
        // An override changes only this field; the loop below still writes every section given.
        pe_put(f, pe + PE_NUMBER_OF_SECTIONS, 2, o.number_of_sections.value_or((uint16_t) sections.size()));
        pe_put(f, pe + PE_SIZE_OF_OPTIONAL_HEADER, 2, optional_header_size);
        pe_put(f, pe + 0x16, 2, 0x0022); /* executable, large-address aware */
        pe_put(f, pe + PE_MAGIC, 2, o.magic);
        pe_put(f, pe + 0x18 + 32, 4, section_alignment);
        pe_put(f, pe + 0x18 + 36, 4, file_alignment);
        pe_put(f, pe + PE_MAJOR_IMAGE_VERSION, 2, o.major_image_version);
        pe_put(f, pe + 0x18 + 60, 4, headers);
        pe_put(f, pe + 0x18 + 68, 2, 10); /* EFI application */
        pe_put(f, pe + 0x18 + 108, 4, 16);

        uint32_t va = align(headers, section_alignment), image_end = va;
        for (size_t i = 0; i < sections.size(); i++) {
                const PeSection &s = sections[i];
                uint32_t vsize = s.virtual_size.value_or((uint32_t) s.data.size());
                uint32_t addr = s.virtual_address.value_or(va);
                uint32_t raw_size = align((uint32_t) s.data.size(), file_alignment);
                // Without flat, the file's size is a multiple of file_alignment here, as the
                // headers and each block of raw data are padded to it.
                uint32_t raw = o.flat ? addr : (uint32_t) f.size();
                if (raw_size > 0) {
                        if (f.size() < (size_t) raw + raw_size)
                                f.resize((size_t) raw + raw_size, 0);
                        std::copy(s.data.begin(), s.data.end(), f.begin() + raw);
                }

                size_t h = table + 40 * i;
                // Longer names are cut at 8 bytes; shorter ones end in zeros because the headers
                // were zero-filled.
                std::memcpy(f.data() + h, s.name.data(), std::min<size_t>(s.name.size(), 8));
                pe_put(f, h + 8, 4, vsize);
                pe_put(f, h + 12, 4, addr);
                pe_put(f, h + 16, 4, raw_size);
                pe_put(f, h + 20, 4, raw_size ? raw : 0);
                pe_put(f, h + 36, 4, 0x40000040); /* initialised data, readable */

                if (!s.virtual_address) {
                        // A section of 0x1800 bytes at 0x1000 ends at 0x2800, so the next one goes
                        // to 0x3000. The 1 gives an empty section a page of its own. Sections with
                        // an explicit address move neither va nor image_end.
                        va = align(addr + std::max<uint32_t>({ vsize, raw_size, 1 }), section_alignment);
                        image_end = std::max(image_end, va);
                }
        }
        pe_put(f, pe + PE_SIZE_OF_IMAGE, 4, o.size_of_image.value_or(image_end));
        return f;
}

std::vector<uint8_t> pe_map(const std::vector<uint8_t> &f) {
        size_t pe = pe_get(f, 0x3C, 4);
        uint32_t n = pe_get(f, pe + PE_NUMBER_OF_SECTIONS, 2);
        size_t table = pe + 0x18 + pe_get(f, pe + PE_SIZE_OF_OPTIONAL_HEADER, 2);
        uint32_t size = pe_get(f, pe + PE_SIZE_OF_IMAGE, 4);
        uint32_t headers = pe_get(f, pe + 0x18 + 60, 4);

        std::vector<uint8_t> m(size, 0);
        std::copy(f.begin(), f.begin() + std::min<size_t>({ headers, f.size(), size }), m.begin());
        for (uint32_t i = 0; i < n; i++) {
                size_t h = table + 40 * i;
                uint64_t vsize = pe_get(f, h + 8, 4), addr = pe_get(f, h + 12, 4);
                uint64_t raw_size = pe_get(f, h + 16, 4), raw = pe_get(f, h + 20, 4);
                uint64_t len = std::min(vsize, raw_size);
                // Only the bytes to be copied must fit, so a section whose zero tail runs past the
                // image is still mapped. LoadImage instead refuses the whole file.
                if (addr + len > size || raw + len > f.size())
                        continue; /* a section outside the image maps nowhere */
                std::copy(f.begin() + raw, f.begin() + raw + len, m.begin() + addr);
        }
        return m;
}

} // namespace fake
