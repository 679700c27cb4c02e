/*
 * Tests the boot-time refresh of the random seed against a simulated firmware. SeedMachine builds
 * a machine from an Offer, a test may inject a fault, and then process_random_seed,
 * refresh_random_seed or the complete entry point runs on it. The expected result is computed
 * separately: key repeats the hashing over the inputs a Hashed names, and expect_refreshed derives
 * the file seed and the table seed from it. Runs that must stop early go to expect_untouched
 * instead. Both read the state the run left behind, including the contents of freed blocks, so
 * they have to come after it.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>

#include "boot/efi/protocol/device-path.h"
#include "boot/efivars.h"
#include "boot/random-seed.h"
#include "boot/stub.h"
#include "boot/util.h"
#include "firmware/fake.h"
#include "firmware/files.h"
#include "firmware/pe-builder.h"
#include "firmware/rng.h"

using fake::Call;
using fake::Files;
using fake::Firmware;
using fake::Rng;
using fake::Volume;

using bytes = std::vector<uint8_t>;

static constexpr EFI_GUID seed_table_guid = LINUX_EFI_RANDOM_SEED_TABLE_GUID;
static const std::u16string seed_path = u"\\loader\\random-seed";

// Byte i is start + 13 * i modulo 256, so start 0x40 gives 0x40, 0x4d, 0x5a. The table, the token
// and the file use different starts, so their bytes differ at the same offset.
static bytes pattern(size_t n, uint8_t start) {
        bytes v(n);
        for (size_t i = 0; i < n; i++)
                v[i] = (uint8_t) (start + i * 13);
        return v;
}

static bytes sha256(const bytes &in) {
        bytes d(32);
        unsigned len = 0;
        EXPECT_EQ(EVP_Digest(in.data(), in.size(), d.data(), &len, EVP_sha256(), nullptr), 1);
        return d;
}

// Writes the length as eight bytes, lowest first: a 32-byte part starts with 0x20 and seven zeros.
// An empty part still adds its eight zero bytes, so a missing input keeps its place and bytes
// cannot shift from one part into the next unnoticed.
static void put_sized(bytes &out, const bytes &part) {
        for (size_t i = 0; i < 8; i++)
                out.push_back((uint8_t) ((uint64_t) part.size() >> (8 * i)));
        out.insert(out.end(), part.begin(), part.end());
}

/* What a machine offers the refresh. */
struct Offer {
        // An empty optional means the item is absent, while 0 means an item of length zero. For
        // the token the two differ: an empty token is expected to log a line, an absent one is
        // not. Cases name only the fields that differ from these defaults.
        std::optional<uint32_t> earlier = 32; /* size field of an earlier table */
        bool rng = true;
        bool secure_boot = false;
        std::optional<size_t> token = 32;
        std::optional<size_t> file = 4096;
};

/* What the refresh is expected to have hashed, beyond what the setup implies. */
struct Hashed {
        bool rng = true;   /* RNG bytes, when the setup has an RNG */
        bool token = true; /* token bytes, when the setup has a token */
        bool counter = true;
        bool time = true;
};

// fw is declared first because files and rng are built on it; destruction runs in reverse, so they
// go before it. earlier_bytes, token and file hold what was planted, for comparison after the run.
// A test may overwrite file to state a different expected content.
struct SeedMachine {
        Firmware fw;
        Files files{ fw };
        std::optional<Rng> rng;
        Volume *esp = nullptr;
        random_seed_table *earlier = nullptr;
        bytes earlier_bytes, token, file;
        Offer setup;
        fake::GptSetup gpt{};

