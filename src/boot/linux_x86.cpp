#include "linux_x86.h"

#include "efi-string.h"

/* Setup-header and boot_params offsets of the x86 boot protocol. */
#define SETUP_SETUP_SECTS 0x1F1
#define SETUP_BOOT_FLAG 0x1FE
#define SETUP_JUMP 0x200
#define SETUP_HEADER 0x202
#define SETUP_VERSION 0x206
#define SETUP_TYPE_OF_LOADER 0x210
#define SETUP_CODE32_START 0x214
#define SETUP_RAMDISK_IMAGE 0x218
#define SETUP_RAMDISK_SIZE 0x21C
#define SETUP_CMD_LINE_PTR 0x228
#define SETUP_RELOCATABLE_KERNEL 0x234
#define SETUP_XLOADFLAGS 0x236
#define SETUP_CMDLINE_SIZE 0x238
#define SETUP_HANDOVER_OFFSET 0x264
#define BOOT_PARAMS_EXT_RAMDISK_IMAGE 0x0C0
#define BOOT_PARAMS_EXT_RAMDISK_SIZE 0x0C4
#define BOOT_PARAMS_EXT_CMD_LINE_PTR 0x0C8

#define SETUP_MAGIC 0x53726448 /* "HdrS" */
#define BOOT_FLAG_MAGIC 0xAA55
#define XLF_CAN_BE_LOADED_ABOVE_4G (1 << 1)
#define XLF_EFI_HANDOVER_64 (1 << 3)
#define CMDLINE_PTR_MAX 0xA0000
#define TYPE_OF_LOADER_UNDEFINED 0xFF
#define KERNEL_MIN_SIZE 0x1000
#define LOW_4G_MAX UINT64_C(0xFFFFFFFF)

/* The kernel's 64-bit handover entry expects the System V convention, not the firmware's. */
typedef void(EFI_SYSV *handover_entry_t)(EFI_HANDLE image, EFI_SYSTEM_TABLE *table, void *boot_params);

static bool ends_above_4g(const void *p, size_t len) {
        return (uint64_t) (uintptr_t) p + len > LOW_4G_MAX;
}

/* The setup header's bytes as the boot_params copy holds them: only up to the end that its own
 * jump names, zero behind it. */
static uint8_t setup_header_byte(const uint8_t *k, size_t offset) {
        return offset < (size_t) SETUP_HEADER + k[SETUP_JUMP + 1] ? k[offset] : 0;
}

/* Where the 64-bit handover entry lies, from the kernel's first byte. */
static uint64_t handover_entry_offset(const uint8_t *k) {
        uint64_t setup_sects = k[SETUP_SETUP_SECTS] ? k[SETUP_SETUP_SECTS] : 4;
        uint32_t handover_offset = 0;
        for (size_t i = 0; i < 4; i++)
                handover_offset |= (uint32_t) setup_header_byte(k, SETUP_HANDOVER_OFFSET + i) << (8 * i);
        return (setup_sects + 1) * 512 + handover_offset + 512;
}

