/* GPT headers and entry arrays on a block device: the copies that try_gpt checks (primary,
 * the backup it names, the last block) and the ESP found through them, on a disk whose blocks are
 * the input. */
#include "boot/part-discovery.h"
#include "boot/util.h"
#include "firmware/files.h"
#include "harness.h"

using fuzz::esp_id;
using fuzz::linux_type;
using fuzz::root_id;

static const std::vector<uint8_t> disk_nodes = [] {
        auto v = fake::dp_node(HARDWARE_DEVICE_PATH, 1, { 0, 2 });
        auto nvme = fake::dp_node(MESSAGING_DEVICE_PATH, 23, { 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 });
        v.insert(v.end(), nvme.begin(), nvme.end());
        return v;
}();
/* The handles firmware made for the partitions; the GPT on the disk may say anything. */
static const std::vector<fake::GptPartition> partitions = { { esp_guid, esp_id, 34, 63 }, { linux_type, root_id, 64, 100 } };

static uint64_t get(const std::vector<uint8_t> &b, size_t off, size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; i++)
                v |= (uint64_t) b[off + i] << (8 * i);
        return v;
}

static void put(std::vector<uint8_t> &b, size_t off, uint64_t v, size_t n) {
        for (size_t i = 0; i < n; i++)
                b[off + i] = (uint8_t) (v >> (8 * i));
}

/* Makes the CRCs of the header at `lba` and of the array it names right, where they lie on the
 * disk, so that the fuzzer gets past them to the entries. */
static void fix_crcs(std::vector<uint8_t> &img, uint64_t lba) {
        size_t h = lba * 512;
        if (h + 512 > img.size())
                return;
        uint64_t array_lba = get(img, h + 72, 8), n = get(img, h + 80, 4), entry_size = get(img, h + 84, 4);
        uint64_t array_size = n * entry_size;
        if (array_lba < img.size() / 512 && array_size <= img.size() - array_lba * 512)
                put(img, h + 88, fake::crc32(img.data() + array_lba * 512, array_size), 4);
        uint64_t header_size = get(img, h + 12, 4);
        if (header_size >= 92 && header_size <= 512) {
                put(img, h + 16, 0, 4);
                put(img, h + 16, fake::crc32(img.data() + h, header_size), 4);
        }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        fuzz::Input in(data, size);
        uint8_t mode = in.u8();
        uint32_t block_size = (mode & 1) ? 4096 : 512;
        std::vector<uint8_t> image = in.rest();
        if (image.size() < 3 * block_size)
                image.resize(3 * block_size);
        image.resize((image.size() + block_size - 1) / block_size * block_size);
        if (mode & 2) {
                fix_crcs(image, 1);
                fix_crcs(image, image.size() / 512 - 1);
        }

        fake::Firmware fw;
        fuzz::limit_memory(fw);
        fake::Files files(fw);
        fake::GptSetup gpt = files.add_gpt_disk(disk_nodes, image, partitions, block_size);
        files.add_volume(gpt.partitions[0]);

        fuzz::run_guarded(
                fw,
                [&] {
                        EFI_FILE_PROTOCOL *root = nullptr;
                        if (partition_open(&esp_guid, gpt.partitions[1], &root) == EFI_SUCCESS)
                                root->Close(root);

                        /* Each copy alone, as the walk would come to it. */
                        EFI_BLOCK_IO_PROTOCOL *block_io = &gpt.disk->protocol;
                        EFI_LBA last = block_io->Media->LastBlock, backup = 0;
                        HARDDRIVE_DEVICE_PATH hd;
                        /* An entry's range is not checked against the disk: a node that names
                         * no partition handle simply finds nothing later. */
                        (void) try_gpt(block_io, 1, &backup, &esp_guid, &hd);
                        if (backup != 0 && backup <= last)
                                (void) try_gpt(block_io, backup, nullptr, &esp_guid, &hd);
                        (void) try_gpt(block_io, last, nullptr, &esp_guid, &hd);
                },
                fuzz::allocation_halts);
        fuzz::expect_clean(fw, files.open_handles());
        return 0;
}

std::vector<std::vector<uint8_t>> fuzz::seeds() {
        std::vector<std::vector<uint8_t>> out;
        auto add = [&](uint8_t mode, std::vector<uint8_t> img) { out.push_back(InputWriter().u8(mode).rest(img).bytes); };
        add(0, fake::gpt_disk(128, partitions, 4));
        add(2, fake::gpt_disk(128, partitions, 4));
        add(3, fake::gpt_disk(128, partitions, 4));
        add(0, fake::gpt_disk(128, partitions, 8, 256));
        auto broken = fake::gpt_disk(128, partitions, 4);
        fake::gpt_put(broken, 1, 0x58, 0, 4); /* primary header CRC wrong: the backup is used */
        add(0, broken);
        auto no_esp = fake::gpt_disk(128, { { linux_type, root_id, 64, 100 } }, 4);
        add(0, no_esp);
        auto big = fake::gpt_disk(128, partitions, 4);
        fake::gpt_put(big, 1, 0x50, 0x10000, 4); /* more entries than the disk holds */
        fake::gpt_fix_header_crc(big, 1);
        add(2, big);
        return out;
}
