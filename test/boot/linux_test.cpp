/*
 * Runs linux_exec on generated PE images and follows the kernel from the header checks through
 * LoadImage, initrd registration and StartImage to the cleanup. The fake ImageLoader records what
 * it was given and calls on_start in place of the kernel, so a test can look at the load options
 * or read the initrd while the kernel is supposed to be running. Console output is matched as a
 * whole where a message is expected, which makes an extra line a failure. Firmware must be
 * constructed before ImageLoader and Security, and the kernel and initrd buffers belong to the
 * test and have to stay alive through the call.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <regex>

#include "boot/efi/protocol/device-path.h"
#include "boot/efi/protocol/load-file2.h"
#include "boot/efivars.h"
#include "boot/linux.h"
#include "firmware/fake.h"
#include "firmware/image-loader.h"
#include "firmware/pe-builder.h"
#include "firmware/security.h"

using fake::Call;
using fake::Firmware;
using fake::ImageLoader;
using fake::LoadedImage;
using fake::PeOptions;
using fake::PeSection;

namespace {

// The vendor GUID in the media path that linux_exec gives LoadImage for the kernel. Whole paths
// are compared byte by byte, so it has to match the one in the boot code.
constexpr EFI_GUID kernel_media_guid = { 0x55c5d1f8, 0x04cd, 0x46b5, { 0x8a, 0x20, 0xe5, 0x6c, 0xbb, 0x30, 0x52, 0xd0 } };

std::vector<uint8_t> kernel_media_path() {
        std::vector<uint8_t> path = fake::device_path_vendor(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, kernel_media_guid);
        auto end = fake::device_path_end();
        path.insert(path.end(), end.begin(), end.end());
        return path;
}

// Builds one .compat record: type, size, then machine and entry in little-endian order. The size
// byte is also the real length of the result. Working on at least 8 bytes keeps the writes in
// bounds before the record is cut: size 4 loses the whole entry, size 7 its top byte.
std::vector<uint8_t> compat_record(uint8_t type, uint8_t size, uint16_t machine, uint32_t entry) {
        std::vector<uint8_t> r(size < 8 ? 8 : size, 0);
        r[0] = type;
        r[1] = size;
        r[2] = (uint8_t) machine;
        r[3] = (uint8_t) (machine >> 8);
        for (int i = 0; i < 4; i++)
                r[4 + i] = (uint8_t) (entry >> (8 * i));
        r.resize(size);
        return r;
}

/* A kernel shaped like a bzImage: flat, so that section addresses are file offsets. */
std::vector<uint8_t> kernel_image(uint16_t machine = 0x8664, uint16_t major = 3,
                                  std::optional<std::vector<uint8_t>> compat = std::nullopt,
                                  std::vector<uint8_t> text = std::vector<uint8_t>(64, 0xCC)) {
        // The .text section comes first, which puts it at 0x1000 in the flat image. .compat is
        // added only on request, so a missing section can be tested apart from a useless one.
        std::vector<PeSection> s = { { ".text", std::move(text) } };
        if (compat)
                s.push_back({ ".compat", *compat });
        PeOptions o;
        o.machine = machine;
        // linux_exec takes the handover path for major version 0, so the default of 3 leads to the
        // image loader.
        o.major_image_version = major;
        o.flat = true;
        return fake::pe_build(s, o);
}

// msg goes into the regular expression as it is and must not contain special characters. The
// number behind the file name is left open, so code in linux can move.
std::string linux_line(const std::string &msg) {
        return "src/boot/linux:[0-9]+@linux_exec: " + msg + "\r\n";
}

// The handover code does not accept a generated kernel, so this message is the sign that the
// handover path was taken.
const std::string handover_refusal =
        "src/boot/linux_x86:[0-9]+@linux_exec_efi_handover: Unsupported kernel image.\r\n";

// For runs after which linux_exec must have released its memory and images and removed the initrd
// provider again. A case that leaves a provider installed cannot use it.
void expect_nothing_left(Firmware &fw, ImageLoader &loader) {
        EXPECT_EQ(fw.live_pool(), 0u);
        EXPECT_EQ(fw.live_pages(), 0u);
        EXPECT_EQ(loader.live_images(), 0u);
        EXPECT_TRUE(fw.errors.empty());
        EXPECT_FALSE(fake::initrd_provider_installed());
}

/* Runs f and ends the whole test program when it has not returned within the limit, so that an
 * endless loop in the code under test fails the run instead of hanging it. */
