/* What every fuzz target shares: the input split into parts, buffers sized exactly to their
 * bytes, the checks after each run (no halt but the expected ones, no pool or page left, no file
 * handle left open, no misuse of the firmware) and the seed-corpus writer. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "firmware/fake.h"

namespace fuzz {

/* A heap copy of exactly n bytes, so that the address sanitizer catches a read one past them. */
struct Bytes {
        std::unique_ptr<uint8_t[]> p;
        size_t n = 0;
        Bytes() = default;
        Bytes(const uint8_t *data, size_t size);
        uint8_t *data() const { return p.get(); }
        size_t size() const { return n; }
};

/* A copy of n bytes that ends right at an inaccessible page, in executable memory: for code the
 * stub jumps into, which must live outside the sanitizer's heap. */
struct GuardedBytes {
        uint8_t *p = nullptr;
        size_t n = 0;
        GuardedBytes(const uint8_t *data, size_t size);
        ~GuardedBytes();
        GuardedBytes(const GuardedBytes &) = delete;
        GuardedBytes &operator=(const GuardedBytes &) = delete;

    private:
        void *map = nullptr;
        size_t map_len = 0;
};

/* Reads an input as a few fixed bytes and then length-prefixed parts; the seed writer below
 * builds inputs in the same shape. A part whose prefix claims more than is left gets the rest. */
class Input {
    public:
        Input(const uint8_t *data, size_t size) : p(data), left(size) {}
        uint8_t u8();
        uint16_t u16();
        uint32_t u32();
        std::vector<uint8_t> part();
        std::vector<uint8_t> rest();
        size_t remaining() const { return left; }

    private:
        const uint8_t *p;
        size_t left;
};

class InputWriter {
    public:
        InputWriter &u8(uint8_t v);
        InputWriter &u16(uint16_t v);
        InputWriter &u32(uint32_t v);
        InputWriter &part(const std::vector<uint8_t> &bytes);
        InputWriter &rest(const std::vector<uint8_t> &bytes);
        std::vector<uint8_t> bytes;
};

/* Runs `body` on the fake; a halt whose console text contains none of `expected_halts` is a
 * finding, and an expected one ends the run without the leak checks (the stub never returned). */
bool run_guarded(fake::Firmware &fw, const std::function<void()> &body,
                 const std::vector<std::string> &expected_halts = {});

/* After a run that returned: no live pool block or page but `allowed_pool`/`allowed_pages`, no
 * firmware misuse, and `open_handles` (when given) at 0. Reports and aborts otherwise. */
void expect_clean(fake::Firmware &fw, size_t open_handles = 0, size_t allowed_pool = 0, size_t allowed_pages = 0);

[[noreturn]] void finding(fake::Firmware *fw, const std::string &what);

/* Installs `blob` as the firmware's own devicetree table when it holds a whole header. The
 * firmware is trusted to give a table as long as its header says, so totalsize is set to the
 * blob's length; only the contents vary. `table` keeps the exact-size copy alive. */
void install_firmware_devicetree(fake::Firmware &fw, std::vector<uint8_t> &blob, Bytes &table);

/* The partitions of the disks that the ESP walk and the GPT targets lay out. */
inline constexpr EFI_GUID esp_id = { 0x11223344, 0x5566, 0x7788, { 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01 } };
inline constexpr EFI_GUID root_id = { 0x33223344, 0x5566, 0x7788, { 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x03 } };
inline constexpr EFI_GUID linux_type = { 0x0fc63daf, 0x8483, 0x4772, { 0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4 } };

/* Implemented by each target: its seed inputs, written from the test builders. */
std::vector<std::vector<uint8_t>> seeds();

} // namespace fuzz

namespace fake {
class Smbios;
}

namespace fuzz {

/* One machine for the targets that match hardware ids: its SMBIOS types 1 and 2 on the fake, and
 * the CHIDs the stub computes from them (for seeds whose .hwids entries should match). */
void install_machine_smbios(fake::Smbios &smbios);
std::vector<EFI_GUID> machine_chids();
/* A .hwids table: one device entry per (CHID, compatible), then the end entry and the strings. */
std::vector<uint8_t> hwids_table(const std::vector<std::pair<EFI_GUID, std::string>> &devices);

} // namespace fuzz

namespace fuzz {

/* A machine with little memory: pool and page requests above `max_bytes` fail with
 * EFI_OUT_OF_RESOURCES, as they would on real hardware, instead of the host filling gigabytes. */
inline void limit_memory(fake::Firmware &fw, uint64_t max_bytes = UINT64_C(64) << 20) {
        fw.memory_limit = max_bytes;
}

/* The halts that an allocation failure makes: allocations that never fail back to the caller. */
extern const std::vector<std::string> allocation_halts;

} // namespace fuzz