EFI_STATUS linux_exec_efi_handover(EFI_HANDLE parent, const char16_t *cmdline, const iovec *kernel,
                                   const iovec *initrd, uint64_t kernel_size_in_memory) {
        assert(iovec_is_set(kernel));
        assert(iovec_is_valid(initrd));

        /* Every setup-header byte read below lies inside the first 4 KiB. */
        if (kernel->iov_len <= KERNEL_MIN_SIZE - 1)
                return EFI_LOAD_ERROR;

        const uint8_t *k = (const uint8_t *) kernel->iov_base;
        if (unaligned_read_le32(k + SETUP_HEADER) != SETUP_MAGIC ||
            unaligned_read_le16(k + SETUP_BOOT_FLAG) != BOOT_FLAG_MAGIC)
                return log_error_status(EFI_UNSUPPORTED, "Unsupported kernel image.");

        uint16_t version = unaligned_read_le16(k + SETUP_VERSION);
        if (version <= 0x20A)
                return log_error_status(EFI_UNSUPPORTED, "Kernel too old.");
        if (k[SETUP_RELOCATABLE_KERNEL] == 0)
                return log_error_status(EFI_UNSUPPORTED, "Kernel is not relocatable.");

        bool can_4g = false;
        if (version > 0x20B) {
                uint16_t xloadflags = unaligned_read_le16(k + SETUP_XLOADFLAGS);
                if (!(xloadflags & XLF_EFI_HANDOVER_64))
                        return log_error_status(EFI_UNSUPPORTED, "Kernel does not support EFI handover protocol.");
                can_4g = xloadflags & XLF_CAN_BE_LOADED_ABOVE_4G;
        }

        /* The entry is computed from the header as the page will hold it; one outside the kernel's
         * bytes would send the processor into whatever lies behind them. */
        if (handover_entry_offset(k) >= kernel->iov_len)
                return log_error_status(EFI_UNSUPPORTED, "Unsupported kernel image.");

        /* Even a kernel that may live above 4 GiB starts from below it on this path, and it needs
         * room for what its image occupies beyond its file bytes. */
        const uint8_t *kernel_addr = k;
        page_allocation kernel_pages = {};
        if (ends_above_4g(k, kernel->iov_len) || kernel->iov_len < kernel_size_in_memory) {
                uint64_t size = max_u<uint64_t>(kernel->iov_len, kernel_size_in_memory);
                kernel_pages = xmalloc_pages(AllocateMaxAddress, EfiLoaderCode, EFI_SIZE_TO_PAGES(size), LOW_4G_MAX);
                uint8_t *copy = (uint8_t *) PHYSICAL_ADDRESS_TO_POINTER(kernel_pages.addr);
                memcpy(copy, k, kernel->iov_len);
                if (kernel_size_in_memory > kernel->iov_len)
                        memset(copy + kernel->iov_len, 0, kernel_size_in_memory - kernel->iov_len);
                kernel_addr = copy;
        }

        /* A length of 0 is no initrd, wherever its pointer points. */
        const void *initrd_addr = initrd->iov_len > 0 ? initrd->iov_base : nullptr;
        page_allocation initrd_pages = {};
        if (initrd->iov_len > 0 && !can_4g && ends_above_4g(initrd->iov_base, initrd->iov_len)) {
                initrd_pages = xmalloc_pages(AllocateMaxAddress, EfiLoaderData, EFI_SIZE_TO_PAGES(initrd->iov_len),
                                             LOW_4G_MAX);
                memcpy(PHYSICAL_ADDRESS_TO_POINTER(initrd_pages.addr), initrd->iov_base, initrd->iov_len);
                initrd_addr = PHYSICAL_ADDRESS_TO_POINTER(initrd_pages.addr);
        }

        page_allocation boot_params_page = xmalloc_pages(can_4g ? AllocateAnyPages : AllocateMaxAddress,
                                                         EfiLoaderData, 1, can_4g ? 0 : LOW_4G_MAX);
        uint8_t *bp = (uint8_t *) PHYSICAL_ADDRESS_TO_POINTER(boot_params_page.addr);
        memset(bp, 0, EFI_PAGE_SIZE);
        /* The setup header runs from setup_sects to the end its own jump names. */
        size_t header_end = SETUP_HEADER + k[SETUP_JUMP + 1];
        memcpy(bp + SETUP_SETUP_SECTS, k + SETUP_SETUP_SECTS, header_end - SETUP_SETUP_SECTS);
        bp[SETUP_TYPE_OF_LOADER] = TYPE_OF_LOADER_UNDEFINED;
        if (bp[SETUP_SETUP_SECTS] == 0)
                bp[SETUP_SETUP_SECTS] = 4;

        page_allocation cmdline_pages = {};
        if (cmdline) {
                size_t len = min_u<size_t>(strlen16(cmdline), unaligned_read_le32(k + SETUP_CMDLINE_SIZE));
                cmdline_pages = xmalloc_pages(can_4g ? AllocateAnyPages : AllocateMaxAddress, EfiLoaderData,
                                              (len >> 12) + 1, can_4g ? 0 : CMDLINE_PTR_MAX);
                char *s = (char *) PHYSICAL_ADDRESS_TO_POINTER(cmdline_pages.addr);
                /* The kernel takes 8-bit text; anything beyond ASCII becomes a blank. */
                for (size_t i = 0; i < len; i++)
                        s[i] = cmdline[i] >= 0x7F ? ' ' : (char) cmdline[i];
                s[len] = 0;
                unaligned_write_le32(bp + SETUP_CMD_LINE_PTR, (uint32_t) cmdline_pages.addr);
                unaligned_write_le32(bp + BOOT_PARAMS_EXT_CMD_LINE_PTR, (uint32_t) (cmdline_pages.addr >> 32));
                assert(can_4g || cmdline_pages.addr <= CMDLINE_PTR_MAX);
        }

        uint64_t initrd_address = (uint64_t) (uintptr_t) initrd_addr;
        unaligned_write_le32(bp + SETUP_RAMDISK_IMAGE, (uint32_t) initrd_address);
        unaligned_write_le32(bp + BOOT_PARAMS_EXT_RAMDISK_IMAGE, (uint32_t) (initrd_address >> 32));
        unaligned_write_le32(bp + SETUP_RAMDISK_SIZE, (uint32_t) initrd->iov_len);
        unaligned_write_le32(bp + BOOT_PARAMS_EXT_RAMDISK_SIZE, (uint32_t) ((uint64_t) initrd->iov_len >> 32));

        pause_for_log_messages();

        uint64_t start = (uint64_t) (uintptr_t) kernel_addr + ((uint64_t) bp[SETUP_SETUP_SECTS] + 1) * 512;
        unaligned_write_le32(bp + SETUP_CODE32_START, (uint32_t) start);
        handover_entry_t entry = (handover_entry_t) (uintptr_t) (start + unaligned_read_le32(bp + SETUP_HANDOVER_OFFSET) + 512);
        entry(parent, ST, bp);

        /* The kernel came back: nothing handed to it is in use any more. */
        if (cmdline_pages.n_pages > 0)
                BS->FreePages(cmdline_pages.addr, cmdline_pages.n_pages);
        BS->FreePages(boot_params_page.addr, boot_params_page.n_pages);
        if (initrd_pages.n_pages > 0)
                BS->FreePages(initrd_pages.addr, initrd_pages.n_pages);
        if (kernel_pages.n_pages > 0)
                BS->FreePages(kernel_pages.addr, kernel_pages.n_pages);
        return EFI_LOAD_ERROR;
}