void within_deadline(std::chrono::seconds limit, const char *what, const std::function<void()> &f) {
        // std::launch::async is required. A deferred task would run only inside get(), and
        // wait_for would report it as deferred instead of timing out.
        auto run = std::async(std::launch::async, f);
        if (run.wait_for(limit) == std::future_status::timeout) {
                fprintf(stderr, "FAILED: '%s' did not finish within %lld s\n", what, (long long) limit.count());
                fflush(stderr);
                // Returning is no way out: the destructor of a future from std::async waits for
                // its task, which would hang right here. _Exit runs no destructors and may leave
                // stdio buffers unwritten, hence the flush before it.
                std::_Exit(1);
        }
        // Passes on an exception thrown by f and makes what f wrote visible to this thread.
        run.get();
}

struct CompatCall {
        EFI_HANDLE image;
        EFI_SYSTEM_TABLE *table;
};
// Global because compat_target is reached through a raw jump and has no context to report to. The
// test that uses it clears it before each case.
std::vector<CompatCall> compat_calls;

// No on_start callback here returns EFI_ABORTED, so this status coming out of linux_exec proves
// that the compat entry ran.
EFI_STATUS EFIAPI compat_target(EFI_HANDLE image, EFI_SYSTEM_TABLE *table) {
        compat_calls.push_back({ image, table });
        return EFI_ABORTED;
}

} // namespace

TEST(linux_exec, shipped_kernel_starts_through_the_image_loader_with_options_and_initrd) {
        struct Case {
                const char16_t *cmdline;
                // Size in bytes including the NUL: one character gives 2 * 2 = 4, the 25
                // characters of the last line give 26 * 2 = 52. Without a command line the options
                // are a null pointer of size 0.
                UINT32 options_size;
        } cases[] = { { nullptr, 0 }, { u"x", 4 }, { u"console=ttyS0,115200n8 ro", 52 } };
        for (auto &c : cases) {
                SCOPED_TRACE(c.cmdline ? fake::to_utf8(c.cmdline) : "(null)");
                Firmware fw;
                ImageLoader loader(fw);
                std::vector<uint8_t> kernel = kernel_image();
                std::vector<uint8_t> initrd_bytes = { 'i', 'n', 'i', 't', 'r', 'd', 0, 1, 2 };
                iovec k = { kernel.data(), kernel.size() }, initrd = { initrd_bytes.data(), initrd_bytes.size() };
                // Pretends that one log message is waiting to be read, which makes linux_exec
                // pause once before it starts the kernel.
                log_pending_count = 1;

                std::optional<std::vector<uint8_t>> served;
                size_t stalls_at_start = 0;
                loader.on_start = [&](LoadedImage &img) {
                        // The kernel is handed the caller's own string, not a copy, so the string
                        // has to outlive the started image.
                        EXPECT_EQ(img.loaded_image.LoadOptions, (void *) c.cmdline);
                        EXPECT_EQ(img.loaded_image.LoadOptionsSize, c.options_size);
                        stalls_at_start = fw.stalls.size();
                        // linux_exec removes the provider when the kernel returns, so the initrd
                        // can be read only from inside this callback.
                        served = fake::read_initrd_like_a_kernel();
                        return EFI_SUCCESS;
                };

                EXPECT_EQ(linux_exec(fw.image_handle, c.cmdline, &k, &initrd), EFI_SUCCESS);
                EXPECT_EQ(served, initrd_bytes);
                EXPECT_EQ(stalls_at_start, 1u); /* the pause ran right before StartImage */
                // A kernel that comes back at all is logged as an error, whatever its status,
                // hence the odd pairing with Success.
                EXPECT_TRUE(std::regex_match(fw.console(), std::regex(linux_line("Error starting kernel image: Success"))))
                        << fw.console();

                ASSERT_EQ(loader.loads.size(), 1u);
                const fake::LoadCall &l = loader.loads[0];
                EXPECT_EQ(l.boot_policy, FALSE);
                EXPECT_EQ(l.parent, fw.image_handle);
                // LoadImage gets the caller's buffer itself. The Secure Boot test further down
                // depends on this identity, since the image is recognised by pointer and size.
                EXPECT_EQ(l.buffer, kernel.data());
                EXPECT_EQ(l.size, kernel.size());
                EXPECT_EQ(loader.images[0]->file_path, kernel_media_path());
                EXPECT_EQ(loader.images[0]->starts, 1u);
                expect_nothing_left(fw, loader);
        }
}

