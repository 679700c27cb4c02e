/* File-system volumes and block devices for the fake firmware.
 *
 * A volume is a tree of directories and files in memory, published as the Simple File System
 * protocol on a handle; its file handles answer Open, Close, Read, Write, GetPosition,
 * SetPosition, GetInfo and Flush as the firmware does, with directory reads that answer
 * EFI_BUFFER_TOO_SMALL for an entry that does not fit. Every open handle is tracked, so a test can
 * prove that all of them were closed, and use of a closed handle is recorded in fw.errors.
 *
 * A disk is an image in memory behind the Block I/O protocol, on a handle with a device path; a
 * GPT builder lays out partition tables for it. */
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/efi/protocol/block-io.h"
#include "boot/efi/protocol/simple-file-system.h"
#include "firmware/fake.h"

namespace fake {

struct FileNode {
        std::u16string name;
        uint64_t attribute = 0;
        std::vector<uint8_t> data;
        FileNode *parent = nullptr;
        std::vector<std::unique_ptr<FileNode>> children; /* in directory order */
        /* GetInfo states this FileSize in place of the contents' length. */
        std::optional<uint64_t> reported_size;
        /* Read delivers no byte at or behind this offset: a file that ends early. */
        std::optional<uint64_t> readable;
        /* Its directory entry ends with the name, no NUL, and the directory's Read asks for a
         * block of exactly that size whatever it was offered, as a broken firmware may. */
        bool entry_fills_block = false;

        bool is_directory() const { return (attribute & EFI_FILE_DIRECTORY) != 0; }
        FileNode *child(const std::u16string &name) const; /* ASCII case folded, as FAT does */
};

struct Volume {
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol{};
        EFI_HANDLE handle = nullptr;
        FileNode root;
        bool write_protected = false;
};

struct OpenFile {
        EFI_FILE_PROTOCOL protocol{};
        Volume *volume = nullptr;
        FileNode *node = nullptr;
        uint64_t position = 0; /* the byte offset, or the index of the next entry of a directory */
        uint64_t mode = 0;
        bool open = true;
};

struct Write {
        std::u16string name;
        uint64_t offset;
        uint64_t size;
};

struct Disk {
        EFI_BLOCK_IO_PROTOCOL protocol{};
        EFI_BLOCK_IO_MEDIA media{};
        EFI_HANDLE handle = nullptr;
        std::vector<uint8_t> image;
        std::vector<uint64_t> reads; /* the LBA of every ReadBlocks call, in order */
};

struct GptPartition {
        EFI_GUID type;
        EFI_GUID unique;
        uint64_t start, end;
};

/* A disk and one handle per partition, as firmware sets them up after connecting the disk. */
struct GptSetup {
        Disk *disk;
        std::vector<EFI_HANDLE> partitions;
};

class Files {
    public:
        static Files *current;

        explicit Files(Firmware &fw);
        ~Files();
        Files(const Files &) = delete;
        Files &operator=(const Files &) = delete;

        /* A volume on the handle (a new one when null). */
        Volume &add_volume(EFI_HANDLE handle = nullptr);
        /* Paths use backslashes; missing directories on the way are created. */
        FileNode &add_file(Volume &v, const std::u16string &path, std::vector<uint8_t> data, uint64_t attribute = 0);
        FileNode &add_directory(Volume &v, const std::u16string &path);
        FileNode *lookup(Volume &v, const std::u16string &path);

        /* A handle carrying only a device path (copied and kept here). */
        EFI_HANDLE add_device_path(EFI_HANDLE handle, const std::vector<uint8_t> &path);
        /* A block device with the image as its medium, on a new handle with the device path. */
        Disk &add_disk(const std::vector<uint8_t> &path, std::vector<uint8_t> image, uint32_t block_size = 512,
                       bool logical_partition = false);

        /* The disk at disk_nodes + End; each partition on a handle of its own with the path
         * disk_nodes + its hard-drive node + End and the Block I/O of a logical partition. */
        GptSetup add_gpt_disk(const std::vector<uint8_t> &disk_nodes, std::vector<uint8_t> image,
                              const std::vector<GptPartition> &partitions, uint32_t block_size = 512);

        size_t open_handles() const;

