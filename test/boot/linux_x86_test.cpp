/*
 * Tests for the EFI handover on x86 run a synthetic kernel whose entry point is a jump back into
 * the test. Each case builds a firmware fake and a kernel image, resets the global record and
 * calls the boot function. If the boot function enters the kernel, handover_target copies what it
 * was given into that record and returns, which the boot function reports as EFI_LOAD_ERROR. The
 * expectations then compare the record with the firmware's own lists of allocations, frees and
 * console output. The copying has to happen inside the target, because the buffers are freed once
 * it returns.
 */
#include <gtest/gtest.h>

#include <regex>

#include "boot/efi-string.h"
#include "boot/linux.h"
#include "boot/linux_x86.h"
#include "firmware/fake.h"
#include "firmware/image-loader.h"
#include "firmware/pe-builder.h"

using fake::Call;
using fake::Firmware;
using fake::HostPages;

namespace {

// Kept small enough that the entry fits even the shortest image: with three setup sectors it lies
// at 4 * 512 + 0x190 + 512 = 2960, inside 4095 bytes.
constexpr uint32_t handover_offset = 0x190;

/* A kernel with a setup header: protocol 2.15, relocatable, 64-bit handover and above-4-GiB
 * loading, three setup sectors. */
struct Kernel {
        HostPages pages;
        size_t len;
        Kernel(size_t n, bool low) : pages(n, low), len(n) {
                uint8_t *k = pages.p;
                std::memset(k, 0, n);
                k[0x1F1] = 3;      /* setup_sects */
                put(0x1FE, 2, 0xAA55);
                k[0x200] = 0xEB;   /* jmp short */
                // The byte at 0x201 gives the header's length counted from 0x202: 0x202 + 0x6A =
                // 0x26C. The two marker bytes below sit on either side of that end, so a copy one
                // byte too short or too long shows up in boot_params.
                k[0x201] = 0x6A;   /* the header ends at 0x26C */
                put(0x202, 4, 0x53726448);
                put(0x206, 2, 0x20F);
                k[0x234] = 1;
                put(0x236, 2, 0x0B);
                put(0x238, 4, 0x7FF);
                put(0x264, 4, handover_offset);
                k[0x26B] = 0x77;   /* the last byte of the header */
                k[0x26C] = 0x88;   /* the first byte after it */
                place_entry();
        }
        // Writes v little-endian, lowest byte first: put(0x206, 2, 0x20F) stores 0x0F at 0x206 and
        // 0x02 at 0x207. There is no bounds check, so off + width must stay within the pages.
        void put(size_t off, size_t width, uint64_t v) {
                for (size_t i = 0; i < width; i++)
                        pages.p[off + i] = (uint8_t) (v >> (8 * i));
        }
        void place_entry();
        // The iovec borrows the pages, so the Kernel must outlive every use of it.
        iovec io() { return { pages.p, len }; }
};

// Snapshot of one kernel entry, filled by handover_target. Memory contents and allocation records
// are held by value, since the originals are gone by the time the test looks at them. The object
// is global because the target has no other way to hand results back; each case must reset it, or
// calls would add up across cases.
struct Seen {
        int calls = 0;
        EFI_HANDLE image;
        EFI_SYSTEM_TABLE *table;
        uint8_t *bp_addr;
        std::vector<uint8_t> bp;
        std::string cmdline;
        uint64_t cmdline_addr;
        uint64_t kernel_addr; /* where the protected-mode code was entered, less its offset */
        std::vector<uint8_t> kernel_tail;
        std::vector<uint8_t> initrd; /* the bytes at the ramdisk address */
        std::optional<fake::Allocation> cmdline_alloc, bp_alloc, kernel_alloc, initrd_alloc;
        size_t stalls;
};
Seen seen;
// Range, relative to the kernel's start, that handover_target copies into kernel_tail. Set both
// before the handover; a tail_len of 0 skips the read. A stale length from another test would make
// the target read beyond the current kernel.
size_t tail_from, tail_len;

// The result is 32 bits wide, so 64-bit addresses are put together from two calls, one for each
// half.
uint32_t get(const std::vector<uint8_t> &b, size_t off, size_t width) {
        return fake::pe_get(b, off, width);
}

// Finds the firmware allocation that contains addr, not merely one that starts there; the end is
// exclusive. It returns a copy of the record, which stays usable after the pages are freed, and
// nullopt when no live allocation covers the address.
std::optional<fake::Allocation> allocation_at(uint64_t addr) {
        for (auto &[a, alloc] : Firmware::current->pages)
                if (addr >= a && addr < a + alloc.size)
                        return alloc;
        return std::nullopt;
}

// Stands in for the kernel's 64-bit entry and is reached through the jump planted by place_entry.
// Its calling convention and parameter order must match the handover call, or the recorded
// arguments are garbage. Returning from here goes back into the boot code and triggers its
// cleanup.
extern "C" EFI_SYSV void handover_target(EFI_HANDLE image, EFI_SYSTEM_TABLE *table, void *boot_params) {
        seen.calls++;
        seen.image = image;
        seen.table = table;
        seen.bp_addr = (uint8_t *) boot_params;
        seen.bp.assign(seen.bp_addr, seen.bp_addr + 4096);
        seen.bp_alloc = allocation_at((uint64_t) (uintptr_t) boot_params);
        // The low half of the command line address is at 0x228 and the high half at 0xC8.
        seen.cmdline_addr = (uint64_t) get(seen.bp, 0x228, 4) | (uint64_t) get(seen.bp, 0xC8, 4) << 32;
        // 0xDEAD is the placeholder one test puts into the kernel's header. It is still there when
        // no command line was passed and points at nothing, so it must not be dereferenced.
        if (seen.cmdline_addr && get(seen.bp, 0x228, 4) != 0xDEAD) {
                seen.cmdline = (const char *) (uintptr_t) seen.cmdline_addr;
                seen.cmdline_alloc = allocation_at(seen.cmdline_addr);
        }
        // Three setup sectors plus the boot sector make 4 * 512 = 2048 bytes before the
        // protected-mode code. No special case for 0 is needed, as boot_params is expected to
        // carry 4 in its place.
        uint64_t setup = ((uint64_t) seen.bp[0x1F1] + 1) * 512;
        /* code32_start holds only the low half; the entry itself was reached through the full one. */
        seen.kernel_addr = get(seen.bp, 0x214, 4) - setup;
        seen.kernel_alloc = allocation_at(seen.kernel_addr);
        uint64_t ramdisk = (uint64_t) get(seen.bp, 0x218, 4) | (uint64_t) get(seen.bp, 0xC0, 4) << 32;
        seen.initrd_alloc = allocation_at(ramdisk);
        // A zero address means no initrd; seen.initrd then stays empty, which equals the empty
        // input in the comparison later.
        if (ramdisk)
                seen.initrd.assign((uint8_t *) (uintptr_t) ramdisk, (uint8_t *) (uintptr_t) ramdisk + get(seen.bp, 0x21C, 4));
        if (tail_len)
                seen.kernel_tail.assign((uint8_t *) (uintptr_t) seen.kernel_addr + tail_from,
                                        (uint8_t *) (uintptr_t) seen.kernel_addr + tail_from + tail_len);
        seen.stalls = Firmware::current->stalls.size();
}

// Plants the jump where the boot code must enter: after the boot sector and setup sectors, plus
// the handover offset, plus 512 for the 64-bit entry. A count of 0 is taken as 4, giving 5 * 512 +
// 400 + 512 = 3472. Call it again after changing setup_sects, since the entry moves with it.
void Kernel::place_entry() {
        size_t at = (size_t) ((pages.p[0x1F1] ? pages.p[0x1F1] : 4) + 1) * 512 + handover_offset + 512;
        fake::write_jump(pages.p + at, (const void *) &handover_target);
}

// Looks at the start address alone; 0xFFFFFFFF itself still counts as low.
bool above_4g(const void *p) {
        return (uint64_t) (uintptr_t) p > UINT64_C(0xFFFFFFFF);
}

// Builds a regular expression, so the source line number may change freely. msg becomes part of
// the pattern. Callers use regex_match, which must cover the whole console, so extra output fails
// too.
std::string x86_line(const std::string &msg) {
        return "src/boot/linux_x86:[0-9]+@linux_exec_efi_handover: " + msg + "\r\n";
}

} // namespace