TEST(linux_exec, initrd_provider_follows_the_load_file2_rules) {
        Firmware fw;
        ImageLoader loader(fw);
        std::vector<uint8_t> kernel = kernel_image(), bytes(100, 0x42);
        iovec k = { kernel.data(), kernel.size() }, initrd = { bytes.data(), bytes.size() };

        loader.on_start = [&](LoadedImage &) {
                std::vector<uint8_t> path = fake::initrd_media_device_path();
                // LocateDevicePath moves dp past the part it matched, so dp still points into
                // path, which has to stay alive while dp is handed to LoadFile below.
                auto *dp = (EFI_DEVICE_PATH_PROTOCOL *) path.data();
                EFI_HANDLE h = nullptr;
                EXPECT_EQ(BS->LocateDevicePath(guid_of<EFI_LOAD_FILE2_PROTOCOL>(), &dp, &h), EFI_SUCCESS);
                EFI_LOAD_FILE2_PROTOCOL *lf = nullptr;
                EXPECT_EQ(BS->HandleProtocol(h, guid_of<EFI_LOAD_FILE2_PROTOCOL>(), (void **) &lf), EFI_SUCCESS);

                std::vector<uint8_t> buf(200, 0);
                struct Case {
                        const char *what;
                        EFI_LOAD_FILE2_PROTOCOL *self;
                        EFI_DEVICE_PATH_PROTOCOL *path;
                        BOOLEAN boot_policy;
                        bool with_size;
                        UINTN size;
                        void *buffer;
                        // The order of the checks shows where several things are wrong: a true
                        // boot policy with size 0 and no buffer gives EFI_UNSUPPORTED, not
                        // EFI_BUFFER_TOO_SMALL.
                        EFI_STATUS status;
                        // Invalid arguments and the boot policy leave the size as it was. A
                        // missing or short buffer and a successful copy set it to the 100 bytes of
                        // the initrd, even if 500 or 200 were offered.
                        UINTN size_after;
                } cases[] = {
                        { "no This", nullptr, dp, FALSE, true, 200, buf.data(), EFI_INVALID_PARAMETER, 200 },
                        { "no path", lf, nullptr, FALSE, true, 200, buf.data(), EFI_INVALID_PARAMETER, 200 },
                        { "no size", lf, dp, FALSE, false, 0, buf.data(), EFI_INVALID_PARAMETER, 0 },
                        { "boot policy before sizes", lf, dp, TRUE, true, 0, nullptr, EFI_UNSUPPORTED, 0 },
                        { "no buffer", lf, dp, FALSE, true, 500, nullptr, EFI_BUFFER_TOO_SMALL, 100 },
                        { "short buffer", lf, dp, FALSE, true, 99, buf.data(), EFI_BUFFER_TOO_SMALL, 100 },
                        { "exact buffer", lf, dp, FALSE, true, 100, buf.data(), EFI_SUCCESS, 100 },
                        { "larger buffer", lf, dp, FALSE, true, 200, buf.data(), EFI_SUCCESS, 100 },
                };
                for (auto &c : cases) {
                        SCOPED_TRACE(c.what);
                        // Cleared so that the count below sees only what this call copied. With
                        // 200 bytes offered, the second hundred must stay zero.
                        std::fill(buf.begin(), buf.end(), 0);
                        UINTN size = c.size;
                        EXPECT_EQ(lf->LoadFile(c.self, c.path, c.boot_policy, c.with_size ? &size : nullptr, c.buffer),
                                  c.status);
                        EXPECT_EQ(size, c.size_after);
                        bool copied = c.status == EFI_SUCCESS;
                        EXPECT_EQ(std::count(buf.begin(), buf.end(), 0x42), copied ? 100 : 0);
                }
                // A failure status chosen to see it come back from linux_exec unchanged.
                return EFI_LOAD_ERROR;
        };

        EXPECT_EQ(linux_exec(fw.image_handle, nullptr, &k, &initrd), EFI_LOAD_ERROR);
        EXPECT_TRUE(std::regex_match(fw.console(), std::regex(linux_line("Error starting kernel image: Load error"))));
        expect_nothing_left(fw, loader);
}

