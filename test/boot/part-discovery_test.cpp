/*
 * Tests how a partition is found by type GUID, starting from the device the stub was loaded from,
 * and how one copy of a GPT is accepted or refused. Most tests build a disk image, damage chosen
 * bytes and let Machine present it as firmware would; partition_open or try_gpt then runs against
 * it. The fake disk records the blocks it is asked for, so the choice between primary and backup
 * copy shows in the order of reads. Faults and handle changes go in after the Machine is built and
 * before the call under test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "boot/part-discovery.h"
#include "boot/util.h"
#include "firmware/fake.h"
#include "firmware/files.h"

using fake::Call;
using fake::Files;
using fake::Firmware;
using fake::GptPartition;

static constexpr EFI_GUID linux_type = { 0x0fc63daf, 0x8483, 0x4772, { 0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4 } };
// The three partition ids differ in their first field and last byte, so a hard-drive node filled
// from the wrong entry compares unequal.
static constexpr EFI_GUID esp_id = { 0x11223344, 0x5566, 0x7788, { 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01 } };
static constexpr EFI_GUID esp2_id = { 0x22223344, 0x5566, 0x7788, { 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x02 } };
static constexpr EFI_GUID root_id = { 0x33223344, 0x5566, 0x7788, { 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x03 } };

static const std::vector<uint8_t> pci = fake::dp_node(HARDWARE_DEVICE_PATH, 1, { 0, 2 });
static const std::vector<uint8_t> sata = fake::dp_node(MESSAGING_DEVICE_PATH, 18, { 0, 0, 0xff, 0xff, 0, 0 });
// Joins the two nodes in path order. Dynamic initialization in one source file runs from top to
// bottom, so pci and sata have to stay above this line; moved below, they would still be empty
// when copied here.
static const std::vector<uint8_t> disk_nodes = [] {
        auto v = pci;
        v.insert(v.end(), sata.begin(), sata.end());
        return v;
}();

// The backup header takes the last block and its entry array the 32 blocks before it: 128 entries
// of 128 bytes are 16384 bytes, or 32 blocks of 512, so the array starts at 2047 - 32 = 2015.
constexpr uint64_t n_blocks = 2048, last_block = 2047, backup_array = 2047 - 32;
// Both block numbers of an entry belong to the partition, so 40 to 1039 is 1000 blocks. The root
// partition ends at 2000, below the backup array at 2015.
static const std::vector<GptPartition> esp_and_root = { { esp_guid, esp_id, 40, 1039 }, { linux_type, root_id, 1040, 2000 } };

/* A disk as firmware presents it: the disk, a handle per partition, a file system on the first
 * one holding a marker file; the stub was loaded from the last partition. */
struct Machine {
        // Declared before files, which is built from it: members are initialized in declaration
        // order and destroyed in reverse, so the firmware outlives the files object.
        Firmware fw;
        Files files{ fw };
        fake::GptSetup gpt;
        EFI_HANDLE stub_device = nullptr;

        explicit Machine(std::vector<uint8_t> image, const std::vector<GptPartition> &parts = esp_and_root,
                         uint32_t block_size = 512) {
                gpt = files.add_gpt_disk(disk_nodes, std::move(image), parts, block_size);
                // The marker goes on whichever partition is listed first, whatever its type. Tests
                // that expect text back therefore list the ESP first.
                files.add_file(files.add_volume(gpt.partitions[0]), u"\\marker", { 'E', 'S', 'P', 0 });
                stub_device = gpt.partitions.back();
        }

        /* The marker's text when the partition was found and opened. */
        std::optional<std::string> open_esp() {
                EFI_FILE_PROTOCOL *root = nullptr;
                if (partition_open(&esp_guid, stub_device, &root) != EFI_SUCCESS)
                        return std::nullopt;
                char *text = nullptr;
                // EXPECT and not ASSERT: ASSERT does a plain return, which does not compile in a
                // function with a result, and the cleanup below has to run anyway. After a failed
                // read text may still be null, hence the test on the next line.
                EXPECT_EQ(file_read(root, u"marker", &text, nullptr), EFI_SUCCESS);
                std::string s = text ? text : "";
                BS->FreePool(text);
                root->Close(root);
                return s;
        }

        // Checks that the calls before it left nothing behind: no open file handle, no pool
        // allocation, no console text and no error recorded by the fake firmware. Falling back to
        // the backup copy has to be silent too, since the cases with a broken primary also end
        // here.
        void expect_clean(const char *name) {
                EXPECT_EQ(files.open_handles(), 0u) << name;
                EXPECT_EQ(fw.live_pool(), 0u) << name;
                EXPECT_EQ(fw.console(), "") << name;
                EXPECT_TRUE(fw.errors.empty()) << name;
        }
};

