/* A stand-in kernel for the end-to-end tests, embedded as a UKI's .linux: an EFI application that
 * the stub starts through the firmware's image loader. Like a kernel's own EFI entry it fetches
 * its initrd over LoadFile2 from the initrd media device path; it prints what it got as
 * "KV-KERNEL ..." lines and returns EFI_SUCCESS at once, so the stub gets control back. */

#include "efi/efi.h"
#include "efi/protocol/device-path.h"
#include "efi/protocol/load-file2.h"

namespace {

constexpr EFI_GUID initrd_media_guid = { 0x5568e427, 0x68fc, 0x4f3d, { 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68 } };

EFI_SYSTEM_TABLE *st;

void print(const char *s) {
        char16_t buf[128];
        size_t n = 0;
        while (*s && n < 125) {
                if (*s == '\n')
                        buf[n++] = u'\r';
                buf[n++] = (unsigned char) *s++;
        }
        buf[n] = 0;
        st->ConOut->OutputString(st->ConOut, buf);
}

void report(const char *what, uint64_t v) {
        char buf[19] = "0x";
        for (int i = 0; i < 16; i++)
                buf[2 + i] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 0xF];
        buf[18] = 0;
        print("KV-KERNEL ");
        print(what);
        print(" ");
        print(buf);
        print("\n");
}

/* FNV-1a: enough for the test to tell that the bytes served are the image's .initrd. */
uint64_t fnv1a(const uint8_t *p, size_t n) {
        uint64_t h = 0xcbf29ce484222325u;
        while (n--)
                h = (h ^ *p++) * 0x100000001b3u;
        return h;
}

void fetch_initrd(EFI_BOOT_SERVICES *bs) {
#pragma pack(push, 1)
        struct {
                VENDOR_DEVICE_PATH vendor;
                EFI_DEVICE_PATH_PROTOCOL end;
        } media = {
                { { MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH) }, initrd_media_guid },
                { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, sizeof(EFI_DEVICE_PATH_PROTOCOL) },
        };
#pragma pack(pop)
        EFI_DEVICE_PATH_PROTOCOL *dp = &media.vendor.Header;
        EFI_HANDLE handle = nullptr;
        EFI_STATUS status = bs->LocateDevicePath(guid_of<EFI_LOAD_FILE2_PROTOCOL>(), &dp, &handle);
        report("initrd-locate", status);
        if (EFI_ERROR(status))
                return;
        EFI_LOAD_FILE2_PROTOCOL *lf = nullptr;
        status = bs->HandleProtocol(handle, guid_of<EFI_LOAD_FILE2_PROTOCOL>(), (void **) &lf);
        if (EFI_ERROR(status)) {
                report("initrd-protocol", status);
                return;
        }
        UINTN size = 0;
        status = lf->LoadFile(lf, dp, FALSE, &size, nullptr);
        if (status != EFI_BUFFER_TOO_SMALL) {
                report("initrd-size-query", status);
                return;
        }
        void *buffer = nullptr;
        status = bs->AllocatePool(EfiLoaderData, size, &buffer);
        if (EFI_ERROR(status)) {
                report("initrd-allocate", status);
                return;
        }
        status = lf->LoadFile(lf, dp, FALSE, &size, buffer);
        report("initrd-load", status);
        if (!EFI_ERROR(status)) {
                report("initrd-size", size);
                report("initrd-fnv1a", fnv1a((const uint8_t *) buffer, size));
        }
        bs->FreePool(buffer);
}

} /* namespace */

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE self, EFI_SYSTEM_TABLE *system_table) {
        st = system_table;
        print("\nKV-KERNEL begin\n");
        fetch_initrd(system_table->BootServices);
        report("return", EFI_SUCCESS);
        return EFI_SUCCESS;
}

/* The guard and the memory routines are in efi-support.cpp. */
extern "C" [[noreturn]] void __stack_chk_fail(void) {
        print("KV-KERNEL stack check failed\n");
        for (;;)
                st->BootServices->Stall(1000000);
}