TEST(linux_exec_efi_handover, refuses_kernels_it_cannot_hand_over) {
        // Each patch spoils one property of an otherwise acceptable kernel, so the status and
        // message belong to that check. The first row relies on length alone: 4095 bytes fail
        // silently, while 4096 get as far as the signature check. The last row puts the entry at
        // 2048 + 512 + 5632 = 8192, exactly one past the final byte, to pin the boundary.
        struct Case {
                const char *what;
                size_t len;
                std::function<void(Kernel &)> patch;
                const char *message; /* null: silent */
                EFI_STATUS status;
        } cases[] = {
                { "4095 bytes", 4095, [](Kernel &) {}, nullptr, EFI_LOAD_ERROR },
                { "4096 bytes without HdrS", 4096, [](Kernel &k) { k.put(0x202, 4, 0); }, "Unsupported kernel image.",
                  EFI_UNSUPPORTED },
                { "no boot flag", 8192, [](Kernel &k) { k.put(0x1FE, 2, 0x55AA); }, "Unsupported kernel image.",
                  EFI_UNSUPPORTED },
                { "version 0x20A", 8192, [](Kernel &k) { k.put(0x206, 2, 0x20A); }, "Kernel too old.", EFI_UNSUPPORTED },
                { "not relocatable", 8192, [](Kernel &k) { k.pages.p[0x234] = 0; }, "Kernel is not relocatable.",
                  EFI_UNSUPPORTED },
                { "0x20C without the 64-bit handover", 8192, [](Kernel &k) { k.put(0x236, 2, 0x07); },
                  "Kernel does not support EFI handover protocol.", EFI_UNSUPPORTED },
                /* The entry must lie inside the kernel's bytes. */
                { "handover_offset past the kernel", 8192, [](Kernel &k) { k.put(0x264, 4, 0xFFFFF000); },
                  "Unsupported kernel image.", EFI_UNSUPPORTED },
                { "setup_sects past the kernel", 8192, [](Kernel &k) { k.pages.p[0x1F1] = 0xFF; },
                  "Unsupported kernel image.", EFI_UNSUPPORTED },
                { "entry at the kernel's last byte + 1", 8192,
                  [](Kernel &k) { k.put(0x264, 4, 8192 - (3 + 1) * 512 - 512); }, "Unsupported kernel image.",
                  EFI_UNSUPPORTED },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                Firmware fw;
                Kernel k(c.len, true);
                c.patch(k);
                iovec kernel = k.io(), initrd = {};
                seen = {};

                EXPECT_EQ(linux_exec_efi_handover(fw.image_handle, u"x", &kernel, &initrd, c.len), c.status);
                if (c.message)
                        EXPECT_TRUE(std::regex_match(fw.console(), std::regex(x86_line(c.message)))) << fw.console();
                else
                        EXPECT_EQ(fw.console(), "");
                EXPECT_EQ(seen.calls, 0);
                // A refusal must come before any pages are requested, so there is nothing to undo.
                EXPECT_EQ(fw.calls(Call::AllocatePages), 0u);
        }
}