        /* on_disk: the ESP is the first partition of a GPT disk whose second partition holds the
         * stub. */
        explicit SeedMachine(const Offer &s, bool on_disk = false) : setup(s) {
                // A nonzero count lets key tell a counter that was hashed from one that failed,
                // which it takes as 0. keep_freed preserves the contents of released blocks for
                // the wiping checks.
                fw.monotonic_count = 77;
                fw.keep_freed = true;
                if (s.earlier) {
                        // The size field may state more than is allocated: 0xFFFFFFFF is stored as
                        // given, but only 512 seed bytes exist, in a block of 516. The expected
                        // hash then covers those 512 bytes. A stated size of 32 gives a block of
                        // 36.
                        uint32_t stored = std::min<uint32_t>(*s.earlier, 512);
                        EXPECT_EQ(BS->AllocatePool(EfiBootServicesData, 4 + stored, (void **) &earlier), EFI_SUCCESS);
                        earlier->size = *s.earlier;
                        earlier_bytes = pattern(stored, 0x40);
                        std::memcpy(earlier->seed, earlier_bytes.data(), stored);
                        fw.add_config_table(seed_table_guid, earlier);
                }
                if (s.rng)
                        rng.emplace(fw);
                if (s.secure_boot)
                        fw.set_variable(efi_global_guid, u"SecureBoot", { 1 });
                if (s.token) {
                        token = pattern(*s.token, 0x90);
                        fw.set_variable(loader_guid, u"LoaderSystemToken", token);
                }
                if (on_disk) {
                        // These are the standard GPT types for an EFI system partition and for
                        // Linux data. Tests on this disk pass the second partition's handle, so
                        // the refresh has to find the ESP through the partition table.
                        static constexpr EFI_GUID esp_type = { 0xc12a7328, 0xf81f, 0x11d2, { 0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b } };
                        static constexpr EFI_GUID linux_type = { 0x0fc63daf, 0x8483, 0x4772, { 0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4 } };
                        std::vector<fake::GptPartition> parts = { { esp_type, { 1, 2, 3, { 4 } }, 40, 1039 },
                                                                  { linux_type, { 5, 6, 7, { 8 } }, 1040, 2000 } };
                        gpt = files.add_gpt_disk(fake::dp_node(HARDWARE_DEVICE_PATH, 1, { 0, 2 }),
                                                 fake::gpt_disk(2048, parts), parts);
                        esp = &files.add_volume(gpt.partitions[0]);
                } else
                        esp = &files.add_volume();
                if (s.file) {
                        file = pattern(*s.file, 0x01);
                        files.add_file(*esp, seed_path, file);
                }
        }

        EFI_FILE_PROTOCOL *root() {
                EFI_FILE_PROTOCOL *r = nullptr;
                EXPECT_EQ(open_volume(esp->handle, &r), EFI_SUCCESS);
                return r;
        }

        /* What the one 32-byte request got; the boot asks for other bytes before it. */
        bytes rng_seed_bytes() const {
                // The delivered bytes of all requests lie one after another, so off adds up the
                // sizes passed over: requests of 8 and then 32 give bytes 8 to 39. The request is
                // recognised by size alone, and the first of exactly 32 bytes is taken.
                size_t off = 0;
                for (UINTN n : rng->requests) {
                        if (n == 32)
                                return bytes(rng->delivered.begin() + off, rng->delivered.begin() + off + 32);
                        off += n;
                }
                ADD_FAILURE() << "no 32-byte RNG request";
                return {};
        }

        // Rebuilds the hash input in its fixed order: label, earlier table, RNG, token, file,
        // counter, time. The label goes in bare, without a length or a closing NUL; the other
        // parts are sized. Order and lengths shape the result, so a change in the refresh has to
        // be repeated here.
        bytes key(const Hashed &h) const {
                bytes in = { 'k', 'o', 'r', 'v', 'a', 'n', 'e', '-', 'b', 'o', 'o', 't', ' ', 'r', 'a', 'n', 'd',
                             'o', 'm', ' ', 's', 'e', 'e', 'd', ' ', 'l', 'a', 'b', 'e', 'l', ' ', 'v', '1' };
                put_sized(in, earlier_bytes);
                // setup.rng is tested first because rng is empty on a machine without one, and
                // rng_seed_bytes dereferences it.
                put_sized(in, setup.rng && h.rng ? rng_seed_bytes() : bytes{});
                put_sized(in, h.token ? token : bytes{});
                put_sized(in, file);
                // A failed counter still counts as eight zero bytes behind a length of 8, whereas
                // a failed clock below leaves only a length of 0. Treating them alike would change
                // the hash.
                uint64_t counter = h.counter ? 77 : 0;
                put_sized(in, bytes((uint8_t *) &counter, (uint8_t *) &counter + 8));
                put_sized(in, h.time ? bytes((const uint8_t *) &fw.time, (const uint8_t *) &fw.time + 16) : bytes{});
                return sha256(in);
        }

