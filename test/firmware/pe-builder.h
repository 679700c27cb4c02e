/* Builds small PE32+ images with named sections for the host tests: the stub's own image, add-ons
 * and kernels. */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fake {

struct PeSection {
        std::string name; /* up to 8 bytes; 8 leave no terminating zero */
        std::vector<uint8_t> data;
        std::optional<uint32_t> virtual_size = {};    /* default: the size of data */
        std::optional<uint32_t> virtual_address = {}; /* default: the next free 4 KiB boundary */
};

struct PeOptions {
        uint16_t machine = 0x8664;
        uint16_t magic = 0x20B;
        uint16_t major_image_version = 3;
        uint32_t e_lfanew = 0x40;
        /* File offsets equal the section addresses, as in a Linux bzImage. */
        bool flat = false;
        std::optional<uint32_t> size_of_image;      /* default: the end of the last section */
        std::optional<uint16_t> number_of_sections; /* default: the number of sections given */
};

/* PE field offsets from the start of the PE signature. */
inline constexpr size_t PE_MACHINE = 4, PE_NUMBER_OF_SECTIONS = 6, PE_SIZE_OF_OPTIONAL_HEADER = 0x14, PE_MAGIC = 0x18,
                        PE_MAJOR_IMAGE_VERSION = 0x18 + 0x2C, PE_SIZE_OF_IMAGE = 0x18 + 0x38;

/* The image in file layout. */
std::vector<uint8_t> pe_build(const std::vector<PeSection> &sections, const PeOptions &options = {});

/* The image as a loader lays it out: SizeOfImage bytes, the headers at 0, each section's raw bytes
 * (at most its VirtualSize) at its VirtualAddress, zeros elsewhere. */
std::vector<uint8_t> pe_map(const std::vector<uint8_t> &file);

/* Little-endian accessors for patching and checking headers. */
uint32_t pe_get(const std::vector<uint8_t> &image, size_t offset, size_t width);
void pe_put(std::vector<uint8_t> &image, size_t offset, size_t width, uint64_t value);

} // namespace fake