TEST(linux_exec_efi_handover, fills_boot_params_and_places_buffers_by_the_kernel_rules) {
        // The rows vary where the buffers start and what the kernel accepts. In xloadflags, 0x0B
        // has bit 1 (above 4 GiB) set and 0x09 has it clear. A high kernel is copied low even with
        // that bit set; the bit decides for the initrd. Version 0x20B with flags 0x00 must still
        // boot, which shows that the flags are ignored there.
        struct Case {
                const char *what;
                bool kernel_low;
                uint16_t version;
                uint16_t xloadflags;
                uint64_t extra_in_memory; /* size in memory beyond the length */
                bool initrd_high;
                uint8_t setup_sects;
                bool kernel_copied, initrd_copied;
                size_t initrd_len = 5000;
        } cases[] = {
                { "low kernel runs in place", true, 0x20F, 0x0B, 0, false, 3, false, false },
                { "high kernel is copied low", false, 0x20F, 0x0B, 0, true, 3, true, false },
                { "bigger in memory: copied although low", true, 0x20F, 0x0B, 0x3000, false, 3, true, false },
                { "can_4g: high initrd stays in place", true, 0x20F, 0x0B, 0, true, 3, false, false },
                { "2.11: no 4G, xloadflags unread", true, 0x20B, 0x00, 0, true, 3, false, true },
                { "no 4G flag: high initrd copied low", true, 0x20F, 0x09, 0, true, 3, false, true },
                { "no 4G flag, all high: kernel and initrd copied", false, 0x20F, 0x09, 0, true, 3, true, true },
                { "setup_sects 0 counts as 4", true, 0x20F, 0x0B, 0, false, 0, false, false },
                { "empty initrd above 4G: no initrd, no copy", true, 0x20F, 0x09, 0, true, 3, false, false, 0 },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                Firmware fw;
                Kernel k(16384, c.kernel_low);
                // Checks the setup itself: if the host gave pages on the wrong side of 4 GiB, the
                // placement expectations below would prove nothing.
                ASSERT_EQ(above_4g(k.pages.p), !c.kernel_low);
                k.put(0x206, 2, c.version);
                k.put(0x236, 2, c.xloadflags);
                k.pages.p[0x1F1] = c.setup_sects;
                // The constructor placed the entry for three sectors, so it has to be placed again
                // for this row's count.
                k.place_entry();
                k.put(0x228, 4, 0xDEAD); /* cmd_line_ptr as the kernel ships it */
                HostPages initrd_pages(8192, !c.initrd_high);
                std::vector<uint8_t> initrd_bytes(c.initrd_len);
                // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0
                // while byte 4096 is 16. A copy that mixes up pages is therefore noticed.
                for (size_t i = 0; i < initrd_bytes.size(); i++)
                        initrd_bytes[i] = (uint8_t) (i * 7 + i / 251);
                std::copy(initrd_bytes.begin(), initrd_bytes.end(), initrd_pages.p);
                iovec kernel = k.io(), initrd = { initrd_pages.p, c.initrd_len };
                seen = {};
                tail_from = 16384;
                tail_len = c.extra_in_memory;
                // Pretends that log messages are waiting to be read, which should cause one pause
                // before the jump, whatever the count.
                log_pending_count = 2;

                EFI_STATUS err = linux_exec_efi_handover(fw.image_handle, nullptr, &kernel, &initrd,
                                                         16384 + c.extra_in_memory);
                EXPECT_EQ(err, EFI_LOAD_ERROR);
                EXPECT_EQ(fw.console(), ""); /* a return from the kernel is reported by the caller alone */
                // Fatal on purpose: without an entry seen.bp is empty, and the reads below would
                // run past its end.
                ASSERT_EQ(seen.calls, 1);
                EXPECT_EQ(seen.image, fw.image_handle);
                EXPECT_EQ(seen.table, &fw.st);
                EXPECT_EQ(seen.stalls, 1u); /* the pause came before the jump */
                // Mirrors the rule under test: the flag counts from version 0x20C on. Without it,
                // boot_params has to lie below 4 GiB as well.
                bool can_4g = c.version > 0x20B && (c.xloadflags & 2);

                /* boot_params */
                ASSERT_TRUE(seen.bp_alloc);
                EXPECT_EQ(seen.bp_alloc->type, EfiLoaderData);
                EXPECT_EQ(seen.bp_alloc->n_pages, 1u);
                if (!can_4g) {
                        EXPECT_FALSE(above_4g(seen.bp_addr));
                }
                // A count of 0 must be written out as 4 in boot_params, not just used that way in
                // the address calculation.
                EXPECT_EQ(seen.bp[0x1F1], c.setup_sects ? c.setup_sects : 4);
                EXPECT_EQ(seen.bp[0x210], 0xFF);
                EXPECT_EQ(seen.bp[0x26B], 0x77);
                EXPECT_EQ(seen.bp[0x26C], 0); /* past the header: not copied */
                EXPECT_EQ(get(seen.bp, 0x202, 4), 0x53726448u);
                EXPECT_EQ(get(seen.bp, 0x228, 4), 0xDEADu); /* no command line: as shipped */
                EXPECT_EQ(get(seen.bp, 0xC8, 4), 0u);
                EXPECT_EQ(seen.bp[0], 0); /* zero-filled outside the header */
                EXPECT_EQ(seen.bp[0xFFF], 0);

                /* kernel placement: the entry was reached at the computed address, or we would not be here */
                if (c.kernel_copied) {
                        ASSERT_TRUE(seen.kernel_alloc);
                        EXPECT_EQ(seen.kernel_alloc->type, EfiLoaderCode);
                        // Pages are rounded up from the size in memory, not the file length: 16384
                        // + 0x3000 bytes give 7 pages, where the file alone would take 4.
                        EXPECT_EQ(seen.kernel_alloc->n_pages, (16384 + c.extra_in_memory + 4095) / 4096);
                        EXPECT_FALSE(above_4g((void *) (uintptr_t) seen.kernel_addr));
                        // Memory beyond the file's bytes must be zeroed, because the kernel
                        // expects it so and fresh pages may hold anything.
                        EXPECT_EQ(seen.kernel_tail, std::vector<uint8_t>(c.extra_in_memory, 0));
                } else
                        EXPECT_EQ(seen.kernel_addr, (uint64_t) (uintptr_t) k.pages.p);

                /* initrd placement */
                uint64_t ramdisk = (uint64_t) get(seen.bp, 0x218, 4) | (uint64_t) get(seen.bp, 0xC0, 4) << 32;
                EXPECT_EQ(get(seen.bp, 0x21C, 4), c.initrd_len);
                EXPECT_EQ(get(seen.bp, 0xC4, 4), 0u);
                EXPECT_EQ(seen.initrd, initrd_bytes); /* in place or in the copy */
                if (c.initrd_len == 0)
                        EXPECT_EQ(ramdisk, 0u);
                else if (c.initrd_copied) {
                        EXPECT_NE(ramdisk, (uint64_t) (uintptr_t) initrd_pages.p);
                        EXPECT_FALSE(above_4g((void *) (uintptr_t) ramdisk));
                        auto &a = seen.initrd_alloc;
                        ASSERT_TRUE(a);
                        EXPECT_EQ(a->type, EfiLoaderData);
                        // 5000 bytes round up to two pages.
                        EXPECT_EQ(a->n_pages, 2u);
                } else
                        EXPECT_EQ(ramdisk, (uint64_t) (uintptr_t) initrd_pages.p);

                /* Everything allocated for the kernel went away when it returned: boot_params, then
                 * the initrd copy, then the kernel copy. */
                std::vector<uint64_t> freed = { (uint64_t) (uintptr_t) seen.bp_addr };
                if (c.initrd_copied)
                        freed.push_back(ramdisk);
                if (c.kernel_copied)
                        freed.push_back(seen.kernel_addr);
                // Comparing the whole list checks the order and also catches a missing, extra or
                // repeated free.
                EXPECT_EQ(fw.pages_freed, freed);
                EXPECT_EQ(fw.live_pages(), 0u);
                EXPECT_EQ(fw.live_pool(), 0u);
                EXPECT_TRUE(fw.errors.empty());
        }
}