        // A missing file reads as empty, which equals the file member of a setup without one.
        bytes seed_file() {
                auto *n = files.lookup(*esp, seed_path);
                return n ? n->data : bytes{};
        }

        size_t seed_tables() const {
                size_t n = 0;
                for (auto &t : fw.config_tables)
                        n += efi_guid_equal(&t.VendorGuid, &seed_table_guid);
                return n;
        }

        /* No block went back to the firmware still holding the token or the old file's seed. */
        void expect_secrets_wiped_before_release(const std::string &name) {
                auto released_holding = [&](const bytes &secret) {
                        for (auto &f : fw.freed)
                                if (std::search(f.bytes.begin(), f.bytes.end(), secret.begin(), secret.end()) != f.bytes.end())
                                        return true;
                        return false;
                };
                // An empty byte string is found at the start of any block, so without this guard a
                // machine with no token would fail the check.
                if (!token.empty()) {
                        EXPECT_FALSE(released_holding(token)) << name << ": the system token";
                }
                if (file.size() >= 32) {
                        EXPECT_FALSE(released_holding(bytes(file.begin(), file.begin() + 32))) << name << ": the seed file";
                }
        }

        /* Nothing changed: the file as it was, the earlier table (if any) installed and intact. */
        void expect_untouched(const std::string &name) {
                expect_secrets_wiped_before_release(name);
                // file is the expected content, not always the original: the failure test replaces
                // it when a run got as far as clearing or rewriting the file.
                EXPECT_EQ(seed_file(), file) << name;
                EXPECT_EQ(fw.config_table(seed_table_guid), (void *) earlier) << name;
                if (earlier) {
                        EXPECT_EQ(earlier->size, *setup.earlier) << name;
                        EXPECT_EQ(bytes(earlier->seed, earlier->seed + earlier_bytes.size()), earlier_bytes) << name;
                }
                // Only the earlier table may still be allocated. Buffers, and a new table that
                // could not be installed, must have been freed.
                EXPECT_EQ(fw.live_pool(), earlier ? 1u : 0u) << name;
                EXPECT_EQ(files.open_handles(), 0u) << name;
        }

        // Needs a run that should have succeeded and the inputs it should have hashed. An ASSERT
        // that fails here leaves only this method, so the calling loop goes on to its next checks.
        void expect_refreshed(const std::string &name, const Hashed &h) {
                bytes k = key(h);
                // One key yields both seeds: a byte 0 or 1 is appended and the result hashed
                // again. The seed on disk therefore differs from the one in the table, and neither
                // is the key itself.
                bytes file_seed = sha256([&] { bytes b = k; b.push_back(0); return b; }());
                bytes table_seed = sha256([&] { bytes b = k; b.push_back(1); return b; }());

                bytes want = file_seed;
                // The seed fills the first 32 bytes and the rest is zero, so a 4096-byte file ends
                // in 4064 zeros and a 32-byte file in none. The size must stay as it was. The file
                // needs at least 32 bytes here, since resize would cut the seed.
                want.resize(file.size(), 0);
                EXPECT_EQ(seed_file(), want) << name;

                EXPECT_EQ(seed_tables(), 1u) << name;
                auto *t = (random_seed_table *) fw.config_table(seed_table_guid);
                ASSERT_NE(t, nullptr) << name;
                EXPECT_NE(t, earlier) << name;
                EXPECT_EQ(t->size, 32u) << name;
                EXPECT_EQ(bytes(t->seed, t->seed + 32), table_seed) << name;
                EXPECT_NE(file_seed, table_seed) << name;
                auto it = fw.pool.find((uintptr_t) t);
                ASSERT_NE(it, fw.pool.end()) << name;
                // The operating system may still read ACPI reclaim memory after boot services end,
                // while boot services data, used for the earlier table, is then free for reuse.
                // The 36 bytes are the 4-byte size field and the 32-byte seed.
                EXPECT_EQ(it->second.type, EfiACPIReclaimMemory) << name;
                EXPECT_EQ(it->second.size, 36u) << name;

                if (setup.rng && h.rng) {
                        EXPECT_EQ(rng->algorithms.back(), nullptr) << name << ": the default algorithm";
                }
                /* The new table is the only block left: the earlier one went once replaced, its
                 * size field and seed wiped first. */
                EXPECT_EQ(fw.live_pool(), 1u) << name;
                if (earlier) {
                        // The whole block has to read as zero: 36 bytes for the default table, 516
                        // for the one stating 4 GiB.
                        const bytes *held = fw.freed_bytes(earlier);
                        ASSERT_NE(held, nullptr) << name;
                        EXPECT_EQ(*held, bytes(held->size(), 0)) << name << ": the earlier table";
                }
                expect_secrets_wiped_before_release(name);
                EXPECT_EQ(files.open_handles(), 0u) << name;
                EXPECT_TRUE(fw.errors.empty()) << name;
        }
};