// Reads 1 and 2 are the primary header and array, 2047 and 2015 those of the backup. A copy
// refused on its header shows no array read, so a bad header CRC gives 1, 2047, 2015, while a bad
// array CRC gives 1, 2, 2047, 2015.
TEST(part_discovery, finds_the_esp_through_the_first_usable_gpt_copy) {
        /* A primary whose entries are of the given size, both CRCs valid for it. */
        auto primary_entry_size = [](uint32_t size) {
                // Captures size by value because the returned function runs later, in the loop,
                // when the parameter is gone.
                return [size] {
                        auto img = fake::gpt_disk(n_blocks, esp_and_root);
                        fake::gpt_put(img, 1, 84, size, 4);
                        // Comes after the size is written, since the header CRC covers that field
                        // and the array CRC the bytes it spans. The entry size is then the one
                        // thing left to refuse.
                        fake::gpt_fix_array_crc(img, 1);
                        return img;
                };
        };
        struct {
                const char *name;
                std::function<std::vector<uint8_t>()> image;
                std::function<void(Machine &)> inject;
                bool found;
                // Block numbers in the order asked for, failed reads included: when the first
                // ReadBlocks call fails, 1 is still listed.
                std::vector<uint64_t> reads;
                // With 4096 the same 2048 * 512 bytes make 256 blocks, which puts the last one at
                // 255.
                uint32_t block_size = 512;
        } cases[] = {
                { "good primary", [] { return fake::gpt_disk(n_blocks, esp_and_root); }, nullptr, true, { 1, 2 } },
                { "primary header CRC wrong",
                  [] {
                          auto img = fake::gpt_disk(n_blocks, esp_and_root);
                          fake::gpt_put(img, 1, 16, fake::gpt_get(img, 1, 16, 4) ^ 1, 4);
                          return img;
                  },
                  nullptr, true, { 1, last_block, backup_array } },
                { "primary entry array CRC wrong",
                  [] {
                          auto img = fake::gpt_disk(n_blocks, esp_and_root);
                          // Hits the first entry, as the array starts at block 2. The header still
                          // passes its own CRC, so the array is read before the copy is refused.
                          img[2 * 512 + 100] ^= 1;
                          return img;
                  },
                  nullptr, true, { 1, 2, last_block, backup_array } },
                { "primary broken and naming AlternateLBA 0: the last block is tried",
                  [] {
                          auto img = fake::gpt_disk(n_blocks, esp_and_root);
                          // With 0 stored here the header names no usable backup, so 2047 has to
                          // come from the disk's own size.
                          fake::gpt_put(img, 1, 32, 0, 8);
                          img[512] = 'X';
                          return img;
                  },
                  nullptr, true, { 1, last_block, backup_array } },
                { "primary unreadable: the last block is tried", [] { return fake::gpt_disk(n_blocks, esp_and_root); },
                  [](Machine &m) { m.fw.fail_next(Call::ReadBlocks, EFI_DEVICE_ERROR); }, true,
                  { 1, last_block, backup_array } },
                { "both copies broken, the backup at the last block is read once",
                  [] {
                          auto img = fake::gpt_disk(n_blocks, esp_and_root);
                          img[512] = 'X';
                          img[last_block * 512] = 'X';
                          return img;
                  },
                  nullptr, false, { 1, last_block } },
                { "primary array cannot be allocated: the backup is used",
                  [] { return fake::gpt_disk(n_blocks, esp_and_root); },
                  /* The disk path comes first, then the entry array. */
                  [](Machine &m) { m.fw.fail_next(Call::AllocatePool, EFI_OUT_OF_RESOURCES, 1); }, true,
                  { 1, last_block, backup_array } },
                { "three entries are read as one block, their CRC over 384 bytes",
                  [] { return fake::gpt_disk(n_blocks, esp_and_root, 3); }, nullptr, true, { 1, 2 } },
                { "an entry array above 1 MiB is not read", [] { return fake::gpt_disk(10000, esp_and_root, 1024, 2048); },
                  nullptr, false, { 1, 9999 } },
                { "4096-byte blocks refuse the 512-byte reads", [] { return fake::gpt_disk(n_blocks, esp_and_root); },
                  nullptr, false, { 1, 255 }, 4096 },
                { "primary entry size 1: the backup is used", primary_entry_size(1), nullptr, true,
                  { 1, last_block, backup_array } },
                { "primary entry size 64: the backup is used", primary_entry_size(64), nullptr, true,
                  { 1, last_block, backup_array } },
                { "primary entry size 200: the backup is used", primary_entry_size(200), nullptr, true,
                  { 1, last_block, backup_array } },
        };
        for (auto &c : cases) {
                Machine m(c.image(), esp_and_root, c.block_size);
                // Faults are armed once the machine is built, so they hit calls made by the search
                // and not by the setup. An empty std::function tests false, which the nullptr rows
                // rely on.
                if (c.inject)
                        c.inject(m);
                auto found = m.open_esp();
                EXPECT_EQ(found.has_value(), c.found) << c.name;
                if (found) {
                        EXPECT_EQ(*found, "ESP") << c.name;
                }
                // Vector equality also fails on an extra, repeated or reordered read, so an
                // needless fallback shows up even when the right partition was opened.
                EXPECT_EQ(m.gpt.disk->reads, c.reads) << c.name;
                m.expect_clean(c.name);
        }
}