        /* The file that a full device path names, as a firmware image loader finds it: the
         * volume whose handle's device path leads the path, then its file-path nodes as one path
         * name. Null when there is no such volume or regular file. */
        FileNode *find_by_device_path(const EFI_DEVICE_PATH_PROTOCOL *path);

        /* The size that each Read of a file asked for, in order. */
        std::vector<uint64_t> read_sizes;
        std::vector<Write> writes;
        unsigned flushes = 0;
        /* An Open that fails (by injection) still hands out a handle, as some firmware does. */
        bool leave_handle_on_failed_open = false;
        /* Each Write takes at most this many bytes. */
        std::optional<uint64_t> write_limit;

        EFI_STATUS OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root);
        EFI_STATUS Open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **ret, const CHAR16 *name, UINT64 mode, UINT64 attributes);
        EFI_STATUS Close(EFI_FILE_PROTOCOL *self);
        EFI_STATUS Delete(EFI_FILE_PROTOCOL *self);
        EFI_STATUS Read(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer);
        EFI_STATUS WriteFile(EFI_FILE_PROTOCOL *self, UINTN *size, const void *buffer);
        EFI_STATUS GetPosition(EFI_FILE_PROTOCOL *self, UINT64 *position);
        EFI_STATUS SetPosition(EFI_FILE_PROTOCOL *self, UINT64 position);
        EFI_STATUS GetInfo(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, void *buffer);
        EFI_STATUS SetInfo(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN size, const void *buffer);
        EFI_STATUS Flush(EFI_FILE_PROTOCOL *self);

        EFI_STATUS ResetBlocks(EFI_BLOCK_IO_PROTOCOL *self, BOOLEAN extended);
        EFI_STATUS ReadBlocks(EFI_BLOCK_IO_PROTOCOL *self, UINT32 media_id, EFI_LBA lba, UINTN size, void *buffer);
        EFI_STATUS WriteBlocks(EFI_BLOCK_IO_PROTOCOL *self, UINT32 media_id, EFI_LBA lba, UINTN size, const void *buffer);
        EFI_STATUS FlushBlocks(EFI_BLOCK_IO_PROTOCOL *self);

    private:
        Firmware &fw;
        std::list<Volume> volumes;
        std::list<Disk> disks;
        std::list<std::vector<uint8_t>> paths;
        std::vector<std::unique_ptr<OpenFile>> handles;

        OpenFile *new_handle(Volume *v, FileNode *node, uint64_t mode);
        OpenFile *handle_of(EFI_FILE_PROTOCOL *self);
        Volume *volume_of(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self);
        Disk *disk_of(EFI_BLOCK_IO_PROTOCOL *self);
        FileNode &make_path(Volume &v, const std::u16string &path, bool directory);
        std::vector<uint8_t> file_info(const FileNode &node) const;
};

/* --- device-path nodes for tests --- */

std::vector<uint8_t> dp_node(uint8_t type, uint8_t subtype, const std::vector<uint8_t> &data);
std::vector<uint8_t> dp_hard_drive(uint32_t number, uint64_t start, uint64_t size, const EFI_GUID &signature,
                                   uint8_t mbr_type = 2, uint8_t signature_type = 2);
std::vector<uint8_t> dp_join(const std::vector<std::vector<uint8_t>> &nodes); /* adds the End node */

/* --- GPT --- */

/* A disk of n_blocks 512-byte blocks with a primary GPT (header at LBA 1, entries from LBA 2) and
 * a backup (entries before the last block, header in it), both with correct CRCs. */
std::vector<uint8_t> gpt_disk(uint64_t n_blocks, const std::vector<GptPartition> &partitions,
                              uint32_t n_entries = 128, uint32_t entry_size = 128);

/* Edits for tests: a little-endian field of the header at the LBA; recomputation of its CRC, or of
 * the CRC of the entry array that it names (and then of the header). */
void gpt_put(std::vector<uint8_t> &image, uint64_t header_lba, size_t offset, uint64_t value, size_t width);
uint64_t gpt_get(const std::vector<uint8_t> &image, uint64_t header_lba, size_t offset, size_t width);
void gpt_fix_header_crc(std::vector<uint8_t> &image, uint64_t header_lba);
void gpt_fix_array_crc(std::vector<uint8_t> &image, uint64_t header_lba);

uint32_t crc32(const void *data, size_t size);

} // namespace fake