// Covers the conversion from 16-bit units to bytes, the length limit taken from the kernel's
// header, and the placement of the result. In the second row both U+00E9 and U+007F turn into
// blanks. The limit of 5 leaves "abcde" with the terminator on top.
TEST(linux_exec_efi_handover, command_line_is_narrowed_cut_and_placed) {
        // 4096 characters plus the terminator need 4097 bytes, hence two pages. The row raises the
        // limit to 0x2000, since the usual 0x7FF would cut the string to 2047.
        std::u16string four_k(4096, u'a');
        struct Case {
                const char *what;
                std::u16string cmdline;
                uint32_t cmdline_size;
                uint16_t xloadflags;
                std::string expected;
                uint64_t pages;
        } cases[] = {
                { "ASCII", u"console=ttyS0 ro", 0x7FF, 0x0B, "console=ttyS0 ro", 1 },
                { "beyond ASCII becomes a blank, tab passes", u"a\u00e9b\tc\u007f", 0x7FF, 0x0B, "a b\tc ", 1 },
                { "cut to cmdline_size", u"abcdefgh", 5, 0x0B, "abcde", 1 },
                { "4096 units take two pages", four_k, 0x2000, 0x0B, std::string(4096, 'a'), 2 },
                { "below 0xA0000 without 4G", u"root=x", 0x7FF, 0x09, "root=x", 1 },
                { "empty", u"", 0x7FF, 0x0B, "", 1 },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                Firmware fw;
                Kernel k(8192, true);
                k.put(0x238, 4, c.cmdline_size);
                k.put(0x236, 2, c.xloadflags);
                iovec kernel = k.io(), initrd = {};
                seen = {};
                // Nothing is to be read behind the kernel here, and a length left by another test
                // would still apply.
                tail_len = 0;

                EXPECT_EQ(linux_exec_efi_handover(fw.image_handle, c.cmdline.c_str(), &kernel, &initrd, 8192),
                          EFI_LOAD_ERROR);
                ASSERT_EQ(seen.calls, 1);
                EXPECT_EQ(seen.cmdline, c.expected);
                // For the empty row this is the check that matters: seen.cmdline would be empty
                // even if no command line had been set. An empty string still gets its own page,
                // unlike a null pointer, which leaves the header's field alone.
                ASSERT_TRUE(seen.cmdline_alloc);
                EXPECT_EQ(seen.cmdline_alloc->n_pages, c.pages);
                EXPECT_EQ(seen.cmdline_alloc->type, EfiLoaderData);
                if (!(c.xloadflags & 2)) {
                        EXPECT_LE(seen.cmdline_addr, 0xA0000u);
                }
                /* An empty initrd leaves all four ramdisk fields zero. */
                for (size_t off : { 0x218, 0x21C, 0xC0, 0xC4 })
                        EXPECT_EQ(get(seen.bp, off, 4), 0u) << off;
                /* The command line goes before boot_params. */
                EXPECT_EQ(fw.pages_freed,
                          (std::vector<uint64_t>{ seen.cmdline_addr, (uint64_t) (uintptr_t) seen.bp_addr }));
                EXPECT_EQ(fw.live_pages(), 0u);
        }
}

