/* Device paths from the firmware: the stub's own text form (file-path names at any byte), the
 * image's drop-in directory, the partition GUID of its device, a file path built on the device's
 * path and the ESP walk from the device to its disk. The fuzzed nodes are framed as firmware
 * frames them: every length stays inside the bytes, which end with an end node; node contents,
 * types and lengths (also below the 4-byte header) vary. */
#include "boot/device-path-util.h"
#include "boot/part-discovery.h"
#include "boot/util.h"
#include "firmware/files.h"
#include "harness.h"

using fuzz::esp_id;
using fuzz::linux_type;
using fuzz::root_id;

static const std::vector<uint8_t> disk_nodes = [] {
        auto v = fake::dp_node(HARDWARE_DEVICE_PATH, 1, { 0, 2 });
        auto sata = fake::dp_node(MESSAGING_DEVICE_PATH, 18, { 0, 0, 0xff, 0xff, 0, 0 });
        v.insert(v.end(), sata.begin(), sata.end());
        return v;
}();
static const std::vector<fake::GptPartition> partitions = { { esp_guid, esp_id, 34, 79 }, { linux_type, root_id, 80, 120 } };
static const std::vector<uint8_t> disk_image = fake::gpt_disk(128, partitions, 4);

static std::vector<uint8_t> frame(const std::vector<uint8_t> &in) {
        std::vector<uint8_t> out;
        size_t off = 0;
        while (off + 4 <= in.size()) {
                size_t len = in[off + 2] | in[off + 3] << 8;
                if (len < 4) {
                        /* Malformed: the header as it is, with room behind it for any odd step. */
                        out.insert(out.end(), in.begin() + (long) off, in.begin() + (long) off + 4);
                        break;
                }
                if (len > in.size() - off)
                        len = in.size() - off;
                size_t at = out.size();
                out.insert(out.end(), in.begin() + (long) off, in.begin() + (long) (off + len));
                out[at + 2] = (uint8_t) len;
                out[at + 3] = (uint8_t) (len >> 8);
                off += len;
        }
        auto end = fake::device_path_end();
        out.insert(out.end(), end.begin(), end.end());
        out.insert(out.end(), end.begin(), end.end());
        return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        std::vector<uint8_t> framed = frame(std::vector<uint8_t>(data, data + size));

        fake::Firmware fw;
        fuzz::limit_memory(fw);
        fake::Files files(fw);
        fake::GptSetup gpt = files.add_gpt_disk(disk_nodes, disk_image, partitions);
        files.add_file(files.add_volume(gpt.partitions[0]), u"\\loader\\random-seed", std::vector<uint8_t>(32, 1));

        fuzz::Bytes path(framed.data(), framed.size());
        auto *dp = (EFI_DEVICE_PATH_PROTOCOL *) path.data();
        EFI_HANDLE device = fw.new_handle();
        fw.install(device, &*dp);

        fuzz::run_guarded(fw, [&] {
                char16_t *s = nullptr;
                if (device_path_to_str(dp, &s) == EFI_SUCCESS && s)
                        BS->FreePool(s);
                if (char16_t *dir = extra_dir_for_image(dp))
                        BS->FreePool(dir);
                if (char16_t *uuid = partition_uuid_of_handle(device))
                        BS->FreePool(uuid);
                EFI_DEVICE_PATH_PROTOCOL *file_dp = nullptr;
                if (make_file_device_path(device, u"\\loader\\addons\\a.addon.efi", &file_dp) == EFI_SUCCESS)
                        BS->FreePool(file_dp);
                EFI_FILE_PROTOCOL *root = nullptr;
                if (partition_open(&esp_guid, device, &root) == EFI_SUCCESS)
                        root->Close(root);
        });
        fuzz::expect_clean(fw, files.open_handles());
        return 0;
}

std::vector<std::vector<uint8_t>> fuzz::seeds() {
        auto hd = [](uint32_t n, uint64_t start, uint64_t end, const EFI_GUID &g) {
                return fake::dp_hard_drive(n, start, end - start + 1, g);
        };
        auto file = [](const std::u16string &name) {
                auto v = fake::device_path_file(name);
                return std::vector<uint8_t>(v.begin(), v.end() - 4); /* without its end node */
        };
        auto join = [](std::vector<std::vector<uint8_t>> parts) {
                std::vector<uint8_t> v;
                for (auto &p : parts)
                        v.insert(v.end(), p.begin(), p.end());
                return v;
        };
        auto mac = fake::dp_node(MESSAGING_DEVICE_PATH, 11, std::vector<uint8_t>(33, 0x42)); /* 37 bytes */
        std::vector<std::vector<uint8_t>> out = {
                join({ disk_nodes, hd(2, 80, 120, root_id) }),
                join({ disk_nodes, hd(1, 34, 79, esp_id), file(u"\\EFI\\Linux\\uki+3-1.efi") }),
                join({ file(u"\\EFI\\Linux"), file(u"uki+2.efi") }),
                join({ file(u"\\EFI\\BOOT\\BOOTX64.EFI") }),
                join({ mac, file(u"\\odd\\offset.efi") }),
                join({ disk_nodes, fake::dp_node(MEDIA_DEVICE_PATH, 1, { 1, 2, 3 }) }),
                join({ file(u"a"), fake::dp_node(END_DEVICE_PATH_TYPE, 1, {}), file(u"b") }),
                join({ disk_nodes, fake::dp_node(MEDIA_DEVICE_PATH, 4, { 'x', 0 }) }),
        };
        return out;
}