TEST(linux_exec, empty_initrd_installs_no_provider) {
        Firmware fw;
        ImageLoader loader(fw);
        std::vector<uint8_t> kernel = kernel_image();
        iovec k = { kernel.data(), kernel.size() }, initrd = {};
        // Starts as success, so a not-found result must have come from the read in the callback.
        EFI_STATUS read_status = EFI_SUCCESS;
        loader.on_start = [&](LoadedImage &) {
                EXPECT_FALSE(fake::read_initrd_like_a_kernel(&read_status));
                return EFI_SUCCESS;
        };

        EXPECT_EQ(linux_exec(fw.image_handle, nullptr, &k, &initrd), EFI_SUCCESS);
        EXPECT_EQ(read_status, EFI_NOT_FOUND);
        // With nothing to register, linux_exec skips even the search for an existing provider.
        EXPECT_EQ(fw.calls(Call::LocateDevicePath), 1u); /* the kernel's own */
        EXPECT_EQ(fw.calls(Call::InstallMultipleProtocolInterfaces), 0u);
        expect_nothing_left(fw, loader);
}

TEST(linux_exec, failures_are_logged_and_leave_nothing_behind) {
        struct Case {
                const char *what;
                std::function<void(Firmware &, ImageLoader &)> setup;
                EFI_STATUS status;
                const char *message;
                unsigned starts;
        } cases[] = {
                { "LoadImage fails", [](Firmware &fw, ImageLoader &) { fw.fail_next(Call::LoadImage, EFI_UNSUPPORTED); },
                  EFI_UNSUPPORTED, "Error loading kernel image: Unsupported", 0 },
                { "LoadImage refuses but leaves a handle",
                  [](Firmware &fw, ImageLoader &) {
                          // SecureBoot set to 0 leaves the decision to the firmware's check, which
                          // refuses the image. LoadImage then returns an error together with a
                          // valid handle, and linux_exec has to unload that image despite the
                          // error.
                          static const EFI_GUID global = EFI_GLOBAL_VARIABLE;
                          fw.set_variable(global, u"SecureBoot", { 0 });
                  },
                  EFI_SECURITY_VIOLATION, "Error loading kernel image: Security violation", 0 },
                { "no loaded image on the kernel handle",
                  [](Firmware &fw, ImageLoader &) { fw.fail_next(Call::HandleProtocol, EFI_DEVICE_ERROR); },
                  EFI_DEVICE_ERROR, "Error getting kernel loaded image protocol: Device error", 0 },
                { "initrd provider already present",
                  [](Firmware &fw, ImageLoader &) {
                          // Static because the firmware keeps both pointers after this function
                          // has returned.
                          static std::vector<uint8_t> path = fake::initrd_media_device_path();
                          static EFI_LOAD_FILE2_PROTOCOL other{};
                          EFI_HANDLE h = fw.new_handle();
                          fw.install(h, *guid_of<EFI_DEVICE_PATH_PROTOCOL>(), path.data());
                          fw.install(h, &other);
                  },
                  EFI_ALREADY_STARTED, "Error registering initrd: Already started", 0 },
                { "provider install fails",
                  [](Firmware &fw, ImageLoader &) {
                          fw.fail_next(Call::InstallMultipleProtocolInterfaces, EFI_OUT_OF_RESOURCES);
                  },
                  EFI_OUT_OF_RESOURCES, "Error registering initrd: Out of resources", 0 },
                { "StartImage fails",
                  [](Firmware &, ImageLoader &l) { l.on_start = [](LoadedImage &) { return EFI_UNSUPPORTED; }; },
                  EFI_UNSUPPORTED, "Error starting kernel image: Unsupported", 1 },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                Firmware fw;
                ImageLoader loader(fw);
                fake::Security sec(fw);
                sec.file_status = EFI_SECURITY_VIOLATION;
                std::vector<uint8_t> kernel = kernel_image(), bytes(10, 1);
                iovec k = { kernel.data(), kernel.size() }, initrd = { bytes.data(), bytes.size() };
                // Runs after the loader is set up and before linux_exec, so an injected failure
                // hits the first matching call that linux_exec causes.
                c.setup(fw, loader);
                /* Secure Boot is off unless the case says otherwise, so the firmware's hook decides. */
                if (c.status != EFI_SECURITY_VIOLATION)
                        sec.file_status = EFI_SUCCESS;

                EXPECT_EQ(linux_exec(fw.image_handle, u"quiet", &k, &initrd), c.status);
                EXPECT_TRUE(std::regex_match(fw.console(), std::regex(linux_line(c.message)))) << fw.console();
                // A LoadImage that fails outright leaves no image entry, which counts as zero
                // starts.
                EXPECT_EQ(loader.images.empty() ? 0u : loader.images[0]->starts, c.starts);
                // expect_nothing_left does not fit here, because the foreign provider of one case
                // is still installed and must not be removed by linux_exec.
                EXPECT_EQ(fw.live_pool(), 0u);
                EXPECT_EQ(fw.live_pages(), 0u);
                EXPECT_EQ(loader.live_images(), 0u);
                EXPECT_TRUE(fw.errors.empty());
        }
}

