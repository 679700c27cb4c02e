/*
 * Finds a partition by GPT type on the disk that holds a given device and opens the file system on
 * it. partition_open gets a device path from find_device, which cuts the device's own path at its
 * last hard-drive node to reach the whole disk and lets try_gpt read up to three copies of the
 * table. The matching entry becomes a new hard-drive node in place of the old one, and the
 * firmware then resolves that path to a handle. Nothing is kept between calls.
 */
#include "part-discovery.h"

#include "device-path-util.h"
#include "util.h"

static constexpr size_t gpt_header_block = 512;
static constexpr uint32_t gpt_revision = 0x00010000;
static constexpr uint32_t gpt_header_size_min = 92;
static constexpr uint32_t gpt_entries_max = 1024;
/* The header checks allow 1024 entries of any multiple of 128 bytes; a table larger than this is
 * taken as unusable rather than allocated. Real tables hold 128 entries of 128 bytes. */
static constexpr uint64_t gpt_array_size_max = 1024 * 1024;

/* Field offsets of the GPT header and of one partition entry. */
enum : size_t {
        GPT_SIGNATURE = 0,
        GPT_REVISION = 8,
        GPT_HEADER_SIZE = 12,
        GPT_HEADER_CRC32 = 16,
        GPT_MY_LBA = 24,
        GPT_ALTERNATE_LBA = 32,
        GPT_PARTITION_ENTRY_LBA = 72,
        GPT_NUMBER_OF_PARTITION_ENTRIES = 80,
        GPT_SIZE_OF_PARTITION_ENTRY = 84,
        GPT_PARTITION_ENTRY_ARRAY_CRC32 = 88,
};

enum : size_t {
        GPT_ENTRY_TYPE_GUID = 0,
        GPT_ENTRY_UNIQUE_GUID = 16,
        GPT_ENTRY_STARTING_LBA = 32,
        GPT_ENTRY_ENDING_LBA = 40,
        GPT_ENTRY_MIN_SIZE = 48,
};

// Joins single bytes, so p needs no alignment. The casts come before the shifts because a plain
// p[3] << 24 would overflow int from 0x80 up.
static uint32_t read_le32(const uint8_t *p) {
        return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24;
}

static uint64_t read_le64(const uint8_t *p) {
        return (uint64_t) read_le32(p) | (uint64_t) read_le32(p + 4) << 32;
}

static void write_le32(uint8_t *p, uint32_t v) {
        for (size_t i = 0; i < 4; i++)
                p[i] = (uint8_t) (v >> (8 * i));
}

/* header: the whole 512-byte block read from lba. */
static bool gpt_header_is_valid(uint8_t header[gpt_header_block], EFI_LBA lba) {
        static constexpr uint8_t signature[8] = { 'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T' };
        if (memcmp(header + GPT_SIGNATURE, signature, sizeof(signature)) != 0)
                return false;

        // Bounded before it serves as the CRC length: 512 keeps the sum inside the buffer, and 92
        // makes it cover the last field read here, the array CRC at 88 to 91.
        uint32_t header_size = read_le32(header + GPT_HEADER_SIZE);
        if (header_size < gpt_header_size_min || header_size > gpt_header_block)
                return false;

        if (read_le32(header + GPT_REVISION) != gpt_revision)
                return false;

        /* The CRC is taken with its own field counted as zero. */
        uint32_t stated_crc = read_le32(header + GPT_HEADER_CRC32), crc = 0;
        write_le32(header + GPT_HEADER_CRC32, 0);
        EFI_STATUS err = BS->CalculateCrc32(header, header_size, &crc);
        // Put back before the result is looked at, so the caller sees the block as it was read
        // whether the check passes or fails.
        write_le32(header + GPT_HEADER_CRC32, stated_crc);
        if (err != EFI_SUCCESS || crc != stated_crc)
                return false;

        // A header must name the block it was read from: a copy of the primary header found at the
        // last block still says 1 and is refused.
        if (read_le64(header + GPT_MY_LBA) != lba)
                return false;

        // Entries may be larger than 128 bytes but not smaller, which lets try_gpt read the fields
        // up to offset 48 without a check for each entry.
        uint32_t entry_size = read_le32(header + GPT_SIZE_OF_PARTITION_ENTRY);
        if (entry_size == 0 || entry_size % 128 != 0)
                return false;

        uint32_t n_entries = read_le32(header + GPT_NUMBER_OF_PARTITION_ENTRIES);
        if (n_entries == 0 || n_entries > gpt_entries_max)
                return false;

        return true;
}