// Returns a regular expression, with any digits accepted as the line number. message is inserted
// unescaped, so special characters in it need their own backslash. Callers match it against the
// entire console, so an extra line of output fails the case too.
static std::string log_line(const char *function, const char *message) {
        return std::string("src/boot/random-seed:[0-9]+@") + function + ": " + message + "\r\n";
}

// Shows which combinations are enough. With an RNG, a 5-byte token or none will do. Without one, a
// 32-byte earlier table suffices even under Secure Boot, while a token helps only with Secure Boot
// off and at full length: 32 bytes pass, 31 do not.
TEST(random_seed, refreshes_with_whatever_entropy_the_machine_offers) {
        struct {
                const char *name;
                Offer setup;
                bool refreshed;
                Hashed hashed = {};
        } cases[] = {
                { "earlier table, RNG, token, 4096-byte file", {}, true },
                { "no table, no RNG, Secure Boot off, 32-byte token", { .earlier = {}, .rng = false }, true },
                { "no table, no RNG, Secure Boot off, 31-byte token", { .earlier = {}, .rng = false, .token = 31 }, false },
                { "no table, no RNG, Secure Boot off, no token", { .earlier = {}, .rng = false, .token = {} }, false },
                { "no table, no RNG, Secure Boot on", { .earlier = {}, .rng = false, .secure_boot = true }, false },
                { "16-byte table, no RNG, Secure Boot off, 32-byte token", { .earlier = 16, .rng = false }, true },
                { "16-byte table, no RNG, Secure Boot on", { .earlier = 16, .rng = false, .secure_boot = true }, false },
                { "32-byte table alone under Secure Boot", { .rng = false, .secure_boot = true, .token = {} }, true,
                  { .token = false } },
                { "RNG and a 5-byte token", { .earlier = {}, .token = 5 }, true },
                { "RNG and no token", { .earlier = {}, .token = {} }, true, { .token = false } },
                { "32-byte file is only overwritten", { .file = 32 }, true },
                { "32768-byte file", { .file = 32768 }, true },
                { "earlier table stating 4 GiB is read for 512 bytes", { .earlier = 0xFFFFFFFF }, true },
        };
        for (auto &c : cases) {
                SeedMachine m(c.setup);
                (void) process_random_seed(m.root());
                EXPECT_EQ(m.fw.console(), "") << c.name;
                if (c.refreshed) {
                        m.expect_refreshed(c.name, c.hashed);
                        std::vector<uint64_t> offsets;
                        for (auto &w : m.files.writes)
                                offsets.push_back(w.offset);
                        // The tail from offset 32 is cleared before the new seed goes to offset 0.
                        // A 32-byte file has no tail, which leaves a single write.
                        std::vector<uint64_t> want_offsets = { 32, 0 };
                        if (c.setup.file == 32)
                                want_offsets = { 0 };
                        EXPECT_EQ(offsets, want_offsets) << c.name;
                } else {
                        m.expect_untouched(c.name);
                        // Under Secure Boot the refusal has to come before the file is even
                        // opened.
                        if (c.setup.secure_boot) {
                                EXPECT_EQ(m.fw.calls(Call::FileOpen), 0u) << c.name;
                        }
                }
        }
}