TEST(linux_exec, provider_stays_allocated_when_it_cannot_be_uninstalled) {
        struct Case {
                const char *what;
                Call call;
                unsigned skip; /* the kernel's loaded image is looked up first */
        } cases[] = {
                { "uninstall refused", Call::UninstallMultipleProtocolInterfaces, 0 },
                { "provider not found on its handle", Call::HandleProtocol, 1 },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                Firmware fw;
                ImageLoader loader(fw);
                std::vector<uint8_t> kernel = kernel_image(), bytes(10, 1);
                iovec k = { kernel.data(), kernel.size() }, initrd = { bytes.data(), bytes.size() };
                // With a skip of 1 the HandleProtocol call for the kernel's loaded image passes,
                // and the one that looks up the provider during cleanup fails.
                fw.fail_next(c.call, EFI_ACCESS_DENIED, c.skip);

                // Trouble in the cleanup does not replace the status that the kernel returned.
                EXPECT_EQ(linux_exec(fw.image_handle, nullptr, &k, &initrd), EFI_SUCCESS);
                // Freeing the block would leave a dangling interface pointer in the handle
                // database, so this one allocation is kept.
                EXPECT_EQ(fw.live_pool(), 1u); /* still installed, so still in use */
                EXPECT_EQ(loader.live_images(), 0u);
                /* Its bytes belong to the caller, who releases them now: it serves nothing. */
                ASSERT_TRUE(fake::initrd_provider_installed());
                EFI_STATUS read_status = EFI_SUCCESS;
                // The provider can still be found but has been emptied, so it answers not found
                // instead of reading from a buffer that may be gone.
                EXPECT_FALSE(fake::read_initrd_like_a_kernel(&read_status));
                EXPECT_EQ(read_status, EFI_NOT_FOUND);
        }
}

TEST(linux_exec, bad_kernel_headers_are_refused_before_anything_is_allocated) {
        struct Case {
                const char *what;
                // The generated image has its PE header at 0x40, and that offset is stored at
                // 0x3C. An offset of 0x3F would overlap the 64-byte DOS header, size - 8 leaves no
                // room for the PE headers, and 0xFFFF section headers of 40 bytes would take about
                // 2.6 MB.
                std::function<void(std::vector<uint8_t> &)> patch;
        } cases[] = {
                { "no MZ", [](auto &f) { f[0] = 'Z'; } },
                { "e_lfanew 0x3F", [](auto &f) { fake::pe_put(f, 0x3C, 4, 0x3F); } },
                { "e_lfanew past the end", [](auto &f) { fake::pe_put(f, 0x3C, 4, (uint32_t) f.size() - 8); } },
                { "no PE signature", [](auto &f) { f[0x41] = 'X'; } },
                { "machine i386", [](auto &f) { fake::pe_put(f, 0x40 + fake::PE_MACHINE, 2, 0x14C); } },
                { "section table past the end", [](auto &f) { fake::pe_put(f, 0x40 + fake::PE_NUMBER_OF_SECTIONS, 2, 0xFFFF); } },
                { "truncated to its headers", [](auto &f) { f.resize(0x100); } },
                { "two bytes", [](auto &f) { f.resize(2); } },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                Firmware fw;
                ImageLoader loader(fw);
                std::vector<uint8_t> kernel = kernel_image();
                c.patch(kernel);
                iovec k = { kernel.data(), kernel.size() }, initrd = {};

                EXPECT_EQ(linux_exec(fw.image_handle, nullptr, &k, &initrd), EFI_LOAD_ERROR);
                EXPECT_TRUE(std::regex_match(fw.console(), std::regex(linux_line("Bad kernel image: Load error"))))
                        << fw.console();
                // The headers are judged on the caller's buffer alone. The counts are unsigned, so
                // a sum of zero means that none of the three calls was made.
                EXPECT_EQ(fw.calls(Call::AllocatePool) + fw.calls(Call::AllocatePages) + fw.calls(Call::LoadImage), 0u);
        }
}

