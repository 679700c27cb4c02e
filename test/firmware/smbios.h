/* SMBIOS for the fake firmware: structure tables built from (type, formatted bytes, strings) and
 * published through SMBIOS 2.x and 3 entry points among the configuration tables. Tables are
 * placed below 2 GiB (the 2.x entry point has a 32-bit address) and end right at an inaccessible
 * page, so a read past a table's stated size faults. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "firmware/fake.h"

namespace fake {

/* One structure: the 4-byte header (length = 4 + formatted.size()), the formatted bytes after it
 * and the string set ("\0\0" when there are no strings). */
std::vector<uint8_t> smbios_structure(uint8_t type, const std::vector<uint8_t> &formatted,
                                      const std::vector<std::string> &strings, uint16_t handle = 0);

/* Concatenation of structures, for tables that need more than one. */
std::vector<uint8_t> smbios_table(const std::vector<std::vector<uint8_t>> &structures);

class Smbios {
    public:
        explicit Smbios(Firmware &fw) : fw(fw) {}
        ~Smbios();
        Smbios(const Smbios &) = delete;
        Smbios &operator=(const Smbios &) = delete;

        /* Copies bytes into guarded low memory; the returned pointer's last byte is the last
         * accessible one. */
        uint8_t *place(const std::vector<uint8_t> &bytes);

        /* Publish a table. `size` defaults to the table's length; `address` overrides where the
         * entry point points (0 for none). Return the entry point, which tests may edit. */
        uint8_t *install_v3(const std::vector<uint8_t> &table, uint8_t length_byte = 0x18);
        uint8_t *install_v2(const std::vector<uint8_t> &table, uint8_t length_byte = 0x1F);
        uint8_t *install_v3_at(uint64_t address, uint32_t size, uint8_t length_byte = 0x18);
        uint8_t *install_v2_at(uint32_t address, uint16_t size, uint8_t length_byte = 0x1F);

    private:
        Firmware &fw;
        struct Mapping {
                void *base;
                size_t len;
        };
        std::vector<Mapping> mappings;
};

} // namespace fake
