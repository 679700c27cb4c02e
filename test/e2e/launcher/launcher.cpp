/* The end-to-end tests' boot manager stand-in, installed as \EFI\BOOT\BOOTX64.EFI.
 *
 * It reads \EFI\korvane-e2e\launch.conf from its own volume (UTF-8, one "key value" per line):
 *   image \EFI\Linux\x.efi     the image to start, on the same volume
 *   options TEXT               load options for it (UTF-16 with NUL)
 *   var NAME VALUE             preset a Loader variable (volatile UTF-16 string with NUL)
 * then LoadImage/StartImage, prints every step as a "KV-LAUNCHER ..." line on the console and
 * shuts the machine down, so that a test run ends when the started image gives control back. */

#include "efi/efi.h"
#include "efi/protocol/device-path.h"
#include "efi/protocol/loaded-image.h"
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

EFI_STATUS read_config(EFI_HANDLE device, size_t *size) {
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
        EFI_STATUS status = bs->HandleProtocol(device, guid_of<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(), (void **) &fs);
        if (EFI_ERROR(status))
                return status;
        EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
        status = fs->OpenVolume(fs, &root);
        if (EFI_ERROR(status))
                return status;
        status = root->Open(root, &file, config_path, EFI_FILE_MODE_READ, 0);
        if (EFI_ERROR(status)) {
                root->Close(root);
                return status;
        }
        UINTN n = max_config;
        status = file->Read(file, &n, config);
        file->Close(file);
        root->Close(root);
        *size = n;
        config[n] = 0;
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
                } else if (starts_with(p, e, "var ") && n_vars < max_vars) {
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
        EFI_HANDLE child = nullptr;
        status = bs->LoadImage(FALSE, self, path, nullptr, 0, &child);
        report("load-image", status);
        if (EFI_ERROR(status))
                power_off(status);

        if (have_options) {
                EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
                status = bs->HandleProtocol(child, guid_of<EFI_LOADED_IMAGE_PROTOCOL>(), (void **) &loaded);
                if (EFI_ERROR(status)) {
                        report("child-loaded-image", status);
                        power_off(status);
                }
                loaded->LoadOptions = options;
                loaded->LoadOptionsSize = (UINT32) ((strlen16(options) + 1) * sizeof(char16_t));
        }

        print("KV-LAUNCHER start-image\n");
        UINTN exit_data_size = 0;
        CHAR16 *exit_data = nullptr;
        status = bs->StartImage(child, &exit_data_size, &exit_data);
        report("start-image-returned", status);
        power_off(status);
}

/* The launcher links against nothing, so it carries its own stack-protector guard. */
extern "C" uintptr_t __stack_chk_guard = 0x4b56e2e3d4c5b6a7u;

extern "C" [[noreturn]] void __stack_chk_fail(void) {
        print("KV-LAUNCHER stack check failed\n");
        power_off(EFI_ABORTED);
}

/* The compiler may lower copies and fills of buffers to these calls. */
extern "C" void *memset(void *d, int c, size_t n) {
        auto *p = (uint8_t *) d;
        while (n--)
                *p++ = (uint8_t) c;
        return d;
}

extern "C" void *memcpy(void *d, const void *s, size_t n) {
        auto *p = (uint8_t *) d;
        auto *q = (const uint8_t *) s;
        while (n--)
                *p++ = *q++;
        return d;
}