TEST(linux_exec, start_path_follows_version_machine_and_compat_entry) {
        auto rec = compat_record;
        // Joins records back to back, because the walk finds the next record only through the size
        // byte of the current one.
        auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
                std::vector<uint8_t> v;
                for (auto &p : parts)
                        v.insert(v.end(), p.begin(), p.end());
                return v;
        };
        /* The .text section, holding the jump to compat_target, lies at 0x1000 in a flat image. */
        const uint32_t entry = 0x1000;
        // Where a kernel ends up: in the handover code, in StartImage alone, in the compat entry
        // after StartImage, or refused before or after LoadImage.
        enum Path { HANDOVER, LOADER, COMPAT_CALL, REFUSED, REFUSED_LOADED };
        struct Case {
                const char *what;
                uint16_t machine, major;
                // The first complete record of type 1 for machine 0x8664 decides, so an entry of 0
                // there is not made good by the record behind it. Type 0, size 0 or a size beyond
                // the section ends the walk. A record of another type, or one too short to hold an
                // entry, is stepped over by its size: after a size-4 record the next starts at
                // offset 4.
                std::optional<std::vector<uint8_t>> compat;
                // What StartImage answers if it is reached. Only EFI_UNSUPPORTED leads on to the
                // compat entry; success or another error is final.
                EFI_STATUS start_status;
                Path path;
                size_t trailing = 0; /* bytes behind SizeOfImage, as an appended signature */
        } cases[] = {
                { "major 0 with x86-64", 0x8664, 0, std::nullopt, EFI_SUCCESS, HANDOVER },
                { "major 0 with machine 0 and an entry", 0, 0, rec(1, 8, 0x8664, entry), EFI_UNSUPPORTED, HANDOVER },
                { "machine 0 without .compat", 0, 3, std::nullopt, EFI_UNSUPPORTED, HANDOVER },
                { "machine 0, entry 0", 0, 3, cat({ rec(1, 8, 0x8664, 0), rec(1, 8, 0x8664, entry) }), EFI_UNSUPPORTED,
                  HANDOVER },
                { "machine 0, 7-byte section", 0, 3, rec(1, 7, 0x8664, entry), EFI_UNSUPPORTED, HANDOVER },
                { "machine 0, record larger than what is left", 0, 3,
                  cat({ { 2, 40, 0, 0, 0, 0, 0, 0 }, rec(1, 8, 0x8664, entry) }),
                  EFI_UNSUPPORTED, HANDOVER },
                { "machine 0, type 0 ends the walk", 0, 3, cat({ rec(0, 8, 0, 0), rec(1, 8, 0x8664, entry) }),
                  EFI_UNSUPPORTED, HANDOVER },
                { "machine 0, size 0 ends the walk", 0, 3,
                  cat({ { 2, 0, 0, 0, 0, 0, 0, 0 }, rec(1, 8, 0x8664, entry) }), EFI_UNSUPPORTED, HANDOVER },
                { "machine 0, other machine only", 0, 3, rec(1, 8, 0xAA64, entry), EFI_UNSUPPORTED, HANDOVER },
                { "machine 0, size-4 record stepped over", 0, 3,
                  cat({ rec(1, 4, 0x8664, 0), std::vector<uint8_t>{}, rec(1, 8, 0x8664, entry) }), EFI_UNSUPPORTED,
                  COMPAT_CALL },
                { "machine 0, other records stepped over", 0, 3, cat({ rec(2, 16, 0x14C, 7), rec(1, 8, 0x8664, entry) }),
                  EFI_UNSUPPORTED, COMPAT_CALL },
                { "machine 0, StartImage fails otherwise", 0, 3, rec(1, 8, 0x8664, entry), EFI_LOAD_ERROR, LOADER },
                { "machine 0, StartImage returns", 0, 3, rec(1, 8, 0x8664, entry), EFI_SUCCESS, LOADER },
                { "x86-64 never reads .compat", 0x8664, 3, rec(1, 8, 0x8664, entry), EFI_UNSUPPORTED, LOADER },
                { "machine 0, entry past the kernel", 0, 3, rec(1, 8, 0x8664, 0x7FFFFFF0), EFI_UNSUPPORTED, REFUSED },
                /* The image ends at 0x3000 (headers, .text, .compat, a page each); the file goes on. */
                { "machine 0, entry past the loaded image but inside the file", 0, 3, rec(1, 8, 0x8664, 0x3000),
                  EFI_UNSUPPORTED, REFUSED_LOADED, 0x2000 },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                Firmware fw;
                ImageLoader loader(fw);
                // 0xCC is the x86 breakpoint instruction, so execution that lands beside the jump
                // traps at once. The jump is real code: linux_exec calls into the loaded image at
                // 0x1000 and arrives in compat_target.
                std::vector<uint8_t> text(64, 0xCC);
                fake::write_jump(text.data(), (const void *) &compat_target);
                std::vector<uint8_t> kernel = kernel_image(c.machine, c.major, c.compat, text);
                // The appended bytes make the file reach past 0x3000, where the loaded image ends.
                // An entry of 0x3000 therefore passes a check against the file size and is ruled
                // out only by the size of the loaded image.
                kernel.resize(kernel.size() + c.trailing, 0xCC);
                std::vector<uint8_t> bytes(10, 1);
                iovec k = { kernel.data(), kernel.size() }, initrd = { bytes.data(), bytes.size() };
                loader.on_start = [&](LoadedImage &) { return c.start_status; };
                // Calls left over from the previous case would otherwise disturb the checks below.
                compat_calls.clear();

                // Written by the worker thread and read only after within_deadline has waited for
                // that thread.
                EFI_STATUS err = EFI_SUCCESS;
                /* A walk that never ends must fail the case, not hang the suite. */
                within_deadline(std::chrono::seconds(10), c.what,
                                [&] { err = linux_exec(fw.image_handle, nullptr, &k, &initrd); });
                switch (c.path) {
                case HANDOVER:
                        // start_status plays no part here, because the handover code refuses the
                        // kernel without any LoadImage call.
                        EXPECT_EQ(err, EFI_UNSUPPORTED);
                        EXPECT_TRUE(std::regex_match(fw.console(), std::regex(handover_refusal))) << fw.console();
                        EXPECT_TRUE(loader.loads.empty());
                        break;
                case LOADER:
                        EXPECT_EQ(err, c.start_status);
                        // An empty list shows that the compat entry was not tried, although some
                        // of these kernels have a usable one.
                        EXPECT_TRUE(compat_calls.empty());
                        EXPECT_EQ(loader.loads.size(), 1u);
                        break;
                case COMPAT_CALL:
                        EXPECT_EQ(err, EFI_ABORTED);
                        ASSERT_EQ(compat_calls.size(), 1u);
                        // The entry gets the handle of the loaded kernel, not that of the parent,
                        // just as StartImage would pass it.
                        EXPECT_EQ(compat_calls[0].image, loader.images[0]->handle);
                        EXPECT_EQ(compat_calls[0].table, &fw.st);
                        EXPECT_TRUE(std::regex_match(fw.console(),
                                                     std::regex(linux_line("Error starting kernel image: Aborted"))))
                                << fw.console();
                        break;
                case REFUSED:
                case REFUSED_LOADED:
                        EXPECT_EQ(err, EFI_LOAD_ERROR);
                        EXPECT_TRUE(std::regex_match(fw.console(), std::regex(linux_line("Bad kernel image: Load error"))))
                                << fw.console();
                        /* Refused before LoadImage, or once the loaded image shows the entry outside it. */
                        EXPECT_EQ(loader.loads.size(), c.path == REFUSED_LOADED ? 1u : 0u);
                        // A kernel whose entry lies outside its image is not even started. Waiting
                        // until StartImage fails would be too late, since the entry is needed
                        // right after that.
                        for (auto &image : loader.images)
                                EXPECT_EQ(image->starts, 0u);
                        EXPECT_TRUE(compat_calls.empty());
                        break;
                }
                expect_nothing_left(fw, loader);
        }
}