EFI_STATUS try_gpt(EFI_BLOCK_IO_PROTOCOL *block_io, EFI_LBA lba, EFI_LBA *ret_backup_lba, const EFI_GUID *type,
                   HARDDRIVE_DEVICE_PATH *ret_hd) {
        assert(block_io);

        alignas(8) uint8_t header[gpt_header_block] = {};
        EFI_STATUS err = block_io->ReadBlocks(block_io, block_io->Media->MediaId, lba, sizeof(header), header);
        if (err != EFI_SUCCESS)
                return err;

        /* The caller needs the other copy's place even when this one turns out to be broken. */
        if (ret_backup_lba)
                *ret_backup_lba = read_le64(header + GPT_ALTERNATE_LBA);

        if (!gpt_header_is_valid(header, lba))
                return EFI_VOLUME_CORRUPTED;

        uint32_t n_entries = read_le32(header + GPT_NUMBER_OF_PARTITION_ENTRIES);
        uint32_t entry_size = read_le32(header + GPT_SIZE_OF_PARTITION_ENTRY);
        // Widened before multiplying: 1024 entries of 0x400000 bytes would wrap to 0 in 32 bits
        // and pass the limit. The usual 128 entries of 128 bytes give 16384.
        uint64_t array_size = (uint64_t) n_entries * entry_size;
        if (array_size > gpt_array_size_max)
                return EFI_VOLUME_CORRUPTED;

        /* Whole 512-byte blocks are read; the CRC covers the entries only. An array that cannot
         * be allocated makes this copy unusable, it does not halt. */
        uint64_t read_size = ALIGN_TO(array_size, (uint64_t) gpt_header_block);
        uint8_t *entries = nullptr;
        if (BS->AllocatePool(EfiLoaderData, read_size, (void **) &entries) != EFI_SUCCESS)
                return EFI_OUT_OF_RESOURCES;
        pool_ptr<uint8_t> entries_owner(entries);

        err = block_io->ReadBlocks(block_io, block_io->Media->MediaId, read_le64(header + GPT_PARTITION_ENTRY_LBA),
                                   read_size, entries);
        if (err != EFI_SUCCESS)
                return err;

        uint32_t crc = 0;
        if (BS->CalculateCrc32(entries, array_size, &crc) != EFI_SUCCESS ||
            crc != read_le32(header + GPT_PARTITION_ENTRY_ARRAY_CRC32))
                return EFI_VOLUME_CORRUPTED;

        static_assert(GPT_ENTRY_MIN_SIZE <= 128, "an entry of the smallest allowed size holds the fields read");
        for (uint32_t i = 0; i < n_entries; i++) {
                const uint8_t *entry = entries + (size_t) i * entry_size;
                if (memcmp(entry + GPT_ENTRY_TYPE_GUID, type, sizeof(EFI_GUID)) != 0)
                        continue;

                // Both blocks are inclusive, hence the + 1 in the size: 2048 to 4095 is 2048
                // blocks. An entry that ends before it starts is passed over, and a later one of
                // the same type can still match. Entry 0 becomes partition 1.
                uint64_t start = read_le64(entry + GPT_ENTRY_STARTING_LBA);
                uint64_t end = read_le64(entry + GPT_ENTRY_ENDING_LBA);
                if (end < start)
                        continue;

                *ret_hd = HARDDRIVE_DEVICE_PATH{
                        .Header = { MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH) },
                        .PartitionNumber = i + 1,
                        .PartitionStart = start,
                        .PartitionSize = end - start + 1,
                        .Signature = {},
                        .MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER,
                        .SignatureType = SIGNATURE_TYPE_GUID,
                };
                memcpy(ret_hd->Signature, entry + GPT_ENTRY_UNIQUE_GUID, sizeof(ret_hd->Signature));
                return EFI_SUCCESS;
        }

        return EFI_NOT_FOUND;
}

