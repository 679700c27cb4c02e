/* The end-to-end tests' boot manager stand-in, installed as \EFI\BOOT\BOOTX64.EFI.
 *
 * It reads \EFI\korvane-e2e\launch.conf from its own volume (UTF-8, one "key value" per line):
 *   image \EFI\Linux\x.efi     the image to start, on the same volume
 *   options TEXT               load options for it (UTF-16 with NUL)
 *   var NAME VALUE             preset a Loader variable (volatile UTF-16 string with NUL)
 *   probe-security             instead of starting the image, load it by path and from a buffer
 *                              and report what the firmware handed its authentication hooks
 *   install-initrd-provider    first install a LoadFile2 initrd provider of its own on the initrd
 *                              media device path, as another loader before the stub may have
 * then LoadImage/StartImage, prints every step as a "KV-LAUNCHER ..." line on the console, among
 * them where the firmware loaded the image, says whether a LoadFile2 provider answers on the initrd
 * media path once the image has returned and how many LoadFile2 handles there were before and
 * after, and shuts the machine down, so that a test run ends when the started image gives control
 * back. */

#include "efi/efi.h"
#include "efi/protocol/device-path.h"
#include "efi/protocol/load-file2.h"
#include "efi/protocol/loaded-image.h"
#include "efi/protocol/security.h"
#include "efi/protocol/simple-file-system.h"

namespace {

constexpr EFI_GUID loader_guid = { 0x4a67b082, 0x0a4c, 0x41cf, { 0xb6, 0xc7, 0x44, 0x0b, 0x29, 0xbb, 0x8c, 0x4f } };
constexpr const char16_t config_path[] = u"\\EFI\\korvane-e2e\\launch.conf";
constexpr size_t max_config = 8192;
constexpr size_t max_vars = 8;
constexpr size_t max_text = 1024;

EFI_SYSTEM_TABLE *st;
EFI_BOOT_SERVICES *bs;

char config[max_config + 1];
char16_t image_path[max_text];
char16_t options[max_text];
bool have_options;
bool probe_security;
bool install_initrd_provider;
char16_t var_names[max_vars][64];
char16_t var_values[max_vars][max_text];
size_t n_vars;
uint8_t device_path_buffer[4096];

void print16(const char16_t *s) {
        st->ConOut->OutputString(st->ConOut, s);
}

/* ASCII only: the launcher's own messages and hex numbers. */
void print(const char *s) {
        char16_t buf[128];
        size_t n = 0;
        while (*s) {
                if (n == 126) {
                        buf[n] = 0;
                        print16(buf);
                        n = 0;
                }
                if (*s == '\n')
                        buf[n++] = u'\r';
                buf[n++] = (unsigned char) *s++;
        }
        buf[n] = 0;
        print16(buf);
}

void print_hex(uint64_t v) {
        char buf[19] = "0x";
        for (int i = 0; i < 16; i++)
                buf[2 + i] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 0xF];
        buf[18] = 0;
        print(buf);
}

void report(const char *what, EFI_STATUS status) {
        print("KV-LAUNCHER ");
        print(what);
        print(" ");
        print_hex(status);
        print("\n");
}

[[noreturn]] void power_off(EFI_STATUS status) {
        report("exit", status);
        st->RuntimeServices->ResetSystem(EfiResetShutdown, status, 0, nullptr);
        for (;;)
                bs->Stall(1000000);
}

/* Decodes UTF-8 (Basic Multilingual Plane) from [s, e) into out, NUL-terminated. */
void utf8_to_16(const char *s, const char *e, char16_t *out, size_t cap) {
        size_t n = 0;
        while (s < e && n + 1 < cap) {
                unsigned char c = *s++;
                uint32_t cp = c;
                if (c >= 0xE0 && e - s >= 2) {
                        cp = ((c & 0x0F) << 12) | ((s[0] & 0x3F) << 6) | (s[1] & 0x3F);
                        s += 2;
                } else if (c >= 0xC0 && e - s >= 1) {
                        cp = ((c & 0x1F) << 6) | (s[0] & 0x3F);
                        s += 1;
                }
                out[n++] = (char16_t) cp;
        }
        out[n] = 0;
}

