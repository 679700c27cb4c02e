/* The firmware's image loader: LoadImage maps a PE image into fresh executable pages with its
 * sections at their virtual addresses and publishes EFI_LOADED_IMAGE_PROTOCOL on a new image
 * handle; StartImage does what the test says; UnloadImage takes it all away again.
 *
 * Before accepting an image LoadImage consults the platform's security hooks through the
 * installed protocol instances (so a replaced member is what gets called): for a load from a
 * buffer, Security2's FileAuthentication with the caller's device path, buffer, size and boot
 * policy (Security's FileAuthenticationState when only that one is installed); for a load by
 * device path alone, Security's FileAuthenticationState (Security2's FileAuthentication with the
 * bytes read when only that one is installed). EFI_SECURITY_VIOLATION still loads the image, which
 * then cannot be started; any other refusal loads nothing. */
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "boot/efi/protocol/loaded-image.h"
#include "firmware/fake.h"

namespace fake {

struct LoadedImage {
        EFI_HANDLE handle = nullptr;
        EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
        std::vector<uint8_t> file_path; /* the device path it was loaded under */
        uint8_t *base = nullptr;
        size_t size = 0; /* of the mapping, whole pages */
        bool startable = true;
        bool unloaded = false;
        unsigned starts = 0;
};

struct LoadCall {
        BOOLEAN boot_policy;
        EFI_HANDLE parent;
        const EFI_DEVICE_PATH_PROTOCOL *device_path;
        const void *buffer;
        UINTN size;
        EFI_STATUS status;
};

class ImageLoader {
    public:
        static ImageLoader *current;

        explicit ImageLoader(Firmware &fw);
        ~ImageLoader();

        /* A file that a load by device path alone finds: the path's bytes, end node included.
         * Paths not added here are looked up on the fake volumes (files.h), when there are any. */
        void add_file(std::vector<uint8_t> device_path, std::vector<uint8_t> image);

        /* What StartImage does with the image; its result is StartImage's. Unset: EFI_SUCCESS, as
         * an image that returns at once. */
        std::function<EFI_STATUS(LoadedImage &)> on_start;
        /* Hand the security hooks a copy of the caller's device path, as firmware that duplicates
         * it first does. */
        bool copy_device_path = false;
        /* For a load from a buffer, hand the hooks a copy of the caller's bytes, or the caller's
         * buffer with a size off by this many bytes, as firmware that stages the image first might. */
        bool copy_buffer = false;
        int64_t buffer_size_offset = 0;

        /* Runs on every image that LoadImage has just published, before it returns. */
        std::function<void(LoadedImage &)> on_load;

        std::vector<LoadCall> loads;
        std::vector<std::unique_ptr<LoadedImage>> images;
        size_t live_images() const;
        LoadedImage *find(EFI_HANDLE handle);

        EFI_STATUS LoadImage(BOOLEAN boot_policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *device_path,
                             void *buffer, UINTN size, EFI_HANDLE *ret_handle);
        EFI_STATUS StartImage(EFI_HANDLE handle, UINTN *exit_data_size, CHAR16 **exit_data);
        EFI_STATUS UnloadImage(EFI_HANDLE handle);

    private:
        Firmware &fw;
        std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> files;
        EFI_STATUS authenticate(const EFI_DEVICE_PATH_PROTOCOL *path, void *buffer, UINTN size, BOOLEAN boot_policy,
                                bool by_path);
};

/* The Linux initrd media device path, end node included. */
std::vector<uint8_t> initrd_media_device_path();

/* Reads the initrd as a kernel's EFI entry does: LocateDevicePath(LoadFile2) on the initrd media
 * path, HandleProtocol, then LoadFile without a buffer for the size and again with one. On
 * failure the status of the failing call goes to `ret_status`. */
std::optional<std::vector<uint8_t>> read_initrd_like_a_kernel(EFI_STATUS *ret_status = nullptr);

/* Whether a LoadFile2 provider answers on the initrd media path. */
bool initrd_provider_installed();

/* Memory for tests outside the firmware's books: executable, and below 2 GiB when `low`. */
struct HostPages {
        uint8_t *p = nullptr;
        size_t size = 0;
        HostPages(size_t n_bytes, bool low);
        ~HostPages();
        HostPages(const HostPages &) = delete;
        HostPages &operator=(const HostPages &) = delete;
};

/* Writes at `p` a jump to `target`, so that firmware-side code can "call into" a test function
 * whatever calling convention it uses; the target must use the same one. 12 bytes. */
void write_jump(uint8_t *p, const void *target);

} // namespace fake