// A sound primary that lacks the type is a final answer: the backup is not read, unlike with the
// damaged copies above. The first partition still has a volume with the marker, so a search that
// ignored the type would return text.
TEST(part_discovery, a_valid_table_without_the_type_ends_the_search) {
        std::vector<GptPartition> parts = { { linux_type, root_id, 40, 1039 }, { linux_type, esp_id, 1040, 2000 } };
        Machine m(fake::gpt_disk(n_blocks, parts), parts);
        EXPECT_FALSE(m.open_esp());
        EXPECT_EQ(m.gpt.disk->reads, (std::vector<uint64_t>{ 1, 2 }));
        m.expect_clean("no ESP");
}

TEST(part_discovery, no_disk_behind_the_device_means_no_partition) {
        // The partition table stays intact here; each setup breaks one link between the stub's
        // device and an opened volume. In the two short-node rows the last two bytes are the
        // little-endian length, 0 and 3, both below the 4-byte node header.
        struct {
                const char *name;
                std::function<void(Machine &)> setup;
        } cases[] = {
                { "no hard-drive node (network boot)",
                  [](Machine &m) { m.stub_device = m.files.add_device_path(nullptr, fake::dp_join({ pci, fake::dp_node(3, 12, std::vector<uint8_t>(24)) })); } },
                { "no device path", [](Machine &m) { m.stub_device = m.fw.new_handle(); } },
                /* Nodes shorter than their own header: a walk would stall or go off at odd bytes. */
                { "zero-length node",
                  [](Machine &m) { m.stub_device = m.files.add_device_path(nullptr, fake::dp_join({ pci, { 1, 1, 0, 0 } })); } },
                { "node of 3 bytes",
                  [](Machine &m) { m.stub_device = m.files.add_device_path(nullptr, fake::dp_join({ pci, { 1, 1, 3, 0 } })); } },
                { "no block device for the disk", [](Machine &m) { m.fw.fail_next(Call::LocateDevicePath, EFI_NOT_FOUND); } },
                { "logical partition", [](Machine &m) { m.gpt.disk->media.LogicalPartition = TRUE; } },
                { "no medium", [](Machine &m) { m.gpt.disk->media.MediaPresent = FALSE; } },
                { "LastBlock 1", [](Machine &m) { m.gpt.disk->media.LastBlock = 1; } },
                { "the partition has no handle",
                  [](Machine &m) { m.fw.uninstall(m.gpt.partitions[0], *guid_of<EFI_BLOCK_IO_PROTOCOL>()); } },
                { "the partition has no file system",
                  [](Machine &m) { m.fw.uninstall(m.gpt.partitions[0], *guid_of<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>()); } },
        };
        for (auto &c : cases) {
                Machine m(fake::gpt_disk(n_blocks, esp_and_root));
                c.setup(m);
                EXPECT_FALSE(m.open_esp()) << c.name;
                m.expect_clean(c.name);
        }

        /* Loaded from the ESP itself works as well. */
        Machine m(fake::gpt_disk(n_blocks, esp_and_root));
        m.stub_device = m.gpt.partitions[0];
        EXPECT_EQ(m.open_esp(), "ESP");
        // A lower bound: the test asks that the firmware is told to connect drivers, not how many
        // times.
        EXPECT_GE(m.fw.calls(Call::ConnectController), 1u);
}