size_t strlen16(const char16_t *s) {
        size_t n = 0;
        while (s[n])
                n++;
        return n;
}

bool starts_with(const char *s, const char *e, const char *word) {
        while (*word) {
                if (s == e || *s != *word)
                        return false;
                s++, word++;
        }
        return true;
}

/* Reads a file of the launcher's own volume into buffer (at most *size bytes; *size becomes the
 * byte count read). */
EFI_STATUS read_file(EFI_HANDLE device, const char16_t *path, void *buffer, size_t *size) {
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
        EFI_STATUS status = bs->HandleProtocol(device, guid_of<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(), (void **) &fs);
        if (EFI_ERROR(status))
                return status;
        EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
        status = fs->OpenVolume(fs, &root);
        if (EFI_ERROR(status))
                return status;
        status = root->Open(root, &file, path, EFI_FILE_MODE_READ, 0);
        if (EFI_ERROR(status)) {
                root->Close(root);
                return status;
        }
        UINTN n = *size;
        status = file->Read(file, &n, buffer);
        file->Close(file);
        root->Close(root);
        *size = n;
        return status;
}

EFI_STATUS read_config(EFI_HANDLE device, size_t *size) {
        *size = max_config;
        EFI_STATUS status = read_file(device, config_path, config, size);
        config[*size] = 0;
        return status;
}

void parse_config(size_t size) {
        const char *p = config, *end = config + size;
        while (p < end) {
                const char *line_end = p;
                while (line_end < end && *line_end != '\n')
                        line_end++;
                const char *e = line_end;
                if (e > p && e[-1] == '\r')
                        e--;
                if (starts_with(p, e, "image "))
                        utf8_to_16(p + 6, e, image_path, max_text);
                else if (starts_with(p, e, "options ")) {
                        utf8_to_16(p + 8, e, options, max_text);
                        have_options = true;
                } else if (starts_with(p, e, "probe-security"))
                        probe_security = true;
                else if (starts_with(p, e, "install-initrd-provider"))
                        install_initrd_provider = true;
                else if (starts_with(p, e, "var ") && n_vars < max_vars) {
                        const char *name = p + 4, *sp = name;
                        while (sp < e && *sp != ' ')
                                sp++;
                        utf8_to_16(name, sp, var_names[n_vars], 64);
                        utf8_to_16(sp < e ? sp + 1 : e, e, var_values[n_vars], max_text);
                        n_vars++;
                }
                p = line_end + 1;
        }
}

/* The device's own path, then a file-path node for the image, then the end node. */
EFI_DEVICE_PATH_PROTOCOL *image_device_path(EFI_HANDLE device) {
        EFI_DEVICE_PATH_PROTOCOL *dp = nullptr;
        if (EFI_ERROR(bs->HandleProtocol(device, guid_of<EFI_DEVICE_PATH_PROTOCOL>(), (void **) &dp)))
                return nullptr;
        size_t n = 0;
        for (auto *node = dp; node->Type != END_DEVICE_PATH_TYPE;
             node = (EFI_DEVICE_PATH_PROTOCOL *) ((uint8_t *) node + node->Length)) {
                if (n + node->Length > sizeof(device_path_buffer) / 2)
                        return nullptr;
                bs->CopyMem(device_path_buffer + n, node, node->Length);
                n += node->Length;
        }
        size_t name_bytes = (strlen16(image_path) + 1) * sizeof(char16_t);
        if (n + 4 + name_bytes + 4 > sizeof(device_path_buffer))
                return nullptr;
        auto *file = (EFI_DEVICE_PATH_PROTOCOL *) (device_path_buffer + n);
        file->Type = MEDIA_DEVICE_PATH;
        file->SubType = MEDIA_FILEPATH_DP;
        file->Length = (UINT16) (4 + name_bytes);
        bs->CopyMem(device_path_buffer + n + 4, image_path, name_bytes);
        n += file->Length;
        auto *end = (EFI_DEVICE_PATH_PROTOCOL *) (device_path_buffer + n);
        end->Type = END_DEVICE_PATH_TYPE;
        end->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
        end->Length = 4;
        return (EFI_DEVICE_PATH_PROTOCOL *) device_path_buffer;
}

