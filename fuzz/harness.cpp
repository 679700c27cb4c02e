/*
 * Feeds fuzzer bytes to the stub in typed pieces and judges the fake firmware afterwards. A target
 * cuts its input with Input, hands the pieces over in exact-size buffers or firmware tables, runs
 * the stub through run_guarded, and calls expect_clean only when that returned true. Failed checks
 * end in finding, which aborts so that the fuzzer records the input. InputWriter lays bytes out in
 * the order Input reads them, and LLVMFuzzerInitialize can write such seeds to disk instead of
 * fuzzing. The machine helpers build SMBIOS and .hwids data that agree with each other.
 */
#include "harness.h"

#include "boot/devicetree.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace fuzz {

// data may be null when size is 0: nothing is copied then, and n stays 0.
Bytes::Bytes(const uint8_t *data, size_t size) : p(new uint8_t[size ? size : 1]), n(size) {
        if (size)
                std::memcpy(p.get(), data, size);
}

GuardedBytes::GuardedBytes(const uint8_t *data, size_t size) : n(size) {
        size_t page = (size_t) sysconf(_SC_PAGESIZE);
        // Rounds up to whole pages, then adds the guard page. With 4096-byte pages, size 5000
        // gives body 8192, map_len 12288 and p at map + 3192. Size 0 gives body 0, so p is the
        // guard page itself.
        size_t body = (size + page - 1) / page * page;
        map_len = body + page;
        map = mmap(nullptr, map_len, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED)
                abort();
        mprotect((uint8_t *) map + body, page, PROT_NONE);
        // The bytes end where the guard page starts, so reading p[n] faults. The price is that p
        // has whatever alignment the size leaves it.
        p = (uint8_t *) map + body - size;
        if (size)
                std::memcpy(p, data, size);
}

GuardedBytes::~GuardedBytes() {
        munmap(map, map_len);
}

// An exhausted input reads as zeros, so a target can decode its fixed bytes without checking
// lengths.
uint8_t Input::u8() {
        if (left == 0)
                return 0;
        left--;
        return *p++;
}

uint16_t Input::u16() {
        // The low byte is read in its own statement because the operands of | have no fixed
        // evaluation order. Bytes 34 12 give 0x1234; a lone 34 gives 0x0034.
        uint16_t lo = u8();
        return (uint16_t) (lo | u8() << 8);
}

uint32_t Input::u32() {
        uint32_t lo = u16();
        return lo | (uint32_t) u16() << 16;
}

std::vector<uint8_t> Input::part() {
        size_t n = u32();
        // The clamp must come before p + n is formed. A prefix of 100 with 10 bytes left yields
        // those 10 and leaves the input empty.
        if (n > left)
                n = left;
        std::vector<uint8_t> v(p, p + n);
        p += n;
        left -= n;
        return v;
}

std::vector<uint8_t> Input::rest() {
        std::vector<uint8_t> v(p, p + left);
        p += left;
        left = 0;
        return v;
}

InputWriter &InputWriter::u8(uint8_t v) {
        bytes.push_back(v);
        return *this;
}

InputWriter &InputWriter::u16(uint16_t v) {
        return u8((uint8_t) v).u8((uint8_t) (v >> 8));
}

InputWriter &InputWriter::u32(uint32_t v) {
        return u16((uint16_t) v).u16((uint16_t) (v >> 16));
}

// The prefix has 32 bits, so b must be shorter than 4 GiB for Input::part to find its end.
InputWriter &InputWriter::part(const std::vector<uint8_t> &b) {
        u32((uint32_t) b.size());
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
}

// Without a length prefix nothing marks the end, so this has to be the last piece written.
InputWriter &InputWriter::rest(const std::vector<uint8_t> &b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
}

void finding(fake::Firmware *fw, const std::string &what) {
        fprintf(stderr, "\n==== fuzz finding: %s\n", what.c_str());
        if (fw)
                fprintf(stderr, "---- console:\n%s\n----\n", fw->console().c_str());
        fflush(stderr);
        abort();
}

bool run_guarded(fake::Firmware &fw, const std::function<void()> &body, const std::vector<std::string> &expected) {
        if (fw.guard(body))
                return true;
        // Without a halt record the text is empty, no non-empty expected string is found in it,
        // and the run is reported.
        const std::string &console = fw.halted ? fw.halted->console : std::string();
        for (auto &e : expected)
                if (console.find(e) != std::string::npos)
                        return false;
        finding(&fw, "unexpected halt");
}

void expect_clean(fake::Firmware &fw, size_t open_handles, size_t allowed_pool, size_t allowed_pages) {
        // Only the first recorded misuse is printed. The counts below must match exactly: with
        // allowed_pool 1, zero blocks left is a finding too.
        if (!fw.errors.empty())
                finding(&fw, "firmware misuse: " + fw.errors.front());
        if (fw.live_pool() != allowed_pool)
                finding(&fw, "pool blocks left: " + std::to_string(fw.live_pool()) + " (allowed " +
                                     std::to_string(allowed_pool) + ")");
        if (fw.live_pages() != allowed_pages)
                finding(&fw, "page allocations left: " + std::to_string(fw.live_pages()) + " (allowed " +
                                     std::to_string(allowed_pages) + ")");
        if (open_handles != 0)
                finding(&fw, "file handles left open: " + std::to_string(open_handles));
}

} // namespace fuzz