// Each case loses one input and must still end in a full refresh, with Hashed stating what dropped
// out. The default setup has both an earlier table and an RNG, so enough entropy remains. An RNG
// that is merely not ready is passed over in silence; a device error is logged.
TEST(random_seed, firmware_trouble_that_the_refresh_survives) {
        struct {
                const char *name;
                Offer setup;
                std::function<void(SeedMachine &)> inject;
                const char *function, *message; /* null: nothing logged */
                Hashed hashed;
        } cases[] = {
                { "RNG not ready", {}, [](SeedMachine &m) { m.fw.fail_next(Call::GetRNG, EFI_NOT_READY); }, nullptr, nullptr,
                  { .rng = false } },
                { "RNG fails", {}, [](SeedMachine &m) { m.fw.fail_next(Call::GetRNG, EFI_DEVICE_ERROR); }, "acquire_rng",
                  "Failed to acquire RNG data, proceeding without: Device error", { .rng = false } },
                { "token unreadable",
                  {},
                  [](SeedMachine &m) {
                          m.fw.get_variable_hook = [](const char16_t *name, const EFI_GUID *, UINTN *, void *) -> std::optional<EFI_STATUS> {
                                  if (std::u16string(name) == u"LoaderSystemToken")
                                          return EFI_DEVICE_ERROR;
                                  return std::nullopt;
                          };
                  },
                  "acquire_system_token", "Failed to read LoaderSystemToken EFI variable: Device error", { .token = false } },
                { "empty token", { .token = 0 }, nullptr, "acquire_system_token", "System token too short, ignoring.",
                  { .token = false } },
                { "counter fails with firmware entropy", {},
                  [](SeedMachine &m) { m.fw.fail_next(Call::GetNextMonotonicCount, EFI_DEVICE_ERROR); }, nullptr, nullptr,
                  { .counter = false } },
                { "clock fails", {}, [](SeedMachine &m) { m.fw.fail_next(Call::GetTime, EFI_DEVICE_ERROR); }, nullptr, nullptr,
                  { .time = false } },
        };
        for (auto &c : cases) {
                SeedMachine m(c.setup);
                if (c.inject)
                        c.inject(m);
                (void) process_random_seed(m.root());
                if (c.message) {
                        EXPECT_TRUE(std::regex_match(m.fw.console(), std::regex(log_line(c.function, c.message))))
                                << c.name << ": " << m.fw.console();
                        EXPECT_EQ(m.fw.outputs.at(0).attribute,
                                  std::string(c.function) == "acquire_rng" ? EFI_YELLOW : EFI_LIGHTRED)
                                << c.name;
                } else {
                        EXPECT_EQ(m.fw.console(), "") << c.name;
                }
                m.expect_refreshed(c.name, c.hashed);
        }
}

// The replacement below is a plain function that cannot capture anything, so the original pointer
// is kept here. It must be set before the replacement goes in.
static decltype(EFI_BOOT_SERVICES::AllocatePool) real_allocate_pool;
static EFI_STATUS EFIAPI no_reclaim_pool(EFI_MEMORY_TYPE type, UINTN size, void **ret) {
        // expect_refreshed wants the new table in this memory type. Other types pass through, so
        // the run gets as far as allocating that table before it fails.
        if (type == EfiACPIReclaimMemory)
                return EFI_OUT_OF_RESOURCES;
        return real_allocate_pool(type, size, ret);
}