/* The security probe: records what the firmware's image loader hands its two file-authentication
 * hooks, for a load by path and for a load from a buffer under a vendor-media path of our own. */
struct hook_record {
        unsigned calls;
        const void *path;
        const void *buffer;
        UINTN size;
};

hook_record record1, record2;
EFI_SECURITY_ARCH_PROTOCOL *security;
EFI_SECURITY2_ARCH_PROTOCOL *security2;
EFI_SECURITY_FILE_AUTHENTICATION_STATE original_hook;
EFI_SECURITY2_FILE_AUTHENTICATION original_hook2;

EFI_STATUS EFIAPI probe_hook(const EFI_SECURITY_ARCH_PROTOCOL *This, UINT32 status, const EFI_DEVICE_PATH_PROTOCOL *file) {
        record1.calls++;
        record1.path = file;
        return original_hook(This, status, file);
}

EFI_STATUS EFIAPI probe_hook2(const EFI_SECURITY2_ARCH_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *path,
                              void *buffer, UINTN size, BOOLEAN boot_policy) {
        record2.calls++;
        record2.path = path;
        record2.buffer = buffer;
        record2.size = size;
        return original_hook2(This, path, buffer, size, boot_policy);
}

void print_relation(const char *what, const void *got, const void *passed) {
        print(what);
        print(!got ? "null" : got == passed ? "same" : "other");
}

void probe_load(const char *kind, EFI_HANDLE self, EFI_DEVICE_PATH_PROTOCOL *path, void *buffer, UINTN size) {
        record1 = record2 = {};
        EFI_HANDLE child = nullptr;
        EFI_STATUS status = bs->LoadImage(FALSE, self, path, buffer, size, &child);
        print("KV-LAUNCHER probe ");
        print(kind);
        print(" status ");
        print_hex(status);
        print(" security-calls ");
        print_hex(record1.calls);
        print_relation(" security-path ", record1.path, path);
        print(" security2-calls ");
        print_hex(record2.calls);
        print_relation(" security2-path ", record2.path, path);
        print_relation(" security2-buffer ", record2.buffer, buffer);
        print(" security2-size-matches ");
        print(record2.size == size ? "yes" : "no");
        print("\n");
        if (child)
                bs->UnloadImage(child);
}

constexpr EFI_GUID probe_vendor_guid = { 0x6b7f4c1e, 0x3a55, 0x4f0e, { 0x9d, 0x21, 0x5e, 0x8a, 0x3c, 0x77, 0x10, 0x42 } };

[[noreturn]] void run_security_probe(EFI_HANDLE self, EFI_HANDLE device, EFI_DEVICE_PATH_PROTOCOL *file_path) {
        if (EFI_ERROR(bs->LocateProtocol(guid_of<EFI_SECURITY_ARCH_PROTOCOL>(), nullptr, (void **) &security)))
                security = nullptr;
        if (EFI_ERROR(bs->LocateProtocol(guid_of<EFI_SECURITY2_ARCH_PROTOCOL>(), nullptr, (void **) &security2)))
                security2 = nullptr;
        print("KV-LAUNCHER probe protocols security ");
        print(security ? "yes" : "no");
        print(" security2 ");
        print(security2 ? "yes" : "no");
        print("\n");
        if (security) {
                original_hook = security->FileAuthenticationState;
                security->FileAuthenticationState = probe_hook;
        }
        if (security2) {
                original_hook2 = security2->FileAuthentication;
                security2->FileAuthentication = probe_hook2;
        }

        probe_load("by-path", self, file_path, nullptr, 0);

        EFI_PHYSICAL_ADDRESS pages = 0;
        constexpr size_t max_image = 64u << 20;
        EFI_STATUS status = bs->AllocatePages(AllocateAnyPages, EfiLoaderData, max_image / EFI_PAGE_SIZE, &pages);
        size_t size = max_image;
        if (!EFI_ERROR(status))
                status = read_file(device, image_path, (void *) pages, &size);
        report("probe read-image", status);
        if (!EFI_ERROR(status)) {
                struct {
                        VENDOR_DEVICE_PATH vendor;
                        EFI_DEVICE_PATH_PROTOCOL end;
                } __attribute__((packed)) vendor_path = {
                        { { MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH) }, probe_vendor_guid },
                        { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, sizeof(EFI_DEVICE_PATH_PROTOCOL) },
                };
                probe_load("from-buffer", self, &vendor_path.vendor.Header, (void *) pages, size);
        }

        if (security)
                security->FileAuthenticationState = original_hook;
        if (security2)
                security2->FileAuthentication = original_hook2;
        power_off(status);
}