TEST(linux_exec, secure_boot_admits_exactly_our_buffer_and_path) {
        static const EFI_GUID global = EFI_GLOBAL_VARIABLE;
        struct Case {
                const char *what;
                // copy_path, like copy_buffer and size_offset below, makes the fake loader show
                // the security check something other than what linux_exec passed to LoadImage.
                bool secure_boot, security, security2, copy_path;
                EFI_STATUS status;
                // How often the firmware's own check is reached: 0 when the temporary hook of
                // linux_exec admits the image itself, 1 when it passes the question on.
                size_t firmware_calls;
                bool copy_buffer = false;
                int64_t size_offset = 0;
        } cases[] = {
                { "our path and buffer", true, true, true, false, EFI_SUCCESS, 0 },
                { "path alone decides without Security2", true, true, false, false, EFI_SUCCESS, 0 },
                { "a copied path goes to the firmware", true, true, true, true, EFI_ACCESS_DENIED, 1 },
                { "Secure Boot off: the firmware decides", false, true, true, false, EFI_ACCESS_DENIED, 1 },
                /* Under our very path, the bytes must be ours too, to the byte. */
                { "another buffer goes to the firmware", true, true, true, false, EFI_ACCESS_DENIED, 1, true },
                { "our buffer one byte short goes to the firmware", true, true, true, false, EFI_ACCESS_DENIED, 1,
                  false, -1 },
                { "our buffer one byte long goes to the firmware", true, true, true, false, EFI_ACCESS_DENIED, 1,
                  false, 1 },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                Firmware fw;
                ImageLoader loader(fw);
                // Without Security2 only the older protocol is left. Its check receives a path but
                // no buffer, so the path is all that can be compared.
                fake::Security sec(fw, c.security, c.security2);
                // The firmware would refuse the image if asked, so a success can come only from
                // the temporary hook.
                sec.state_status = sec.file_status = EFI_ACCESS_DENIED;
                fw.set_variable(global, u"SecureBoot", { c.secure_boot });
                loader.copy_device_path = c.copy_path;
                loader.copy_buffer = c.copy_buffer;
                loader.buffer_size_offset = c.size_offset;
                std::vector<uint8_t> kernel = kernel_image();
                iovec k = { kernel.data(), kernel.size() }, initrd = {};

                EFI_STATUS err = linux_exec(fw.image_handle, nullptr, &k, &initrd);
                EXPECT_EQ(err, c.status == EFI_SUCCESS ? EFI_SUCCESS : c.status);
                EXPECT_EQ(sec.state_calls.size() + sec.file_calls.size(), c.firmware_calls);
                if (c.copy_path) {
                        ASSERT_EQ(sec.file_calls.size(), 1u);
                        /* Same bytes, another pointer: refused by us, passed on unchanged. */
                        EXPECT_NE(sec.file_calls[0].device_path, loader.loads[0].device_path);
                        EXPECT_EQ(sec.file_calls[0].path_bytes, kernel_media_path());
                        EXPECT_EQ(sec.file_calls[0].buffer, kernel.data());
                        EXPECT_EQ(sec.file_calls[0].self, &sec.security2);
                }
                if (c.copy_buffer || c.size_offset) {
                        ASSERT_EQ(sec.file_calls.size(), 1u);
                        EXPECT_EQ(sec.file_calls[0].device_path, loader.loads[0].device_path);
                        // The copy case keeps the size and the size cases keep the pointer, so
                        // either difference alone is enough to lose the admission.
                        EXPECT_EQ(sec.file_calls[0].buffer == kernel.data(), !c.copy_buffer);
                        EXPECT_EQ(sec.file_calls[0].size, kernel.size() + c.size_offset);
                }
                /* The firmware's hooks are back. */
                EXPECT_EQ(sec.security.FileAuthenticationState, sec.firmware_hook);
                // This must hold after a refusal as well. A hook left behind would keep deciding
                // about images loaded later.
                EXPECT_EQ(sec.security2.FileAuthentication, sec.firmware_hook2);
                EXPECT_EQ(loader.live_images(), 0u);
                EXPECT_EQ(fw.live_pool(), 0u);
        }
}

