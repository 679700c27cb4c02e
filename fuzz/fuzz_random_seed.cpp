/* The random-seed refresh: the seed file on the ESP, an earlier seed table (its size field
 * included), the system token and the RNG, under Secure Boot or not. The new table may stay (the
 * kernel gets it); nothing else may, and the root directory is closed. */
#include "boot/efi/protocol/simple-file-system.h"
#include "boot/random-seed.h"
#include "boot/util.h"
#include "firmware/files.h"
#include "firmware/rng.h"
#include "harness.h"

enum : uint8_t {
        MODE_RNG = 1 << 0,
        MODE_SECURE_BOOT = 1 << 1,
        MODE_PREVIOUS = 1 << 2,   /* a part: the earlier table, its size field first */
        MODE_TOKEN = 1 << 3,      /* a part: LoaderSystemToken */
        MODE_READ_ONLY = 1 << 4,
        MODE_NO_FILE = 1 << 5,
};

static constexpr EFI_GUID global_guid = { 0x8be4df61, 0x93ca, 0x11d2, { 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c } };
static constexpr EFI_GUID loader_guid = { 0x4a67b082, 0x0a4c, 0x41cf, { 0xb6, 0xc7, 0x44, 0x0b, 0x29, 0xbb, 0x8c, 0x4f } };
static constexpr EFI_GUID seed_table_guid = LINUX_EFI_RANDOM_SEED_TABLE_GUID;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        fuzz::Input in(data, size);
        uint8_t mode = in.u8();
        std::vector<uint8_t> previous = (mode & MODE_PREVIOUS) ? in.part() : std::vector<uint8_t>{};
        std::vector<uint8_t> token = (mode & MODE_TOKEN) ? in.part() : std::vector<uint8_t>{};
        std::vector<uint8_t> file = in.rest();

        fake::Firmware fw;
        fuzz::limit_memory(fw);
        fake::Files files(fw);
        std::optional<fake::Rng> rng;
        if (mode & MODE_RNG)
                rng.emplace(fw);
        if (mode & MODE_SECURE_BOOT)
                fw.set_variable(global_guid, u"SecureBoot", { 1 });
        if (mode & MODE_TOKEN)
                fw.set_variable(loader_guid, u"LoaderSystemToken", token);

        fake::Volume &volume = files.add_volume();
        volume.write_protected = mode & MODE_READ_ONLY;
        if (!(mode & MODE_NO_FILE))
                files.add_file(volume, u"\\loader\\random-seed", file);

        /* A predecessor's table in pool memory, exactly as long as the stub may read of it: its
         * header and at most 512 of the bytes its size field states. */
        if (previous.size() >= 4) {
                uint32_t stated = (uint32_t) fuzz::Input(previous.data(), 4).u32();
                size_t n = 4 + std::min<uint32_t>(stated, 512);
                void *table = nullptr;
                if (fw.bs.AllocatePool(EfiACPIReclaimMemory, n, &table) != EFI_SUCCESS)
                        return 0;
                previous.resize(n);
                memcpy(table, previous.data(), n);
                fw.add_config_table(seed_table_guid, table);
        }

        EFI_FILE_PROTOCOL *root = nullptr;
        if (volume.protocol.OpenVolume(&volume.protocol, &root) != EFI_SUCCESS)
                fuzz::finding(&fw, "fake volume did not open");

        bool returned = fuzz::run_guarded(fw, [&] { (void) process_random_seed(root); }, fuzz::allocation_halts);
        if (!returned)
                return 0;
        /* The seed table the kernel gets, the new one or the earlier one, is the one block left. */
        void *table = fw.config_table(seed_table_guid);
        size_t kept = table && fw.pool.count((uintptr_t) table) ? 1 : 0;
        if (table && !kept)
                fuzz::finding(&fw, "the seed table points to released memory");
        fuzz::expect_clean(fw, files.open_handles(), kept);
        return 0;
}

std::vector<std::vector<uint8_t>> fuzz::seeds() {
        std::vector<std::vector<uint8_t>> out;
        auto add = [&](uint8_t mode, const std::vector<uint8_t> &previous, const std::vector<uint8_t> &token,
                       const std::vector<uint8_t> &file) {
                InputWriter w;
                w.u8(mode);
                if (mode & MODE_PREVIOUS)
                        w.part(previous);
                if (mode & MODE_TOKEN)
                        w.part(token);
                out.push_back(w.rest(file).bytes);
        };
        std::vector<uint8_t> seed32(32, 0x5A), seed512(512, 0x33), token32(32, 0x77), token16(16, 0x66);
        auto table = [](uint32_t size, size_t n) {
                std::vector<uint8_t> t = { (uint8_t) size, (uint8_t) (size >> 8), (uint8_t) (size >> 16),
                                           (uint8_t) (size >> 24) };
                t.resize(4 + n, 0xC1);
                return t;
        };
        add(MODE_RNG, {}, {}, seed32);
        add(MODE_RNG | MODE_TOKEN, {}, token32, seed512);
        add(MODE_PREVIOUS, table(32, 32), {}, seed32);
        add(MODE_PREVIOUS | MODE_SECURE_BOOT, table(16, 16), {}, seed32);
        add(MODE_PREVIOUS | MODE_RNG, table(0xFFFFFFFF, 512), {}, seed32);
        add(MODE_TOKEN, {}, token32, seed32);
        add(MODE_TOKEN, {}, token16, seed32);
        add(MODE_TOKEN | MODE_SECURE_BOOT, {}, token32, seed32);
        add(MODE_RNG | MODE_READ_ONLY, {}, {}, seed32);
        add(MODE_RNG | MODE_NO_FILE, {}, {}, {});
        add(MODE_RNG, {}, {}, std::vector<uint8_t>(31, 1));
        return out;
}
