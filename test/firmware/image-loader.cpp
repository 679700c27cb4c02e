/*
 * Emulates the boot services that load, start and unload PE images, and offers helpers for reading
 * an initrd and for executable memory. LoadImage finds the bytes, asks the security protocols,
 * maps the sections and publishes the result under a new handle. StartImage and UnloadImage then
 * look that handle up in images, where entries stay after unloading with their unloaded flag set.
 * The loader must exist before these services are called, and the initrd helpers go through
 * Firmware::current.
 */
#include "firmware/image-loader.h"

#include <sys/mman.h>

#include <cstring>
#include <stdexcept>

#include "boot/efi/protocol/device-path.h"
#include "boot/efi/protocol/load-file2.h"
#include "boot/efi/protocol/security.h"
#include "firmware/files.h"
#include "firmware/pe-builder.h"

namespace fake {

ImageLoader *ImageLoader::current = nullptr;

ImageLoader::ImageLoader(Firmware &f) : fw(f) {
        // Thrown before anything is changed, so the loader already in place keeps its boot
        // services entries.
        if (current)
                throw std::logic_error("only one fake image loader at a time");
        current = this;
        fw.bs.LoadImage = Wrap<&ImageLoader::LoadImage>::call;
        fw.bs.StartImage = Wrap<&ImageLoader::StartImage>::call;
        fw.bs.UnloadImage = Wrap<&ImageLoader::UnloadImage>::call;
}

ImageLoader::~ImageLoader() {
        // UnloadImage has already unmapped the images marked unloaded; unmapping them again could
        // hit memory since reused.
        for (auto &img : images)
                if (!img->unloaded)
                        munmap(img->base, img->size);
        current = nullptr;
}

void ImageLoader::add_file(std::vector<uint8_t> device_path, std::vector<uint8_t> image) {
        files.emplace_back(std::move(device_path), std::move(image));
}

size_t ImageLoader::live_images() const {
        size_t n = 0;
        for (auto &img : images)
                n += !img->unloaded;
        return n;
}

LoadedImage *ImageLoader::find(EFI_HANDLE handle) {
        // A null handle matches nothing. Unloaded images are still found, so callers test unloaded
        // themselves.
        for (auto &img : images)
                if (img->handle == handle && handle)
                        return img.get();
        return nullptr;
}

EFI_STATUS ImageLoader::authenticate(const EFI_DEVICE_PATH_PROTOCOL *path, void *buffer, UINTN size,
                                     BOOLEAN boot_policy, bool by_path) {
        // Looked up afresh on each load, so protocols installed or removed between two loads take
        // effect.
        auto *security = (EFI_SECURITY_ARCH_PROTOCOL *) fw.locate(*guid_of<EFI_SECURITY_ARCH_PROTOCOL>());
        auto *security2 = (EFI_SECURITY2_ARCH_PROTOCOL *) fw.locate(*guid_of<EFI_SECURITY2_ARCH_PROTOCOL>());

        // Both copies live at function scope because the hooks receive pointers into them.
        std::vector<uint8_t> copy;
        if (copy_device_path && path) {
                const uint8_t *p = (const uint8_t *) path;
                copy.assign(p, p + device_path_size(path));
                path = (const EFI_DEVICE_PATH_PROTOCOL *) copy.data();
        }

        std::vector<uint8_t> buffer_copy;
        if (!by_path && buffer) {
                if (copy_buffer) {
                        buffer_copy.assign((const uint8_t *) buffer, (const uint8_t *) buffer + size);
                        buffer = buffer_copy.data();
                }
                // The addition is modulo the width of UINTN, so a negative offset works: 100 with
                // an offset of -1 is reported as 99.
                size += buffer_size_offset;
        }

        /* As OVMF does: an image from a file or a buffer goes to Security2 alone, with the caller's
         * path and, by path, the firmware's own copy of the file; the older protocol decides only
         * where Security2 is missing. */
        if (security2)
                return security2->FileAuthentication(security2, path, buffer, size, boot_policy);
        // This older hook sees only the path, not the image bytes.
        if (security)
                return security->FileAuthenticationState(security, 0, path);
        return EFI_SUCCESS;
}

EFI_STATUS ImageLoader::LoadImage(BOOLEAN boot_policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *device_path,
                                  void *buffer, UINTN size, EFI_HANDLE *ret_handle) {
        LoadCall call{ boot_policy, parent, device_path, buffer, size, EFI_SUCCESS };
        // Every return goes through here, so loads records refused calls as well as successful
        // ones.
        auto done = [&](EFI_STATUS s) {
                call.status = s;
                loads.push_back(call);
                return s;
        };

        if (auto e = fw.enter(Call::LoadImage))
                return done(*e);
        if (!ret_handle || !parent)
                return done(EFI_INVALID_PARAMETER);

        bool by_path = !buffer;
        const std::vector<uint8_t> *file = nullptr;
        std::vector<uint8_t> from_buffer;
        if (by_path) {
                if (!device_path)
                        return done(EFI_NOT_FOUND);
                const uint8_t *p = (const uint8_t *) device_path;
                std::vector<uint8_t> want(p, p + device_path_size(device_path));
                // The whole path must match byte for byte. The loop does not stop at a match, so
                // of two files added under the same path the later one is used.
                for (auto &[path, image] : files)
                        if (path == want)
                                file = &image;
                if (!file && Files::current)
                        if (FileNode *node = Files::current->find_by_device_path(device_path))
                                file = &node->data;
                if (!file)
                        return done(EFI_NOT_FOUND);
        } else {
                // Taken before the hooks run: the hooks are given the caller's buffer or a copy of
                // it, but the image is parsed and mapped from these bytes.
                from_buffer.assign((const uint8_t *) buffer, (const uint8_t *) buffer + size);
                file = &from_buffer;
        }

        EFI_STATUS auth = authenticate(device_path, by_path ? (void *) file->data() : buffer,
                                       by_path ? file->size() : size, boot_policy, by_path);
        // A security violation carries on to a mapped image with a valid handle, and the same
        // status is returned at the end.
        if (auth != EFI_SUCCESS && auth != EFI_SECURITY_VIOLATION)
                return done(auth);

        /* Only what a loader needs of the headers, each read inside the file. */
        const std::vector<uint8_t> &f = *file;
        // 0x40 bytes are the least that hold the 4-byte PE offset at 0x3C.
        if (f.size() < 0x40 || f[0] != 'M' || f[1] != 'Z')
                return done(EFI_LOAD_ERROR);
        size_t pe = pe_get(f, 0x3C, 4);
        if (pe + 0x18 + 0x3C > f.size() || std::memcmp(f.data() + pe, "PE\0\0", 4) != 0)
                return done(EFI_LOAD_ERROR);
        size_t n_sections = pe_get(f, pe + PE_NUMBER_OF_SECTIONS, 2);
        // The section table follows the optional header, which starts 0x18 bytes after the
        // signature's start. With pe = 0x40 and a 240-byte optional header it lies at 0x148, and
        // two 40-byte entries end at 0x198.
        size_t table = pe + 0x18 + pe_get(f, pe + PE_SIZE_OF_OPTIONAL_HEADER, 2);
        size_t size_of_image = pe_get(f, pe + PE_SIZE_OF_IMAGE, 4);
        size_t size_of_headers = pe_get(f, pe + 0x18 + 60, 4);
        if (table + 40 * n_sections > f.size() || size_of_image == 0)
                return done(EFI_LOAD_ERROR);

        auto img = std::make_unique<LoadedImage>();
        // Rounds up to whole pages: 5000 becomes 8192, 4096 stays. munmap needs this length, while
        // ImageSize reports the unrounded one.
        img->size = (size_of_image + 4095) / 4096 * 4096;
        // Anonymous pages start as zeros, which supplies the part of a section beyond its raw
        // data. Sections are copied as they are, with no relocations applied.
        void *m = mmap(nullptr, img->size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
                return done(EFI_OUT_OF_RESOURCES);
        img->base = (uint8_t *) m;
        std::memcpy(img->base, f.data(), std::min({ size_of_headers, f.size(), size_of_image }));
        for (size_t i = 0; i < n_sections; i++) {
                size_t h = table + 40 * i;
                uint64_t vsize = pe_get(f, h + 8, 4), va = pe_get(f, h + 12, 4);
                uint64_t raw_size = pe_get(f, h + 16, 4), raw = pe_get(f, h + 20, 4);
                // With a virtual size of 0x300 and 0x200 raw bytes, 0x200 are copied and the other
                // 0x100 stay zero. The 64-bit sums below cannot wrap, since each field read is 32
                // bits wide.
                uint64_t n = std::min(vsize, raw_size);
                if (va + vsize > size_of_image || raw + n > f.size()) {
                        // LoadedImage has no destructor that frees its pages, and this one is not
                        // yet in images, so the mapping is released by hand.
                        munmap(m, img->size);
                        return done(EFI_LOAD_ERROR);
                }
                std::memcpy(img->base + va, f.data() + raw, n);
        }

        if (device_path) {
                const uint8_t *p = (const uint8_t *) device_path;
                // The image keeps its own copy, so FilePath stays valid after the caller frees the
                // path.
                img->file_path.assign(p, p + device_path_size(device_path));
        }
        img->handle = fw.new_handle();
        img->startable = auth == EFI_SUCCESS;
        EFI_LOADED_IMAGE_PROTOCOL &li = img->loaded_image;
        li.Revision = 0x1000;
        li.ParentHandle = parent;
        li.SystemTable = &fw.st;
        li.FilePath = img->file_path.empty() ? nullptr : (EFI_DEVICE_PATH_PROTOCOL *) img->file_path.data();
        li.ImageBase = img->base;
        li.ImageSize = size_of_image;
        li.ImageCodeType = EfiLoaderCode;
        li.ImageDataType = EfiLoaderData;
        // The interface is a member of the heap-allocated LoadedImage, so its address survives the
        // move into images and any growth of that vector.
        fw.install(img->handle, &li);

        *ret_handle = img->handle;
        images.push_back(std::move(img));
        // Runs after the handle is handed out but before this call is added to loads.
        if (on_load)
                on_load(*images.back());
        return done(auth);
}

EFI_STATUS ImageLoader::StartImage(EFI_HANDLE handle, UINTN *, CHAR16 **) {
        if (auto e = fw.enter(Call::StartImage))
                return *e;
        LoadedImage *img = find(handle);
        if (!img || img->unloaded)
                return EFI_INVALID_PARAMETER;
        if (!img->startable)
                return EFI_SECURITY_VIOLATION;
        // Counted before the callback, so on_start already sees this start; refused starts are not
        // counted.
        img->starts++;
        return on_start ? on_start(*img) : EFI_SUCCESS;
}

EFI_STATUS ImageLoader::UnloadImage(EFI_HANDLE handle) {
        if (auto e = fw.enter(Call::UnloadImage))
                return *e;
        LoadedImage *img = find(handle);
        if (!img || img->unloaded)
                return EFI_INVALID_PARAMETER;
        fw.uninstall(img->handle, *guid_of<EFI_LOADED_IMAGE_PROTOCOL>());
        munmap(img->base, img->size);
        // The record is kept, so a second unload or a later start gets EFI_INVALID_PARAMETER.
        img->unloaded = true;
        return EFI_SUCCESS;
}

std::vector<uint8_t> initrd_media_device_path() {
        static constexpr EFI_GUID linux_initrd_media = { 0x5568e427, 0x68fc, 0x4f3d, { 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68 } };
        auto v = device_path_vendor(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, linux_initrd_media);
        auto end = device_path_end();
        v.insert(v.end(), end.begin(), end.end());
        return v;
}

std::optional<std::vector<uint8_t>> read_initrd_like_a_kernel(EFI_STATUS *ret_status) {
        EFI_STATUS dummy;
        EFI_STATUS &err = ret_status ? *ret_status : dummy;
        std::vector<uint8_t> path = initrd_media_device_path();
        auto *dp = (EFI_DEVICE_PATH_PROTOCOL *) path.data();
        EFI_HANDLE handle = nullptr;
        // On success dp is moved past the matched part of the path. It still points into path,
        // which must therefore outlive the LoadFile calls.
        err = Firmware::current->bs.LocateDevicePath(guid_of<EFI_LOAD_FILE2_PROTOCOL>(), &dp, &handle);
        if (err != EFI_SUCCESS)
                return std::nullopt;
        EFI_LOAD_FILE2_PROTOCOL *lf = nullptr;
        err = Firmware::current->bs.HandleProtocol(handle, guid_of<EFI_LOAD_FILE2_PROTOCOL>(), (void **) &lf);
        if (err != EFI_SUCCESS)
                return std::nullopt;
        UINTN size = 0;
        err = lf->LoadFile(lf, dp, FALSE, &size, nullptr);
        // The size query has to fail this way to count; any other status, even EFI_SUCCESS, ends
        // the read without data.
        if (err != EFI_BUFFER_TOO_SMALL)
                return std::nullopt;
        std::vector<uint8_t> data(size);
        err = lf->LoadFile(lf, dp, FALSE, &size, data.data());
        if (err != EFI_SUCCESS)
                return std::nullopt;
        // The second call may have lowered size, so the excess is cut off.
        data.resize(size);
        return data;
}

bool initrd_provider_installed() {
        std::vector<uint8_t> path = initrd_media_device_path();
        auto *dp = (EFI_DEVICE_PATH_PROTOCOL *) path.data();
        EFI_HANDLE handle = nullptr;
        // Only locates the provider; its LoadFile is not called.
        return Firmware::current->bs.LocateDevicePath(guid_of<EFI_LOAD_FILE2_PROTOCOL>(), &dp, &handle) == EFI_SUCCESS;
}

HostPages::HostPages(size_t n_bytes, bool low) {
        // Zero bytes round to a size of 0, which mmap refuses, so the constructor throws.
        size = (n_bytes + 4095) / 4096 * 4096;
        void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE | PROT_EXEC,
                       MAP_PRIVATE | MAP_ANONYMOUS | (low ? MAP_32BIT : 0), -1, 0);
        if (m == MAP_FAILED)
                throw std::runtime_error("mmap failed");
        p = (uint8_t *) m;
}

HostPages::~HostPages() {
        munmap(p, size);
}

void write_jump(uint8_t *p, const void *target) {
        // The full 64-bit address goes through rax, so the target may lie at any distance. rax is
        // overwritten, but the stack is not touched, so the target returns straight to the
        // original caller.
        uint64_t a = (uint64_t) (uintptr_t) target;
        p[0] = 0x48; /* movabs rax, target */
        p[1] = 0xB8;
        std::memcpy(p + 2, &a, 8);
        p[10] = 0xFF; /* jmp rax */
        p[11] = 0xE0;
}

} // namespace fake