TEST(linux_exec, broken_preconditions_halt) {
        std::vector<uint8_t> kernel = kernel_image();
        struct Case {
                // The value 1 is no real handle. It only has to be non-null, because the
                // assertions on the buffers fire before the handle is used.
                EFI_HANDLE parent;
                // A kernel needs both a base and a length. An initrd may be entirely empty, but a
                // null base with length 5 is invalid.
                iovec kernel, initrd;
                const char *expression;
        } cases[] = {
                { nullptr, { kernel.data(), kernel.size() }, {}, "parent" },
                { (EFI_HANDLE) 1, { kernel.data(), 0 }, {}, "iovec_is_set(kernel)" },
                { (EFI_HANDLE) 1, { kernel.data(), kernel.size() }, { nullptr, 5 }, "iovec_is_valid(initrd)" },
        };
        for (auto &c : cases) {
                Firmware fw;
                // False means that the call halted. The console text kept from that moment must
                // quote the failed expression, so a changed assertion in linux_exec has to be
                // followed here.
                EXPECT_FALSE(fw.guard([&] { linux_exec(c.parent, nullptr, &c.kernel, &c.initrd); }));
                EXPECT_NE(fw.halted->console.find(std::string("Assertion '") + c.expression +
                                                  "' failed at src/boot/linux:"),
                          std::string::npos)
                        << fw.halted->console;
        }
}