// Breaks the refresh at one step after another. The last argument of fail_next is the number of
// calls let through first. The position is set to the start after reading, then to the tail, then
// to the start again, so 0 (the default), 1 and 2 pick one of the three. For writes and flushes, 0
// is the tail and 1 the seed.
TEST(random_seed, failures_that_end_the_refresh_install_no_table) {
        struct {
                const char *name;
                Offer setup;
                std::function<void(SeedMachine &)> inject;
                const char *message; /* null: nothing logged */
                // Counted from offset 32. The short write clears 100 bytes, 32 to 131; a complete
                // tail is 4096 - 32 = 4064. It stays 0 when the file is unchanged and also when
                // the seed itself was rewritten.
                size_t zeroed = 0;   /* bytes of the tail already cleared */
        } cases[] = {
                { "no seed file", { .file = {} }, nullptr, nullptr },
                { "write-protected volume", {}, [](SeedMachine &m) { m.esp->write_protected = true; }, nullptr },
                { "open fails", {}, [](SeedMachine &m) { m.fw.fail_next(Call::FileOpen, EFI_DEVICE_ERROR); },
                  "Failed to open random seed file: Device error" },
                { "info fails", {}, [](SeedMachine &m) { m.fw.fail_next(Call::FileGetInfo, EFI_DEVICE_ERROR); },
                  "Failed to get file info for random seed: Device error" },
                { "31-byte file", { .file = 31 }, nullptr, "Random seed file is too short\\." },
                { "32769-byte file", { .file = 32769 }, nullptr, "Random seed file is too large\\." },
                { "read fails", {}, [](SeedMachine &m) { m.fw.fail_next(Call::FileRead, EFI_DEVICE_ERROR); },
                  "Failed to read random seed file: Device error" },
                { "short read", {}, [](SeedMachine &m) { m.files.lookup(*m.esp, seed_path)->readable = 100; },
                  "Short read on random seed file\\." },
                { "rewind fails", {}, [](SeedMachine &m) { m.fw.fail_next(Call::FileSetPosition, EFI_DEVICE_ERROR); },
                  "Failed to seek to beginning of random seed file: Device error" },
                { "counter fails without firmware entropy", { .earlier = {}, .rng = false },
                  [](SeedMachine &m) { m.fw.fail_next(Call::GetNextMonotonicCount, EFI_DEVICE_ERROR); },
                  "Failed to acquire UEFI monotonic counter: Device error" },
                { "seek to the tail fails", {}, [](SeedMachine &m) { m.fw.fail_next(Call::FileSetPosition, EFI_DEVICE_ERROR, 1); },
                  "Failed to seek to offset of random seed file: Device error" },
                { "tail write fails", {}, [](SeedMachine &m) { m.fw.fail_next(Call::FileWrite, EFI_VOLUME_FULL); },
                  "Failed to write random seed file: Volume full" },
                { "tail write short", {}, [](SeedMachine &m) { m.files.write_limit = 100; }, "Short write on random seed file\\.", 100 },
                { "tail flush fails", {}, [](SeedMachine &m) { m.fw.fail_next(Call::FileFlush, EFI_DEVICE_ERROR); },
                  "Failed to flush random seed file: Device error", 4064 },
                { "rewind after the tail fails", {},
                  [](SeedMachine &m) { m.fw.fail_next(Call::FileSetPosition, EFI_DEVICE_ERROR, 2); },
                  "Failed to seek to beginning of random seed file: Device error", 4064 },
                { "seed write fails", {}, [](SeedMachine &m) { m.fw.fail_next(Call::FileWrite, EFI_DEVICE_ERROR, 1); },
                  "Failed to write random seed file: Device error", 4064 },
                { "seed flush fails", {}, [](SeedMachine &m) { m.fw.fail_next(Call::FileFlush, EFI_DEVICE_ERROR, 1); },
                  "Failed to flush random seed file: Device error" },
                { "table allocation fails", {},
                  [](SeedMachine &m) {
                          // Saved first, or no_reclaim_pool would forward to itself. The patch
                          // sits in this machine's own table, so it does not reach the next case.
                          real_allocate_pool = m.fw.bs.AllocatePool;
                          m.fw.bs.AllocatePool = no_reclaim_pool;
                  },
                  "Failed to allocate EFI table for random seed: Out of resources" },
                { "table installation fails", {},
                  [](SeedMachine &m) { m.fw.fail_next(Call::InstallConfigurationTable, EFI_OUT_OF_RESOURCES); },
                  "Failed to install EFI table for random seed: Out of resources" },
        };
        for (auto &c : cases) {
                SeedMachine m(c.setup);
                if (c.inject)
                        c.inject(m);
                bytes before = m.file;
                (void) process_random_seed(m.root());
                if (c.message) {
                        EXPECT_TRUE(std::regex_match(m.fw.console(), std::regex(log_line("process_random_seed", c.message))))
                                << c.name << ": " << m.fw.console();
                } else {
                        EXPECT_EQ(m.fw.console(), "") << c.name;
                }

                /* The file as far as the refresh got: untouched, or the old seed and a cleared tail. */
                if (c.zeroed > 0) {
                        // Bytes 0 to 31 keep the old seed: a run that fails between clearing the
                        // tail and writing the new seed must not leave the file without one.
                        bytes want = before;
                        std::fill(want.begin() + 32, want.begin() + 32 + c.zeroed, 0);
                        m.file = want;
                } else if (std::string(c.name).find("seed flush") != std::string::npos ||
                           std::string(c.name).find("table") != std::string::npos) {
                        // Words in the case names select this branch, so renaming a case can
                        // change what it expects. The comparison with before shows that the file
                        // did change; expect_untouched then covers the table, the memory and the
                        // handles.
                        m.file = m.seed_file(); /* fully rewritten; only the table is missing */
                        EXPECT_NE(m.file, before) << c.name;
                }
                m.expect_untouched(c.name);
        }
}