// Goes through linux_exec to show that it takes the handover path for this image version and
// passes on the size of image from the PE header instead of the file length.
TEST(linux_exec, major_version_0_goes_to_the_handover_with_size_of_image) {
        Firmware fw;
        fake::ImageLoader loader(fw);
        fake::PeOptions o;
        o.major_image_version = 0;
        o.flat = true;
        std::vector<uint8_t> pe = fake::pe_build({ { ".text", std::vector<uint8_t>(0x3000, 0) } }, o);
        uint32_t size_of_image = fake::pe_get(pe, 0x40 + fake::PE_SIZE_OF_IMAGE, 4);
        // Makes the image 0x2000 bytes bigger in memory than the builder declared, so the low
        // kernel cannot run in place and has to be copied.
        fake::pe_put(pe, 0x40 + fake::PE_SIZE_OF_IMAGE, 4, size_of_image + 0x2000);
        Kernel k(pe.size(), true);
        /* The PE header ends before the setup header starts, as in a bzImage. */
        std::memcpy(k.pages.p, pe.data(), 0x1F1);
        iovec kernel = k.io(), initrd = {};
        seen = {};
        tail_from = pe.size();
        // The enlarged image size must be at least the file size, otherwise this unsigned
        // subtraction wraps to a huge length.
        tail_len = size_of_image + 0x2000 - pe.size();

        EXPECT_EQ(linux_exec(fw.image_handle, u"quiet", &kernel, &initrd), EFI_LOAD_ERROR);
        ASSERT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.cmdline, "quiet");
        ASSERT_TRUE(seen.kernel_alloc); /* copied: its image is bigger than its bytes */
        EXPECT_EQ(seen.kernel_tail, std::vector<uint8_t>(tail_len, 0));
        // The firmware's image loader must stay unused: the kernel was entered directly, not
        // loaded as a PE image.
        EXPECT_TRUE(loader.loads.empty());
        EXPECT_EQ(fw.console(), "");
        EXPECT_EQ(fw.live_pages(), 0u);
}
