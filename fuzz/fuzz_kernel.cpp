/* The embedded kernel's headers: the PE header, the `.compat` walk and the x86 setup header of
 * the handover path, through linux_exec and linux_exec_efi_handover. Whatever entry the stub
 * jumps to must be the one the headers name inside the kernel; the harness puts a return
 * instruction there (and fills the image loader's copy with them up to its ImageSize), so a jump
 * anywhere else crashes. Kernels may carry bytes behind the image their headers describe. */
#include <cstring>

#include "boot/linux.h"
#include "boot/linux_x86.h"
#include "boot/util.h"
#include "firmware/image-loader.h"
#include "firmware/pe-builder.h"
#include "harness.h"

enum : uint8_t {
        MODE_HANDOVER = 1 << 0,     /* linux_exec_efi_handover directly */
        MODE_UNSUPPORTED = 1 << 1,  /* StartImage answers EFI_UNSUPPORTED (the .compat entry is called) */
        MODE_INITRD = 1 << 2,
        MODE_CMDLINE = 1 << 3,
        MODE_SECURE_BOOT = 1 << 4,
        MODE_EMPTY_INITRD = 1 << 5, /* an initrd of length 0 with a non-null base */
        MODE_TRAILING = 1 << 6,     /* 64 KiB behind the file and its image, as an appended signature */
        MODE_COMPAT = 1 << 7,       /* the input is the .compat section of a kernel built around it */
};

static constexpr EFI_GUID global_guid = { 0x8be4df61, 0x93ca, 0x11d2, { 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c } };

/* The handover entry as the x86 boot protocol places it; 0 when the header does not reach it. */
static uint64_t handover_entry(const uint8_t *k, size_t len) {
        if (len < 0x1000)
                return 0;
        uint64_t setup_sects = k[0x1F1] ? k[0x1F1] : 4;
        uint32_t offset = 0;
        for (size_t i = 0; i < 4; i++)
                if (0x264 + i < 0x202 + (size_t) k[0x201])
                        offset |= (uint32_t) k[0x264 + i] << (8 * i);
        return (setup_sects + 1) * 512 + offset + 512;
}

/* A machine-0 kernel of nothing but headers, its .compat right behind the section table and the
 * image ending with it: small, so that the fuzzer's mutations land on the records. */
static std::vector<uint8_t> compat_kernel(const std::vector<uint8_t> &compat) {
        constexpr uint32_t at = 0x170; /* behind a table of one section */
        fake::PeOptions o;
        o.machine = 0;
        o.flat = true;
        o.size_of_image = at + (uint32_t) compat.size();
        auto k = fake::pe_build({ { ".compat", compat, {}, at } }, o);
        k.resize(at + compat.size());
        return k;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        fuzz::Input in(data, size);
        uint8_t mode = in.u8();
        uint32_t size_in_memory = in.u32();
        std::vector<uint8_t> bytes = in.rest();
        if (bytes.empty())
                return 0;
        if (mode & MODE_COMPAT)
                bytes = compat_kernel(bytes);
        if (mode & MODE_TRAILING)
                bytes.resize(bytes.size() + 0x10000, 0);

        uint64_t entry = handover_entry(bytes.data(), bytes.size());
        if (entry != 0 && entry < bytes.size())
                bytes[entry] = 0xC3; /* ret */

        fake::Firmware fw;
        fuzz::limit_memory(fw);
        fake::ImageLoader loader(fw);
        if (mode & MODE_SECURE_BOOT)
                fw.set_variable(global_guid, u"SecureBoot", { 1 });
        bool unsupported = false;
        loader.on_load = [&](fake::LoadedImage &img) {
                /* Only a small image is worth filling; a large one is simply started. */
                unsupported = (mode & MODE_UNSUPPORTED) && img.size <= (UINT64_C(16) << 20);
                if (unsupported) {
                        /* Returns inside the image; hlt, which faults outside ring 0, in the rest
                         * of its last page. */
                        size_t image = img.loaded_image.ImageSize; /* img.size rounds it up to pages */
                        std::memset(img.base, 0xC3, image);
                        std::memset(img.base + image, 0xF4, img.size - image);
                }
        };
        loader.on_start = [&](fake::LoadedImage &) { return unsupported ? EFI_UNSUPPORTED : EFI_SUCCESS; };

        fuzz::GuardedBytes kernel_bytes(bytes.data(), bytes.size());
        iovec kernel = { kernel_bytes.p, kernel_bytes.n };
        static uint8_t initrd_bytes[16] = { 1, 2, 3 };
        iovec initrd = {};
        if (mode & MODE_INITRD)
                initrd = { initrd_bytes, sizeof(initrd_bytes) };
        else if (mode & MODE_EMPTY_INITRD)
                initrd = { initrd_bytes, 0 };
        const char16_t *cmdline = (mode & MODE_CMDLINE) ? u"console=ttyS0 quiet" : nullptr;

        bool returned = fuzz::run_guarded(
                fw,
                [&] {
                        if (mode & MODE_HANDOVER)
                                (void) linux_exec_efi_handover(fw.image_handle, cmdline, &kernel, &initrd,
                                                               size_in_memory);
                        else
                                (void) linux_exec(fw.image_handle, cmdline, &kernel, &initrd);
                },
                fuzz::allocation_halts);
        if (!returned)
                return 0;
        if (loader.live_images() != 0)
                fuzz::finding(&fw, "kernel image left loaded");
        fuzz::expect_clean(fw);
        return 0;
}