/* The initrd media device path through which the kernel asks for its initrd, and a provider of
 * the launcher's own that serves a marker text there. */
#pragma pack(push, 1)
struct media_device_path {
        VENDOR_DEVICE_PATH vendor;
        EFI_DEVICE_PATH_PROTOCOL end;
};
#pragma pack(pop)

constexpr media_device_path initrd_media_path = {
        { { MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH) },
          { 0x5568e427, 0x68fc, 0x4f3d, { 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68 } } },
        { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, sizeof(EFI_DEVICE_PATH_PROTOCOL) },
};

constexpr char launcher_initrd[] = "the launcher's initrd\n";
EFI_HANDLE own_initrd_handle;

EFI_STATUS EFIAPI launcher_initrd_load_file(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                            BOOLEAN BootPolicy, UINTN *BufferSize, void *Buffer) {
        if (!BufferSize)
                return EFI_INVALID_PARAMETER;
        if (!Buffer || *BufferSize < sizeof(launcher_initrd) - 1) {
                *BufferSize = sizeof(launcher_initrd) - 1;
                return EFI_BUFFER_TOO_SMALL;
        }
        bs->CopyMem(Buffer, (void *) launcher_initrd, sizeof(launcher_initrd) - 1);
        *BufferSize = sizeof(launcher_initrd) - 1;
        return EFI_SUCCESS;
}

EFI_LOAD_FILE2_PROTOCOL launcher_initrd_provider = { launcher_initrd_load_file };

void initrd_provider_install(void) {
        EFI_STATUS status = bs->InstallMultipleProtocolInterfaces(
                        &own_initrd_handle, guid_of<EFI_DEVICE_PATH_PROTOCOL>(), &initrd_media_path,
                        guid_of<EFI_LOAD_FILE2_PROTOCOL>(), &launcher_initrd_provider, nullptr);
        report("install-initrd-provider", status);
        if (EFI_ERROR(status))
                power_off(status);
}

/* A provider left behind by an image that has exited keeps its handle, but its device path may lie
 * in the freed image and no longer match, so the handles are counted as well. */
void load_file2_handles_report(const char *when) {
        UINTN n = 0;
        EFI_HANDLE *handles = nullptr;
        EFI_STATUS status = bs->LocateHandleBuffer(ByProtocol, guid_of<EFI_LOAD_FILE2_PROTOCOL>(), nullptr, &n, &handles);
        if (!EFI_ERROR(status))
                bs->FreePool(handles);
        else if (status == EFI_NOT_FOUND)
                n = 0;
        else
                n = ~(UINTN) 0;
        print("KV-LAUNCHER load-file2-handles-");
        print(when);
        print(" ");
        print_hex(n);
        print("\n");
}

/* "initrd-provider-after STATUS none|own|other": whether anyone still answers on the initrd
 * media path, and whether that is the launcher's own provider. */