TEST(part_discovery, first_usable_entry_of_the_type_fills_the_node) {
        std::vector<GptPartition> parts = {
                { linux_type, root_id, 40, 99 },
                { esp_guid, root_id, 200, 100 }, /* ends before it starts */
                { esp_guid, esp_id, 300, 399 },
                { esp_guid, esp2_id, 400, 499 },
        };
        Machine m(fake::gpt_disk(n_blocks, parts), parts);
        HARDDRIVE_DEVICE_PATH hd{};
        EFI_LBA backup = 0;
        // The entry at index 2 wins: index 0 has another type and index 1 runs from 200 back to
        // 100. Partition numbers start at 1, so the node gets number 3, start 300 and size 399 -
        // 300 + 1 = 100.
        ASSERT_EQ(try_gpt(&m.gpt.disk->protocol, 1, &backup, &esp_guid, &hd), EFI_SUCCESS);
        EXPECT_EQ(backup, last_block);
        auto want = fake::dp_hard_drive(3, 300, 100, esp_id);
        // Compares the whole node, its type and length header included, so fields without a check
        // of their own are covered as well.
        EXPECT_EQ(std::vector<uint8_t>((uint8_t *) &hd, (uint8_t *) &hd + sizeof(hd)), want);
        EXPECT_EQ(m.fw.live_pool(), 0u);
}

// Besides failing, a malformed copy must not report EFI_NOT_FOUND. That status stands for a valid
// table without the type and ends the search, so the backup would not be tried.
TEST(part_discovery, header_checks_make_a_copy_unusable) {
        struct {
                const char *name;
                // gpt_put takes these in another order: offset, value, width.
                size_t offset, width;
                uint64_t value;
        } cases[] = {
                { "no entries", 80, 4, 0 },
                { "1025 entries", 80, 4, 1025 },
                { "entry size 0", 84, 4, 0 },
                { "entry size 64", 84, 4, 64 },
                { "entry size 200", 84, 4, 200 },
                { "header size 91", 12, 4, 91 },
                { "header size 513", 12, 4, 513 },
                { "revision 1.1", 8, 4, 0x00010001 },
                { "MyLBA elsewhere", 24, 8, 5 },
        };
        for (auto &c : cases) {
                auto img = fake::gpt_disk(n_blocks, esp_and_root);
                fake::gpt_put(img, 1, c.offset, c.value, c.width);
                // Without this the stale header CRC would refuse the copy before the edited field
                // mattered.
                fake::gpt_fix_header_crc(img, 1);
                Machine m(img);
                HARDDRIVE_DEVICE_PATH hd{};
                EFI_STATUS err = try_gpt(&m.gpt.disk->protocol, 1, nullptr, &esp_guid, &hd);
                EXPECT_NE(err, EFI_SUCCESS) << c.name;
                EXPECT_NE(err, EFI_NOT_FOUND) << c.name;
                EXPECT_EQ(m.fw.live_pool(), 0u) << c.name;
        }

        /* The edits themselves are sound: the limits of each range pass. */
        for (auto [offset, value] : { std::pair<size_t, uint64_t>{ 80, 1 }, { 80, 1024 }, { 84, 256 }, { 12, 512 } }) {
                auto img = fake::gpt_disk(n_blocks, esp_and_root, 128, 128);
                fake::gpt_put(img, 1, offset, value, 4);
                // 64 entries of 256 bytes take 16384 bytes, the same 32 blocks as 128 entries of
                // 128.
                if (offset == 84)
                        fake::gpt_put(img, 1, 80, 64, 4); /* keep the array inside the disk's reserved blocks */
                fake::gpt_fix_array_crc(img, 1);
                Machine m(img);
                HARDDRIVE_DEVICE_PATH hd{};
                EFI_STATUS err = try_gpt(&m.gpt.disk->protocol, 1, nullptr, &esp_guid, &hd);
                // Either status means the copy was accepted; whether one of its entries matched is
                // not the question here.
                EXPECT_TRUE(err == EFI_SUCCESS || err == EFI_NOT_FOUND) << offset << "=" << value;
        }
}

TEST(part_discovery, null_device_or_block_io_is_a_programming_error) {
        Firmware fw;
        EFI_FILE_PROTOCOL *root = nullptr;
        // guard returns false when the callback ended in a halt, and the console text of that halt
        // is then read from fw.halted.
        EXPECT_FALSE(fw.guard([&] { (void) partition_open(&esp_guid, nullptr, &root); }));
        EXPECT_NE(fw.halted->console.find("Assertion 'device' failed at src/boot/part-discovery:"), std::string::npos);
        // The flag is global and not part of fw, so it is cleared by hand before the second
        // assertion is provoked.
        assert_in_progress = false;
        HARDDRIVE_DEVICE_PATH hd;
        EXPECT_FALSE(fw.guard([&] { (void) try_gpt(nullptr, 1, nullptr, &esp_guid, &hd); }));
        EXPECT_NE(fw.halted->console.find("Assertion 'block_io' failed at src/boot/part-discovery:"), std::string::npos);
}