TEST(random_seed, null_root_is_a_programming_error) {
        // No disk or seed file is needed, since the assertion fires first. guard returns false
        // when the code inside it halts, and halted then holds the console text.
        Firmware fw;
        EXPECT_FALSE(fw.guard([] { (void) process_random_seed(nullptr); }));
        EXPECT_NE(fw.halted->console.find("Assertion 'root_dir' failed at src/boot/random-seed:"), std::string::npos);
}

// 0x40 is bit 6 of the first byte and 0xbf is all the other bits of that byte, so the second case
// shows that none of those stops the refresh. The bit counts in an eight-byte value; in a
// four-byte one it is ignored and the refresh runs.
TEST(random_seed, refresh_finds_the_esp_of_the_boot_disk_unless_the_boot_manager_did_it) {
        struct {
                const char *name;
                std::optional<bytes> features;
                bool with_device;
                bool refreshed;
        } cases[] = {
                { "no LoaderFeatures", {}, true, true },
                { "LoaderFeatures without the bit", bytes{ 0xbf, 0, 0, 0, 0, 0, 0, 0 }, true, true },
                { "LoaderFeatures with the bit", bytes{ 0x40, 0, 0, 0, 0, 0, 0, 0 }, true, false },
                { "the bit in a 4-byte value does not count", bytes{ 0x40, 0, 0, 0 }, true, true },
                { "no device handle", {}, false, false },
        };
        for (auto &c : cases) {
                SeedMachine m({}, true);
                if (c.features)
                        m.fw.set_variable(loader_guid, u"LoaderFeatures", *c.features);
                EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
                loaded_image.DeviceHandle = c.with_device ? m.gpt.partitions[1] : nullptr;
                refresh_random_seed(&loaded_image);
                EXPECT_EQ(m.fw.console(), "") << c.name;
                if (c.refreshed) {
                        m.expect_refreshed(c.name, {});
                } else {
                        m.expect_untouched(c.name);
                        // The decision to skip has to fall before anything is read from the disk.
                        EXPECT_TRUE(m.gpt.disk->reads.empty()) << c.name;
                }
        }

        /* A device that is not on a disk has no ESP; nothing is said. */
        SeedMachine m({}, true);
        EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
        loaded_image.DeviceHandle = m.fw.new_handle();
        refresh_random_seed(&loaded_image);
        EXPECT_EQ(m.fw.console(), "");
        m.expect_untouched("no disk");

        EXPECT_FALSE(m.fw.guard([] { refresh_random_seed(nullptr); }));
        EXPECT_NE(m.fw.halted->console.find("Assertion 'loaded_image' failed at src/boot/stub:"), std::string::npos);
}

// Runs the complete entry point, where the tests above call the refresh directly. Other code draws
// on the RNG here too, so the expected hash depends on rng_seed_bytes picking out the 32-byte
// request.
TEST(random_seed, the_boot_refreshes_the_seed_before_it_settles_the_command_line) {
        SeedMachine m({}, true);
        auto file = fake::pe_build({ { ".linux", std::vector<uint8_t>(64, 0xCC), {}, {} } });
        auto mapped = fake::pe_map(file);
        EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
        // ImageBase points into mapped, and the firmware is given the address of loaded_image, so
        // both must live until run_entry has returned.
        loaded_image.ImageBase = mapped.data();
        loaded_image.ImageSize = mapped.size();
        loaded_image.DeviceHandle = m.gpt.partitions[1];
        m.fw.install(m.fw.image_handle, &loaded_image);

        EXPECT_TRUE(m.fw.run_entry());
        /* The kernel does not start in this firmware; the seed work is done by then. */
        EXPECT_EQ(m.fw.console().find("random"), std::string::npos) << m.fw.console();
        // This includes the count of one live block, so the rest of the boot must have released
        // its pool memory as well.
        m.expect_refreshed("run", {});
}