/* With KV_FUZZ_WRITE_SEEDS set, the target writes its seed corpus there (and a comma-separated
 * list of the files for -seed_inputs) and exits instead of fuzzing. */
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
        const char *dir = getenv("KV_FUZZ_WRITE_SEEDS");
        if (!dir)
                return 0;
        auto all = fuzz::seeds();
        std::string list;
        for (size_t i = 0; i < all.size(); i++) {
                // The directory must already exist, as opening a file does not create it. For
                // "out" the seeds are out/seed-0, out/seed-1 and so on, and the list lands beside
                // the directory as out.list.
                std::string name = std::string(dir) + "/seed-" + std::to_string(i);
                std::ofstream f(name, std::ios::binary);
                f.write((const char *) all[i].data(), (std::streamsize) all[i].size());
                if (!f)
                        abort();
                list += (i ? "," : "") + name;
        }
        std::ofstream l(std::string(dir) + ".list");
        l << list;
        l.close(); /* exit() below runs no destructor of this frame */
        if (!l)
                abort();
        exit(0);
}

#include "boot/chid.h"
#include "firmware/smbios.h"

namespace fuzz {

// In the order of chid_smbios_field, because machine_chids passes the texts to chid_calculate by
// index.
static const char *const machine_fields[_CHID_SMBIOS_FIELDS_MAX] = {
        "Acme", "Laptop", "Roadrunner", "RR-1", "Acme Boards", "RB-2",
};

void install_machine_smbios(fake::Smbios &smbios) {
        // Offsets count from the start of the structure, but these vectors begin after its 4-byte
        // header, hence the - 4 throughout. The sizes are the minimum lengths that the stub's
        // lookup asks for.
        std::vector<uint8_t> type1(0x1B - 4, 0), type2(8 - 4, 0);
        type1[4 - 4] = 1;    /* manufacturer */
        // String numbers start at 1, so 3 names machine_fields[2], "Roadrunner".
        type1[5 - 4] = 3;    /* product name */
        type1[0x19 - 4] = 4; /* SKU */
        type1[0x1A - 4] = 2; /* family */
        type2[4 - 4] = 1;
        type2[5 - 4] = 2;
        auto table = fake::smbios_table({
                fake::smbios_structure(1, type1, { machine_fields[0], machine_fields[1], machine_fields[2], machine_fields[3] }),
                fake::smbios_structure(2, type2, { machine_fields[4], machine_fields[5] }),
                fake::smbios_structure(127, {}, {}),
        });
        smbios.install_v3(table);
}

std::vector<EFI_GUID> machine_chids() {
        std::vector<std::u16string> texts;
        for (auto *f : machine_fields)
                texts.push_back(fake::to_u16(f));
        // Pointers are taken only once texts is complete: a growing vector moves its strings, and
        // short ones keep their characters inside the object. The texts skip chid_normalize_field,
        // which would leave them unchanged.
        const char16_t *fields[_CHID_SMBIOS_FIELDS_MAX];
        for (size_t i = 0; i < _CHID_SMBIOS_FIELDS_MAX; i++)
                fields[i] = texts[i].c_str();
        EFI_GUID chids[CHID_TYPES_MAX];
        chid_calculate(fields, chids);
        return std::vector<EFI_GUID>(chids, chids + CHID_TYPES_MAX);
}

std::vector<uint8_t> hwids_table(const std::vector<std::pair<EFI_GUID, std::string>> &devices) {
        std::vector<uint8_t> t, strings;
        // Offsets count from the start of the table, past all entries and the end entry. Two
        // devices give 3 * 28 = 84; if the first string is "a,b", it takes 4 bytes with its NUL
        // and the second starts at 88.
        size_t strings_at = (devices.size() + 1) * sizeof(hwid_device_entry);
        for (auto &[chid, compat] : devices) {
                hwid_device_entry e{};
                e.descriptor = HWID_DEVICE_DESCRIPTOR;
                e.chid = chid;
                e.compatible_offset = compat.empty() ? 0 : (uint32_t) (strings_at + strings.size());
                if (!compat.empty()) {
                        strings.insert(strings.end(), compat.begin(), compat.end());
                        strings.push_back(0);
                }
                auto *b = (const uint8_t *) &e;
                t.insert(t.end(), b, b + sizeof(e));
        }
        // The zero fill is the end entry, whose descriptor is 0. It also lets the last device
        // count, since chid_match wants bytes after each entry.
        t.resize(strings_at, 0);
        t.insert(t.end(), strings.begin(), strings.end());
        return t;
}

} // namespace fuzz

namespace fuzz {

// run_guarded looks for these as substrings of the console text, so they must follow the wording
// of the stub's assertions exactly.
const std::vector<std::string> allocation_halts = {
        "Assertion 'BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS' failed",
        "Assertion 'BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS' failed",
};

void install_firmware_devicetree(fake::Firmware &fw, std::vector<uint8_t> &blob, Bytes &table) {
        static constexpr EFI_GUID dtb_guid = EFI_DTB_TABLE_GUID;
        if (blob.size() < 40) /* not even a whole header */
                return;
        // Writes the length big-endian into bytes 4 to 7, changing the caller's blob as well:
        // 0x1234 bytes become 00 00 12 34.
        for (int k = 0; k < 4; k++)
                blob[4 + k] = (uint8_t) (blob.size() >> (24 - 8 * k));
        table = Bytes(blob.data(), blob.size());
        fw.add_config_table(dtb_guid, table.data());
}

} // namespace fuzz