void initrd_provider_report(void) {
        EFI_DEVICE_PATH_PROTOCOL *dp = (EFI_DEVICE_PATH_PROTOCOL *) &initrd_media_path.vendor.Header;
        EFI_HANDLE handle = nullptr;
        EFI_STATUS status = bs->LocateDevicePath(guid_of<EFI_LOAD_FILE2_PROTOCOL>(), &dp, &handle);
        print("KV-LAUNCHER initrd-provider-after ");
        print_hex(status);
        print(EFI_ERROR(status) ? " none\n" : handle == own_initrd_handle ? " own\n" : " other\n");
}

} /* namespace */

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE self, EFI_SYSTEM_TABLE *system_table) {
        st = system_table;
        bs = system_table->BootServices;
        /* The firmware's five-minute watchdog would reset a slow emulated boot. */
        bs->SetWatchdogTimer(0, 0, 0, nullptr);
        print("\nKV-LAUNCHER begin\n");

        EFI_LOADED_IMAGE_PROTOCOL *own = nullptr;
        EFI_STATUS status = bs->HandleProtocol(self, guid_of<EFI_LOADED_IMAGE_PROTOCOL>(), (void **) &own);
        if (EFI_ERROR(status)) {
                report("loaded-image", status);
                power_off(status);
        }
        /* What the firmware's boot manager hands an image it starts from a boot option. */
        print("KV-LAUNCHER own-load-options ");
        print_hex(own->LoadOptionsSize);
        print(" ");
        for (UINT32 i = 0; own->LoadOptions && i < own->LoadOptionsSize && i < 64; i++) {
                char hex[3] = { "0123456789abcdef"[((uint8_t *) own->LoadOptions)[i] >> 4],
                                "0123456789abcdef"[((uint8_t *) own->LoadOptions)[i] & 0xF], 0 };
                print(hex);
        }
        print("\n");

        size_t size = 0;
        status = read_config(own->DeviceHandle, &size);
        report("config", status);
        if (EFI_ERROR(status))
                power_off(status);
        parse_config(size);

        for (size_t i = 0; i < n_vars; i++) {
                status = st->RuntimeServices->SetVariable(
                                var_names[i], &loader_guid,
                                EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                                (strlen16(var_values[i]) + 1) * sizeof(char16_t), var_values[i]);
                report("set-variable", status);
        }

        EFI_DEVICE_PATH_PROTOCOL *path = image_device_path(own->DeviceHandle);
        if (!path)
                power_off(EFI_OUT_OF_RESOURCES);
        if (probe_security)
                run_security_probe(self, own->DeviceHandle, path);

        if (install_initrd_provider)
                initrd_provider_install();

        load_file2_handles_report("before");
        EFI_HANDLE child = nullptr;
        status = bs->LoadImage(FALSE, self, path, nullptr, 0, &child);
        report("load-image", status);
        if (EFI_ERROR(status))
                power_off(status);

        EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
        status = bs->HandleProtocol(child, guid_of<EFI_LOADED_IMAGE_PROTOCOL>(), (void **) &loaded);
        if (EFI_ERROR(status)) {
                report("child-loaded-image", status);
                power_off(status);
        }
        /* Where the firmware put the image, for the cases that depend on its placement. */
        print("KV-LAUNCHER image-base ");
        print_hex((uint64_t) (uintptr_t) loaded->ImageBase);
        print(" size ");
        print_hex(loaded->ImageSize);
        print("\n");

        if (have_options) {
                loaded->LoadOptions = options;
                loaded->LoadOptionsSize = (UINT32) ((strlen16(options) + 1) * sizeof(char16_t));
        }

        print("KV-LAUNCHER start-image\n");
        UINTN exit_data_size = 0;
        CHAR16 *exit_data = nullptr;
        status = bs->StartImage(child, &exit_data_size, &exit_data);
        report("start-image-returned", status);
        initrd_provider_report();
        load_file2_handles_report("after");
        power_off(status);
}

/* The guard and the memory routines are in efi-support.cpp. */
extern "C" [[noreturn]] void __stack_chk_fail(void) {
        print("KV-LAUNCHER stack check failed\n");
        power_off(EFI_ABORTED);
}
