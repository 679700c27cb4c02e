/*
 * Builds SMBIOS structures and tables as byte vectors and publishes them through entry points in
 * the firmware's configuration tables. A table and its entry point each get their own mapping from
 * place(), which ends at an inaccessible page. The mappings belong to the Smbios object, so
 * pointers it returned die with it.
 */
#include "firmware/smbios.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "boot/smbios.h"

namespace fake {

std::vector<uint8_t> smbios_structure(uint8_t type, const std::vector<uint8_t> &formatted,
                                      const std::vector<std::string> &strings, uint16_t handle) {
        // The header stores the length in one byte, so at most 251 formatted bytes fit after the
        // 4-byte header.
        if (formatted.size() + 4 > 255)
                throw std::logic_error("formatted area too long");
        std::vector<uint8_t> v = { type, (uint8_t) (4 + formatted.size()), (uint8_t) handle, (uint8_t) (handle >> 8) };
        v.insert(v.end(), formatted.begin(), formatted.end());
        for (auto &s : strings) {
                v.insert(v.end(), s.begin(), s.end());
                v.push_back(0);
        }
        // Each string brings its own NUL and the push below closes the set. Without strings that
        // would leave a single NUL, so one is added: "A", "B" gives 41 00 42 00 00, none gives 00
        // 00.
        if (strings.empty())
                v.push_back(0);
        v.push_back(0);
        return v;
}

std::vector<uint8_t> smbios_table(const std::vector<std::vector<uint8_t>> &structures) {
        std::vector<uint8_t> v;
        for (auto &s : structures)
                v.insert(v.end(), s.begin(), s.end());
        return v;
}

Smbios::~Smbios() {
        for (auto &m : mappings)
                munmap(m.base, m.len);
}

uint8_t *Smbios::place(const std::vector<uint8_t> &bytes) {
        size_t page = (size_t) sysconf(_SC_PAGESIZE);
        // Rounds up to whole pages. With 4096-byte pages, 5000 bytes take two data pages plus the
        // guard, and the data starts at base + 3192. The start is therefore not aligned in
        // general. Empty input still maps one data page and returns the guard's own address.
        size_t data_pages = (bytes.size() + page - 1) / page;
        if (data_pages == 0)
                data_pages = 1;
        size_t len = (data_pages + 1) * page;
        void *base = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (base == MAP_FAILED)
                throw std::runtime_error("no low memory for an SMBIOS table");
        // Recorded before mprotect can fail, so the destructor still unmaps it.
        mappings.push_back({ base, len });
        uint8_t *guard = (uint8_t *) base + data_pages * page;
        if (mprotect(guard, page, PROT_NONE) != 0)
                throw std::runtime_error("cannot protect the guard page");
        uint8_t *p = guard - bytes.size();
        if (!bytes.empty())
                std::memcpy(p, bytes.data(), bytes.size());
        return p;
}

static void put_le(uint8_t *p, uint64_t v, size_t n) {
        for (size_t i = 0; i < n; i++)
                p[i] = (uint8_t) (v >> (8 * i));
}

uint8_t *Smbios::install_v3_at(uint64_t address, uint32_t size, uint8_t length_byte) {
        std::vector<uint8_t> ep(0x18, 0);
        std::memcpy(ep.data(), "_SM3_", 5);
        // Stored as given, while the buffer stays 0x18 bytes, so a caller can publish an entry
        // point that misstates its length.
        ep[6] = length_byte;
        ep[7] = 3;
        put_le(&ep[0x0C], size, 4);
        put_le(&ep[0x10], address, 8);
        uint8_t *p = place(ep);
        static constexpr EFI_GUID guid = SMBIOS3_TABLE_GUID;
        fw.add_config_table(guid, p);
        return p;
}

uint8_t *Smbios::install_v2_at(uint32_t address, uint16_t size, uint8_t length_byte) {
        std::vector<uint8_t> ep(0x1F, 0);
        std::memcpy(ep.data(), "_SM_", 4);
        ep[5] = length_byte;
        ep[6] = 2;
        ep[7] = 8;
        std::memcpy(&ep[0x10], "_DMI_", 5);
        put_le(&ep[0x16], size, 2);
        put_le(&ep[0x18], address, 4);
        uint8_t *p = place(ep);
        static constexpr EFI_GUID guid = SMBIOS_TABLE_GUID;
        fw.add_config_table(guid, p);
        return p;
}

uint8_t *Smbios::install_v3(const std::vector<uint8_t> &table, uint8_t length_byte) {
        uint8_t *t = place(table);
        return install_v3_at((uint64_t) (uintptr_t) t, (uint32_t) table.size(), length_byte);
}

uint8_t *Smbios::install_v2(const std::vector<uint8_t> &table, uint8_t length_byte) {
        uint8_t *t = place(table);
        // The 2.x entry point holds a 32-bit address and a 16-bit size; without this check the
        // casts below would silently truncate them.
        if ((uintptr_t) t > UINT32_MAX || table.size() > UINT16_MAX)
                throw std::logic_error("SMBIOS 2.x table out of reach");
        return install_v2_at((uint32_t) (uintptr_t) t, (uint16_t) table.size(), length_byte);
}

} // namespace fake