static EFI_STATUS find_device(const EFI_GUID *type, EFI_HANDLE device, EFI_DEVICE_PATH_PROTOCOL **ret_device_path) {
        EFI_DEVICE_PATH_PROTOCOL *dp = nullptr;
        EFI_STATUS err = handle_protocol(device, &dp);
        if (err != EFI_SUCCESS)
                return err;

        /* The disk is everything before the device's (last) hard-drive node. */
        const EFI_DEVICE_PATH_PROTOCOL *part_node = nullptr;
        for (const EFI_DEVICE_PATH_PROTOCOL *node = dp; !device_path_is_end(node); node = device_path_next_node(node)) {
                if (!device_path_node_is_valid(node))
                        return EFI_INVALID_PARAMETER;
                if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_HARDDRIVE_DP)
                        part_node = node;
        }
        if (!part_node)
                return EFI_NOT_FOUND;

        // Replacing the node with null ends the path there. The owner has to outlive the lookup,
        // because LocateDevicePath moves the pointer it is given along the same memory; that is
        // why a second variable is passed.
        pool_ptr<EFI_DEVICE_PATH_PROTOCOL> disk_path(device_path_replace_node(dp, part_node, nullptr));
        EFI_DEVICE_PATH_PROTOCOL *remaining = disk_path.get();
        EFI_HANDLE disk_handle = nullptr;
        err = BS->LocateDevicePath(guid_of<EFI_BLOCK_IO_PROTOCOL>(), &remaining, &disk_handle);
        if (err != EFI_SUCCESS)
                return err;

        /* Partitions of a disk that no driver has looked at yet have no handles. */
        (void) BS->ConnectController(disk_handle, nullptr, nullptr, TRUE);

        EFI_BLOCK_IO_PROTOCOL *block_io = nullptr;
        err = handle_protocol(disk_handle, &block_io);
        if (err != EFI_SUCCESS)
                return err;

        // The table is read by absolute block number, so the handle must be the whole disk and not
        // a partition on it. A last block of 0 or 1 leaves no room for entries behind the header.
        if (block_io->Media->LogicalPartition || !block_io->Media->MediaPresent || block_io->Media->LastBlock <= 1)
                return EFI_NOT_FOUND;

        /* The primary copy, then the backup it names, then the last block where a backup belongs. */
        HARDDRIVE_DEVICE_PATH hd;
        EFI_LBA backup_lba = 0;
        bool found = false;
        // With a last block of 999, a broken primary that names 999 leads to one more read, as the
        // third round would repeat it. One that names 499 leads to 499 and then 999. An unreadable
        // primary leaves backup_lba at 0, so the second round is skipped and 999 is tried next.
        for (unsigned copy = 0; copy < 3 && !found; copy++) {
                EFI_LBA lba;
                if (copy == 0)
                        lba = 1;
                else if (copy == 1) {
                        if (backup_lba == 0)
                                continue;
                        lba = backup_lba;
                } else {
                        if (block_io->Media->LastBlock == backup_lba)
                                continue;
                        lba = block_io->Media->LastBlock;
                }

                // Only the primary may set backup_lba; a backup header's alternate is normally
                // block 1 and would upset the comparison with the last block. Errors other than
                // EFI_NOT_FOUND just move on to the next copy.
                err = try_gpt(block_io, lba, copy == 0 ? &backup_lba : nullptr, type, &hd);
                if (err == EFI_SUCCESS)
                        found = true;
                else if (err == EFI_NOT_FOUND)
                        return err; /* a good table without the type: the other copies say the same */
        }
        if (!found)
                return EFI_NOT_FOUND;

        *ret_device_path = device_path_replace_node(dp, part_node, &hd.Header);
        return EFI_SUCCESS;
}

// The path from find_device is built from table data, so a second lookup must find the handle that
// the firmware made for that partition. This relies on find_device having connected the disk's
// drivers first, as an unconnected disk has no partition handles.
EFI_STATUS partition_open(const EFI_GUID *type, EFI_HANDLE device, EFI_FILE_PROTOCOL **ret_root_dir) {
        assert(device);

        pool_ptr<EFI_DEVICE_PATH_PROTOCOL> partition_path;
        EFI_STATUS err = find_device(type, device, partition_path.out());
        if (err != EFI_SUCCESS)
                return err;

        EFI_DEVICE_PATH_PROTOCOL *remaining = partition_path.get();
        EFI_HANDLE new_device = nullptr;
        err = BS->LocateDevicePath(guid_of<EFI_BLOCK_IO_PROTOCOL>(), &remaining, &new_device);
        if (err != EFI_SUCCESS)
                return err;

        return open_volume(new_device, ret_root_dir);
}
