#include "linux.h"

#include "efi-string.h"
#include "efi/protocol/device-path.h"
#include "efi/protocol/load-file2.h"
#include "efi/protocol/loaded-image.h"
#include "efivars.h"
#include "linux_x86.h"
#include "pe.h"
#include "secure-boot.h"

#define LINUX_EFI_INITRD_MEDIA_GUID                                                                    \
        { 0x5568e427, 0x68fc, 0x4f3d, { 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68 } }
#define KERNEL_MEDIA_GUID { 0x55c5d1f8, 0x04cd, 0x46b5, { 0x8a, 0x20, 0xe5, 0x6c, 0xbb, 0x30, 0x52, 0xd0 } }

#pragma pack(push, 1)
struct vendor_media_device_path {
        VENDOR_DEVICE_PATH vendor;
        EFI_DEVICE_PATH_PROTOCOL end;
};
#pragma pack(pop)
static_assert(sizeof(vendor_media_device_path) == 24, "vendor media path is 24 bytes");

static constexpr vendor_media_device_path vendor_media_path(EFI_GUID guid) {
        return {
                .vendor = { .Header = { MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH) }, .Guid = guid },
                .end = { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, sizeof(EFI_DEVICE_PATH_PROTOCOL) },
        };
}

static const vendor_media_device_path initrd_media_path = vendor_media_path(LINUX_EFI_INITRD_MEDIA_GUID);

/* What validate_payload admits: exactly these bytes under exactly this path. */
struct payload_ref {
        const void *addr;
        uint64_t len;
        const EFI_DEVICE_PATH_PROTOCOL *device_path;
};

/* The protocol comes first, so the This that LoadFile gets leads to the rest. */
struct initrd_provider {
        EFI_LOAD_FILE2_PROTOCOL load_file2;
        const void *addr;
        uint64_t len;
};

#define COMPAT_ENTRY_TYPE_ENTRY 1
#define COMPAT_ENTRY_MIN_SIZE 8

static EFI_STATUS EFIAPI initrd_provider_load_file(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                                   BOOLEAN BootPolicy, UINTN *BufferSize, void *Buffer) {
        if (!BufferSize || !FilePath || !This)
                return EFI_INVALID_PARAMETER;
        if (BootPolicy)
                return EFI_UNSUPPORTED;

        const initrd_provider *p = (const initrd_provider *) This;
        if (p->len == 0 || !p->addr)
                return EFI_NOT_FOUND;
        if (!Buffer || *BufferSize < p->len) {
                *BufferSize = p->len;
                return EFI_BUFFER_TOO_SMALL;
        }

        memcpy(Buffer, p->addr, p->len);
        *BufferSize = p->len;
        return EFI_SUCCESS;
}

static bool validate_payload(const void *context, const EFI_DEVICE_PATH_PROTOCOL *device_path,
                             const void *file_buffer, size_t file_size) {
        const payload_ref *ref = (const payload_ref *) context;
        assert(ref);

        /* Identity, not contents: a path or buffer that merely looks the same is someone else's. */
        if (device_path != ref->device_path)
                return false;
        return !file_buffer || (file_buffer == ref->addr && file_size == ref->len);
}

static EFI_STATUS load_image(EFI_HANDLE parent, const void *source, size_t len, EFI_HANDLE *ret_image) {
        assert(source);

        vendor_media_device_path device_path = vendor_media_path(KERNEL_MEDIA_GUID);
        payload_ref ref = { source, len, &device_path.vendor.Header };

        if (secure_boot_on())
                security_override_install(validate_payload, &ref);
        EFI_STATUS err = BS->LoadImage(FALSE, parent, &device_path.vendor.Header, (void *) source, len, ret_image);
        security_override_restore();
        return err;
}

static EFI_STATUS initrd_register(const iovec *initrd, EFI_HANDLE *ret_handle, initrd_provider **ret_provider) {
        EFI_DEVICE_PATH_PROTOCOL *dp = (EFI_DEVICE_PATH_PROTOCOL *) &initrd_media_path;
        EFI_HANDLE handle = nullptr;
        /* A provider that answers already would serve its initrd instead of ours. */
        if (BS->LocateDevicePath(guid_of<EFI_LOAD_FILE2_PROTOCOL>(), &dp, &handle) != EFI_NOT_FOUND)
                return EFI_ALREADY_STARTED;

        initrd_provider *p = xnew<initrd_provider>();
        *p = {
                .load_file2 = { .LoadFile = initrd_provider_load_file },
                .addr = initrd->iov_base,
                .len = initrd->iov_len,
        };

        *ret_handle = nullptr;
        EFI_STATUS err = BS->InstallMultipleProtocolInterfaces(
                ret_handle, guid_of<EFI_DEVICE_PATH_PROTOCOL>(), &initrd_media_path, guid_of<EFI_LOAD_FILE2_PROTOCOL>(),
                p, nullptr);
        if (err != EFI_SUCCESS) {
                BS->FreePool(p);
                *ret_handle = nullptr;
                return err;
        }
        *ret_provider = p;
        return EFI_SUCCESS;
}

static void initrd_unregister(EFI_HANDLE *handle, initrd_provider *provider) {
        if (!*handle)
                return;

        /* The initrd's bytes are released once we return: a provider that cannot be removed must
         * serve nothing rather than freed memory to the next kernel started. */
        provider->addr = nullptr;
        provider->len = 0;

        /* On any failure the provider stays installed, so it must stay allocated too. */
        EFI_LOAD_FILE2_PROTOCOL *p = nullptr;
        if (handle_protocol(*handle, &p) == EFI_SUCCESS &&
            BS->UninstallMultipleProtocolInterfaces(*handle, guid_of<EFI_DEVICE_PATH_PROTOCOL>(), &initrd_media_path,
                                                    guid_of<EFI_LOAD_FILE2_PROTOCOL>(), p, nullptr) == EFI_SUCCESS &&
            p)
                BS->FreePool(p);
        *handle = nullptr;
}