/* A bzImage-shaped kernel: PE headers with the setup header laid over the DOS stub's room, as a
 * real one has them, and optionally a `.compat` section. */
static std::vector<uint8_t> kernel(uint16_t machine, uint16_t major, bool compat, uint16_t version,
                                   uint16_t xloadflags) {
        std::vector<fake::PeSection> sections = { { ".setup", std::vector<uint8_t>(0x200, 0) },
                                                  { ".text", std::vector<uint8_t>(0x2000, 0x90) } };
        if (compat) {
                std::vector<uint8_t> c = { 1, 8, 0x64, 0x86, 0x00, 0x30, 0, 0, 0, 0, 0, 0 };
                sections.push_back({ ".compat", c });
        }
        fake::PeOptions o;
        o.machine = machine;
        o.major_image_version = major;
        o.e_lfanew = 0x40;
        o.flat = true;
        auto k = fake::pe_build(sections, o);
        if (k.size() < 0x4000)
                k.resize(0x4000);
        k[0x1F1] = 1;                   /* setup_sects */
        fake::pe_put(k, 0x1FE, 2, 0xAA55);
        k[0x200] = 0xEB;                /* the jump over the header */
        k[0x201] = 0x6A;
        fake::pe_put(k, 0x202, 4, 0x53726448);
        fake::pe_put(k, 0x206, 2, version);
        k[0x234] = 1;                   /* relocatable */
        fake::pe_put(k, 0x236, 2, xloadflags);
        fake::pe_put(k, 0x238, 4, 255); /* cmdline_size */
        fake::pe_put(k, 0x264, 4, 0x190);
        return k;
}

std::vector<std::vector<uint8_t>> fuzz::seeds() {
        std::vector<std::vector<uint8_t>> out;
        auto add = [&](uint8_t mode, uint32_t in_memory, const std::vector<uint8_t> &k) {
                out.push_back(InputWriter().u8(mode).u32(in_memory).rest(k).bytes);
        };
        auto modern = kernel(0x8664, 3, false, 0x20F, 0xB);
        add(MODE_INITRD | MODE_CMDLINE, 0, modern);
        add(MODE_SECURE_BOOT | MODE_CMDLINE, 0, modern);
        add(MODE_INITRD | MODE_CMDLINE, 0, kernel(0x8664, 0, false, 0x20F, 0xB));
        add(MODE_INITRD | MODE_CMDLINE, 0, kernel(0x8664, 0, false, 0x20F, 0x9));
        add(MODE_EMPTY_INITRD, 0, kernel(0x8664, 0, false, 0x20B, 0));
        add(MODE_UNSUPPORTED | MODE_INITRD, 0, kernel(0, 3, true, 0x20F, 0xB));
        /* A skipped record, then the entry: the image's last byte (0x170 + 16 - 1). */
        std::vector<uint8_t> records = { 2, 8, 0x4C, 0x01, 0, 0, 0, 0, 1, 8, 0x64, 0x86, 0x7F, 0x01, 0, 0 };
        add(MODE_COMPAT | MODE_UNSUPPORTED | MODE_TRAILING | MODE_INITRD, 0, records);
        add(MODE_COMPAT | MODE_UNSUPPORTED | MODE_TRAILING | MODE_SECURE_BOOT | MODE_CMDLINE, 0, records);
        add(MODE_COMPAT | MODE_UNSUPPORTED | MODE_INITRD, 0, records);
        add(MODE_CMDLINE, 0, kernel(0, 3, false, 0x20F, 0xB));
        add(MODE_HANDOVER | MODE_INITRD | MODE_CMDLINE, 0x8000, modern);
        add(MODE_HANDOVER, 0, modern);
        return out;
}