/* The x86-64 entry point named in the kernel's `.compat` section, 0 for none. The section is
 * bounded by the kernel's length when it is located, and every record read lies inside it. */
static uint32_t compat_entry_point(const uint8_t *kernel, size_t kernel_len, const pe_section_header *section_table,
                                   size_t n_section_table) {
        static const char *const compat_names[] = { ".compat", nullptr };
        pe_section_span compat[1] = {};
        pe_locate_sections(section_table, n_section_table, compat_names, kernel, kernel_len, compat);
        if (!pe_section_span_is_set(compat))
                return 0;

        const uint8_t *p = kernel + compat->memory_offset;
        size_t left = compat->memory_size;
        while (left >= COMPAT_ENTRY_MIN_SIZE) {
                uint8_t type = p[0], size = p[1];
                if (type == 0 || size == 0 || size > left)
                        break;
                if (type == COMPAT_ENTRY_TYPE_ENTRY && size >= COMPAT_ENTRY_MIN_SIZE &&
                    unaligned_read_le16(p + 2) == PE_MACHINE_X64)
                        return unaligned_read_le32(p + 4);
                p += size;
                left -= size;
        }
        return 0;
}

EFI_STATUS linux_exec(EFI_HANDLE parent, const char16_t *cmdline, const iovec *kernel, const iovec *initrd) {
        assert(parent);
        assert(iovec_is_set(kernel));
        assert(iovec_is_valid(initrd));

        const uint8_t *k = (const uint8_t *) kernel->iov_base;
        const uint8_t *pe = pe_header_bounded(k, kernel->iov_len, /* allow_compatibility= */ true);
        if (!pe)
                return log_error_status(EFI_LOAD_ERROR, "Bad kernel image: %m");

        if (unaligned_read_le16(pe + PE_HEADER_MAJOR_IMAGE_VERSION) == 0)
                return linux_exec_efi_handover(parent, cmdline, kernel, initrd,
                                               unaligned_read_le32(pe + PE_HEADER_SIZE_OF_IMAGE));

        uint32_t compat_entry = 0;
        if (unaligned_read_le16(pe + PE_HEADER_MACHINE) != PE_MACHINE_X64) {
                compat_entry = compat_entry_point(k, kernel->iov_len, pe_section_table_of(pe),
                                                  unaligned_read_le16(pe + PE_HEADER_NUMBER_OF_SECTIONS));
                if (compat_entry == 0)
                        return linux_exec_efi_handover(parent, cmdline, kernel, initrd,
                                                       unaligned_read_le32(pe + PE_HEADER_SIZE_OF_IMAGE));
                /* Never jump outside the kernel's own bytes. */
                if (compat_entry >= kernel->iov_len)
                        return log_error_status(EFI_LOAD_ERROR, "Bad kernel image: %m");
        }

        EFI_HANDLE kernel_image = nullptr;
        EFI_STATUS err = load_image(parent, kernel->iov_base, kernel->iov_len, &kernel_image);
        if (err != EFI_SUCCESS) {
                err = log_error_status(err, "Error loading kernel image: %m");
                /* Some firmware creates the handle even though it refuses the image. */
                if (kernel_image)
                        BS->UnloadImage(kernel_image);
                return err;
        }

        EFI_LOADED_IMAGE_PROTOCOL *loaded_image = nullptr;
        err = handle_protocol(kernel_image, &loaded_image);
        if (err != EFI_SUCCESS) {
                err = log_error_status(err, "Error getting kernel loaded image protocol: %m");
                BS->UnloadImage(kernel_image);
                return err;
        }

        /* The entry is relative to the image as loaded, which ends at SizeOfImage and may be
         * shorter than the file (trailing data such as an appended signature). */
        if (compat_entry != 0 && compat_entry >= loaded_image->ImageSize) {
                err = log_error_status(EFI_LOAD_ERROR, "Bad kernel image: %m");
                BS->UnloadImage(kernel_image);
                return err;
        }

        if (cmdline) {
                /* The kernel reads its command line from here; it is handed over, not copied. */
                loaded_image->LoadOptions = (void *) cmdline;
                loaded_image->LoadOptionsSize = (UINT32) ((strlen16(cmdline) + 1) * sizeof(char16_t));
        }

        EFI_HANDLE initrd_handle = nullptr;
        initrd_provider *provider = nullptr;
        if (initrd->iov_base && initrd->iov_len > 0) {
                err = initrd_register(initrd, &initrd_handle, &provider);
                if (err != EFI_SUCCESS) {
                        err = log_error_status(err, "Error registering initrd: %m");
                        BS->UnloadImage(kernel_image);
                        return err;
                }
        }

        pause_for_log_messages();
        err = BS->StartImage(kernel_image, nullptr, nullptr);
        if (err == EFI_UNSUPPORTED && compat_entry != 0) {
                EFI_IMAGE_ENTRY_POINT entry =
                        (EFI_IMAGE_ENTRY_POINT) ((uint8_t *) loaded_image->ImageBase + compat_entry);
                err = entry(kernel_image, ST);
        }
        /* Whatever came back, the kernel is not running. */
        err = log_error_status(err, "Error starting kernel image: %m");

        initrd_unregister(&initrd_handle, provider);
        BS->UnloadImage(kernel_image);
        return err;
}
