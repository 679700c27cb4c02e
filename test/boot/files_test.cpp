/*
 * Exercises the volume, directory and file helpers of boot/util.h against an in-memory file
 * system. Tests build a Volume, open its root, inject failures by kind of firmware call, and then
 * check the status together with out-parameters, open handles and live pool blocks. The recurring
 * rule is ownership: a helper that fails hands out nothing and closes what it opened, except
 * readdir, whose block stays with the caller on error. Firmware has to be constructed before
 * Files, which is built on it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "boot/util.h"
#include "firmware/fake.h"
#include "firmware/files.h"

using fake::Call;
using fake::Files;
using fake::Firmware;
using fake::Volume;

// A non-null value that is not meant to be dereferenced. Out-parameters start with it, so a helper
// that writes to them on failure, even just a null pointer, is caught.
static EFI_FILE_PROTOCOL *const sentinel = (EFI_FILE_PROTOCOL *) (uintptr_t) 0x5e5e;

// The caller owns the returned root and closes it. Until then it counts as one in
// files.open_handles(), which is why later tests expect 1 rather than 0 after a failure.
static EFI_FILE_PROTOCOL *root_of(Volume &v) {
        EFI_FILE_PROTOCOL *root = nullptr;
        EXPECT_EQ(open_volume(v.handle, &root), EFI_SUCCESS);
        return root;
}

// Starts 1, 8, 15 and repeats only after 256 bytes because 7 is odd, so contents shifted by a few
// bytes do not compare equal.
static std::vector<uint8_t> pattern(size_t n) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; i++)
                v[i] = (uint8_t) (i * 7 + 1);
        return v;
}

TEST(files, open_volume_opens_the_root_or_reports_why_not) {
        Firmware fw;
        Files files(fw);
        Volume &v = files.add_volume();

        EFI_FILE_PROTOCOL *root = sentinel;
        // A fresh handle carries no file system protocol, which open_volume reports as
        // unsupported.
        EXPECT_EQ(open_volume(fw.new_handle(), &root), EFI_UNSUPPORTED);
        EXPECT_EQ(root, sentinel);

        // The injected failure is spent on one call, so the same handle opens normally afterwards.
        fw.fail_next(Call::OpenVolume, EFI_MEDIA_CHANGED);
        EXPECT_EQ(open_volume(v.handle, &root), EFI_MEDIA_CHANGED);
        EXPECT_EQ(root, sentinel);

        EXPECT_EQ(open_volume(v.handle, &root), EFI_SUCCESS);
        ASSERT_NE(root, sentinel);
        EXPECT_EQ(files.open_handles(), 1u);
        root->Close(root);
        EXPECT_EQ(files.open_handles(), 0u);
        EXPECT_EQ(fw.live_pool(), 0u);
}

TEST(files, directory_scan_grows_the_entry_block_once_and_frees_it_at_the_end) {
        Firmware fw;
        Files files(fw);
        Volume &v = files.add_volume();
        // With its NUL this name takes 602 bytes, more than the 512 that the first block of 592
        // has behind the 80-byte fixed part of EFI_FILE_INFO.
        std::u16string long_name(300, u'n');
        files.add_file(v, u"\\loader\\addons\\a.addon.efi", { 1 });
        files.add_file(v, u"\\loader\\addons\\" + long_name, { 2 });
        files.add_file(v, u"\\loader\\addons\\c.addon.efi", { 3 });
        files.add_directory(v, u"\\loader\\addons\\sub");

        EFI_FILE_PROTOCOL *root = root_of(v), *dir = sentinel;
        ASSERT_EQ(open_directory(root, u"\\loader\\addons", &dir), EFI_SUCCESS);

        // A null entry and a zero capacity make the first readdir allocate. Passing the same pair
        // back lets later calls reuse or enlarge the block.
        EFI_FILE_INFO *entry = nullptr;
        size_t capacity = 0;
        std::vector<std::u16string> names;
        std::vector<size_t> capacities;
        for (;;) {
                ASSERT_EQ(readdir(dir, &entry, &capacity), EFI_SUCCESS);
                // The end of the directory is success with a null entry, not an error status.
                if (!entry)
                        break;
                names.push_back(entry->FileName);
                capacities.push_back(capacity);
                // The reported capacity has to be the real size of the block, because the next
                // readdir relies on it when it reuses the block.
                ASSERT_EQ(fw.pool.at((uintptr_t) entry).size, capacity);
        }
        size_t long_size = 80 + 301 * 2;
        EXPECT_EQ(names, (std::vector<std::u16string>{ u"a.addon.efi", long_name, u"c.addon.efi", u"sub" }));
        // The first entry gets 80 + 256 * 2 = 592 bytes, the long name 80 + 301 * 2 = 682. The
        // block does not shrink again for the short names that follow.
        EXPECT_EQ(capacities, (std::vector<size_t>{ 592, long_size, long_size, long_size }));
        // Reaching the end released the block and reset the pair, so the same two variables could
        // start another scan.
        EXPECT_EQ(capacity, 0u);
        /* Four entries, one retry for the long name, one read that finds the end. */
        EXPECT_EQ(fw.calls(Call::FileRead), 6u);

        dir->Close(dir);
        root->Close(root);
        EXPECT_EQ(files.open_handles(), 0u);
        EXPECT_EQ(fw.live_pool(), 0u);
        EXPECT_TRUE(fw.errors.empty());
}

TEST(files, empty_directory_ends_at_the_first_read) {
        Firmware fw;
        Files files(fw);
        Volume &v = files.add_volume();
        files.add_directory(v, u"\\empty");
        EFI_FILE_PROTOCOL *root = root_of(v), *dir = nullptr;
        ASSERT_EQ(open_directory(root, u"\\empty", &dir), EFI_SUCCESS);

        EFI_FILE_INFO *entry = nullptr;
        size_t capacity = 0;
        // Opening the root and the directory may allocate too, so only the difference counts.
        unsigned allocations_before = fw.calls(Call::AllocatePool);
        EXPECT_EQ(readdir(dir, &entry, &capacity), EFI_SUCCESS);
        EXPECT_EQ(entry, nullptr);
        EXPECT_EQ(capacity, 0u);
        // The initial block is allocated before the read can tell that there is no entry, and it
        // is released within the same call. The caller has nothing to free.
        EXPECT_EQ(fw.calls(Call::AllocatePool) - allocations_before, 1u);
        EXPECT_EQ(fw.calls(Call::FileRead), 1u);
        EXPECT_EQ(fw.live_pool(), 0u);
        dir->Close(dir);
        root->Close(root);
}

TEST(files, readdir_errors_leave_the_block_to_the_caller) {
        struct {
                const char *name;
                std::function<void(Firmware &)> inject;
                EFI_STATUS expected;
                // Size of the block left over: 592 when the very first read fails, 682 when the
                // block had already been enlarged for the 300-character name.
                size_t capacity;
        } cases[] = {
                { "read error", [](Firmware &fw) { fw.fail_next(Call::FileRead, EFI_DEVICE_ERROR); }, EFI_DEVICE_ERROR, 592 },
                { "second too small",
                  [](Firmware &fw) { fw.fail_next(Call::FileRead, EFI_BUFFER_TOO_SMALL, 1); },
                  EFI_BUFFER_TOO_SMALL, 80 + 301 * 2 },
        };
        for (auto &c : cases) {
                Firmware fw;
                Files files(fw);
                Volume &v = files.add_volume();
                // The first real read is too small for this name. The second case lets that one
                // pass and fails the enlarged read with the same status, which must be returned
                // instead of starting another round.
                files.add_file(v, u"\\d\\" + std::u16string(300, u'x'), {});
                EFI_FILE_PROTOCOL *root = root_of(v), *dir = nullptr;
                ASSERT_EQ(open_directory(root, u"d", &dir), EFI_SUCCESS);

                EFI_FILE_INFO *entry = nullptr;
                size_t capacity = 0;
                c.inject(fw);
                EXPECT_EQ(readdir(dir, &entry, &capacity), c.expected) << c.name;
                ASSERT_NE(entry, nullptr) << c.name;
                EXPECT_EQ(capacity, c.capacity) << c.name;
                EXPECT_EQ(fw.pool.at((uintptr_t) entry).size, c.capacity) << c.name;
                // Frees the block as a caller of readdir must after an error; otherwise the live
                // pool check below would count it.
                BS->FreePool(entry);
                dir->Close(dir);
                root->Close(root);
                EXPECT_EQ(fw.live_pool(), 0u) << c.name;
        }
}

TEST(files, open_directory_refuses_what_is_not_a_directory_and_closes_it) {
        struct {
                const char *name;
                const char16_t *path;
                std::function<void(Firmware &, Files &)> inject;
                EFI_STATUS expected;
        } cases[] = {
                { "absent", u"\\loader\\nothing", nullptr, EFI_NOT_FOUND },
                { "a file", u"\\loader\\file", nullptr, EFI_LOAD_ERROR },
                { "open fails and leaves a handle",
                  u"\\loader",
                  [](Firmware &fw, Files &files) {
                          // The fake now fills in a handle although Open fails. open_directory has
                          // to close it, or the handle count below would be 2.
                          files.leave_handle_on_failed_open = true;
                          fw.fail_next(Call::FileOpen, EFI_DEVICE_ERROR);
                  },
                  EFI_DEVICE_ERROR },
                { "info fails", u"\\loader", [](Firmware &fw, Files &) { fw.fail_next(Call::FileGetInfo, EFI_VOLUME_CORRUPTED); },
                  EFI_VOLUME_CORRUPTED },
        };
        for (auto &c : cases) {
                Firmware fw;
                Files files(fw);
                Volume &v = files.add_volume();
                files.add_file(v, u"\\loader\\file", { 1, 2, 3 });
                EFI_FILE_PROTOCOL *root = root_of(v), *dir = sentinel;
                // An empty std::function throws when called, so cases without an injection skip
                // it. The failure is armed after root_of so that it meets open_directory.
                if (c.inject)
                        c.inject(fw, files);
                EXPECT_EQ(open_directory(root, c.path, &dir), c.expected) << c.name;
                EXPECT_EQ(dir, sentinel) << c.name;
                EXPECT_EQ(files.open_handles(), 1u) << c.name; /* the root only */
                EXPECT_EQ(fw.live_pool(), 0u) << c.name;
                root->Close(root);
                EXPECT_TRUE(fw.errors.empty()) << c.name;
        }
}

TEST(files, get_file_info_retries_once_with_the_size_the_firmware_asks_for) {
        Firmware fw;
        Files files(fw);
        Volume &v = files.add_volume();
        // 400 characters and the NUL need 802 bytes behind the fixed 80, 882 in all. The first
        // GetInfo call therefore reports too small, and the second gets a block of exactly that
        // size.
        std::u16string long_name(400, u'q');
        files.add_file(v, long_name, pattern(9));
        EFI_FILE_PROTOCOL *root = root_of(v), *f = nullptr;
        ASSERT_EQ(root->Open(root, &f, long_name.c_str(), EFI_FILE_MODE_READ, 0), EFI_SUCCESS);

        EFI_FILE_INFO *info = nullptr;
        ASSERT_EQ(get_file_info(f, &info), EFI_SUCCESS);
        EXPECT_EQ(info->FileSize, 9u);
        EXPECT_EQ(std::u16string(info->FileName), long_name);
        EXPECT_EQ(fw.pool.at((uintptr_t) info).size, 80u + 401 * 2);
        EXPECT_EQ(fw.calls(Call::FileGetInfo), 2u);
        BS->FreePool(info);

        info = (EFI_FILE_INFO *) sentinel;
        // The 1 lets the first GetInfo fail for real and makes the retry fail as well. No third
        // attempt follows, the block is freed and info keeps its old value.
        fw.fail_next(Call::FileGetInfo, EFI_BUFFER_TOO_SMALL, 1);
        EXPECT_EQ(get_file_info(f, &info), EFI_BUFFER_TOO_SMALL);
        EXPECT_EQ(info, (EFI_FILE_INFO *) sentinel);
        EXPECT_EQ(fw.live_pool(), 0u);
        f->Close(f);
        root->Close(root);
}

TEST(files, file_read_returns_the_contents_with_zero_padding_in_bounded_reads) {
        constexpr size_t MiB = 1024 * 1024;
        struct {
                const char *name;
                size_t size;
                // When set, the file delivers only this many bytes although its info reports the
                // full size. In the last case the first Read yields 1000 of 4096 bytes, the next
                // asks for the other 3096 and gets none, and that ends the loop with a count of
                // 1000.
                std::optional<uint64_t> readable;
                std::vector<uint64_t> reads; /* the sizes each Read asked for */
                // The block is the reported size rounded up to even, plus two zero bytes: 5
                // becomes 6 + 2 = 8, 6 becomes 8 and 0 becomes 2. Data taken as UTF-16 text thus
                // ends in a full NUL even when its size is odd.
                size_t count, block;
        } cases[] = {
                { "empty", 0, {}, {}, 0, 2 },
                { "odd", 5, {}, { 5 }, 5, 8 },
                { "even", 6, {}, { 6 }, 6, 8 },
                { "three chunks", 3 * MiB, {}, { MiB, MiB, MiB }, 3 * MiB, 3 * MiB + 2 },
                { "one byte more", 3 * MiB + 1, {}, { MiB, MiB, MiB, 1 }, 3 * MiB + 1, 3 * MiB + 4 },
                { "ends early", 4096, 1000, { 4096, 3096 }, 1000, 4098 },
        };
        for (auto &c : cases) {
                Firmware fw;
                Files files(fw);
                Volume &v = files.add_volume();
                auto contents = pattern(c.size);
                files.add_file(v, u"\\dir\\file.bin", contents).readable = c.readable;
                EFI_FILE_PROTOCOL *root = root_of(v), *dir = nullptr;
                ASSERT_EQ(open_directory(root, u"dir", &dir), EFI_SUCCESS);

                char *buf = nullptr;
                // A nonzero start value, so that the empty file shows whether the count is really
                // written.
                size_t count = 12345;
                ASSERT_EQ(file_read(dir, u"file.bin", &buf, &count), EFI_SUCCESS) << c.name;
                // Compared before the second file_read below, which issues reads of its own.
                EXPECT_EQ(files.read_sizes, c.reads) << c.name;
                EXPECT_EQ(count, c.count) << c.name;
                EXPECT_EQ(fw.pool.at((uintptr_t) buf).size, c.block) << c.name;
                // memcmp must not get a null pointer even for zero bytes, and data() of an empty
                // vector may return one.
                EXPECT_TRUE(count == 0 || std::memcmp(buf, contents.data(), count) == 0) << c.name;
                // Checks the zeros behind the bytes actually read: two for an even size, three for
                // an odd one. In the case that ends early these are bytes 1000 and 1001, far
                // inside the block.
                for (size_t i = count; i < count + 2 + c.size % 2; i++)
                        EXPECT_EQ(buf[i], 0) << c.name << " at " << i;
                BS->FreePool(buf);

                /* The count is optional. */
                buf = nullptr;
                ASSERT_EQ(file_read(dir, u"file.bin", &buf, nullptr), EFI_SUCCESS) << c.name;
                EXPECT_NE(buf, nullptr);
                BS->FreePool(buf);

                // These are the directory and the root; file_read has closed the file itself.
                EXPECT_EQ(files.open_handles(), 2u) << c.name;
                dir->Close(dir);
                root->Close(root);
                EXPECT_EQ(fw.live_pool(), 0u) << c.name;
        }
}

// Kept at file scope because the replacement below is called through a plain function pointer and
// cannot capture anything.
static uint64_t requested_pool;
static decltype(EFI_BOOT_SERVICES::AllocatePool) real_allocate_pool;
// Passes requests below 1 GiB to the saved function and refuses the rest after noting their size,
// so the test learns how much was asked for without needing the memory. real_allocate_pool must be
// set before this is installed.
static EFI_STATUS EFIAPI refuse_big_pool(EFI_MEMORY_TYPE type, UINTN size, void **ret) {
        if (size < (UINTN(1) << 30))
                return real_allocate_pool(type, size, ret);
        requested_pool = size;
        return EFI_OUT_OF_RESOURCES;
}

TEST(files, file_read_accepts_up_to_16_gib) {
        constexpr uint64_t limit = UINT64_C(17179869184);
        Firmware fw;
        Files files(fw);
        Volume &v = files.add_volume();
        // Both files are empty. Only the size in their info is inflated, to one byte over 16 GiB
        // here and to exactly 16 GiB below.
        files.add_file(v, u"big", {}).reported_size = limit + 1;
        files.add_file(v, u"limit", {}).reported_size = limit;
        EFI_FILE_PROTOCOL *root = root_of(v);

        char *buf = (char *) sentinel;
        size_t count = 99;
        EXPECT_EQ(file_read(root, u"big", &buf, &count), EFI_BAD_BUFFER_SIZE);
        EXPECT_EQ(buf, (char *) sentinel);
        EXPECT_EQ(count, 99u);
        // The size is judged before the first Read is issued.
        EXPECT_TRUE(files.read_sizes.empty());
        EXPECT_EQ(files.open_handles(), 1u);
        EXPECT_EQ(fw.live_pool(), 0u);

        /* The limit itself passes the check and goes on to allocate its buffer, which this
         * machine does not have to give: the file is refused, the boot goes on. */
        real_allocate_pool = fw.bs.AllocatePool;
        fw.bs.AllocatePool = refuse_big_pool;
        // guard returns false when the code halts, so true shows that the failed allocation came
        // back as a status.
        bool returned = fw.guard([&] { EXPECT_EQ(file_read(root, u"limit", &buf, &count), EFI_OUT_OF_RESOURCES); });
        EXPECT_TRUE(returned);
        // The limit is even, so the request is the file size plus just the two terminating zero
        // bytes.
        EXPECT_EQ(requested_pool, limit + 2);
        EXPECT_EQ(buf, (char *) sentinel);
        EXPECT_EQ(count, 99u);
        EXPECT_TRUE(files.read_sizes.empty());
        EXPECT_EQ(files.open_handles(), 1u);
        EXPECT_EQ(fw.live_pool(), 0u);
}

TEST(files, file_read_failures_close_the_file_and_hand_out_nothing) {
        struct {
                const char *name;
                const char16_t *path;
                std::function<void(Firmware &, Files &)> inject;
                EFI_STATUS expected;
        } cases[] = {
                { "absent", u"nothing", nullptr, EFI_NOT_FOUND },
                { "open fails and leaves a handle", u"f",
                  [](Firmware &fw, Files &files) {
                          files.leave_handle_on_failed_open = true;
                          fw.fail_next(Call::FileOpen, EFI_ACCESS_DENIED);
                  },
                  EFI_ACCESS_DENIED },
                { "info fails", u"f", [](Firmware &fw, Files &) { fw.fail_next(Call::FileGetInfo, EFI_DEVICE_ERROR); },
                  EFI_DEVICE_ERROR },
                { "second chunk fails", u"f", [](Firmware &fw, Files &) { fw.fail_next(Call::FileRead, EFI_DEVICE_ERROR, 1); },
                  EFI_DEVICE_ERROR },
        };
        for (auto &c : cases) {
                Firmware fw;
                Files files(fw);
                Volume &v = files.add_volume();
                // Ten bytes over 1 MiB make a second chunk, which the last case needs: its
                // injection lets one Read pass and fails the next, when a partly filled buffer
                // already exists and has to be freed.
                files.add_file(v, u"f", pattern(1024 * 1024 + 10));
                EFI_FILE_PROTOCOL *root = root_of(v);
                if (c.inject)
                        c.inject(fw, files);
                char *buf = (char *) sentinel;
                size_t count = 99;
                EXPECT_EQ(file_read(root, c.path, &buf, &count), c.expected) << c.name;
                EXPECT_EQ(buf, (char *) sentinel) << c.name;
                EXPECT_EQ(count, 99u) << c.name;
                EXPECT_EQ(files.open_handles(), 1u) << c.name;
                EXPECT_EQ(fw.live_pool(), 0u) << c.name;
                root->Close(root);
                EXPECT_TRUE(fw.errors.empty()) << c.name;
        }
}

/* A directory whose one file hands back more than each Read asked for. */
static EFI_FILE_PROTOCOL overlong_file;
// Hands out the one static file whatever name and mode are asked for.
static EFI_STATUS EFIAPI overlong_open(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **ret, const CHAR16 *, UINT64, UINT64) {
        *ret = &overlong_file;
        return EFI_SUCCESS;
}
static uint64_t overlong_size;
// Answers with 82 bytes, the fixed 80 and the NUL of an empty name. FileSize comes from
// overlong_size, which is set just before file_read is called.
static EFI_STATUS EFIAPI overlong_info(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN *size, void *buf) {
        std::memset(buf, 0, 82);
        ((EFI_FILE_INFO *) buf)->FileSize = overlong_size;
        *size = 82;
        return EFI_SUCCESS;
}
// Reset before each use. If later answers were too long as well, the last chunk could trip the
// assertion even when the faulty first one had been let through.
static unsigned overlong_reads;
static EFI_STATUS EFIAPI overlong_read(EFI_FILE_PROTOCOL *, UINTN *size, void *) {
        /* Only the first answer is too long; honest ones follow. */
        if (overlong_reads++ == 0)
                *size += 1;
        return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI overlong_close(EFI_FILE_PROTOCOL *) {
        return EFI_SUCCESS;
}

TEST(files, broken_preconditions_halt_with_the_argument_named) {
        Firmware fw;
        Files files(fw);
        Volume &v = files.add_volume();
        files.add_file(v, u"f", pattern(10));
        EFI_FILE_PROTOCOL *root = root_of(v), *out = nullptr;
        EFI_FILE_INFO *info = nullptr;
        size_t size = 0;
        char *buf = nullptr;

        struct {
                // The text stops before the line number, so code in util can move, but it quotes
                // the parameter names and has to follow when one is renamed.
                const char *expected;
                std::function<void()> call;
        } cases[] = {
                { "'ret_file' failed at src/boot/util:", [&] { (void) open_volume(v.handle, nullptr); } },
                { "'root' failed at src/boot/util:", [&] { (void) open_directory(nullptr, u"x", &out); } },
                { "'handle' failed at src/boot/util:", [&] { (void) readdir(nullptr, &info, &size); } },
                { "'buffer' failed at src/boot/util:", [&] { (void) readdir(root, nullptr, &size); } },
                { "'buffer_size' failed at src/boot/util:", [&] { (void) readdir(root, &info, nullptr); } },
                { "'handle' failed at src/boot/util:", [&] { (void) get_file_info(nullptr, &info); } },
                { "'ret' failed at src/boot/util:", [&] { (void) get_file_info(root, nullptr); } },
                { "'dir' failed at src/boot/util:", [&] { (void) file_read(nullptr, u"f", &buf, nullptr); } },
                { "'name' failed at src/boot/util:", [&] { (void) file_read(root, nullptr, &buf, nullptr); } },
                { "'ret' failed at src/boot/util:", [&] { (void) file_read(root, u"f", nullptr, nullptr); } },
        };
        std::vector<std::pair<const char *, std::function<void()>>> more;
        /* A Read that claims one byte more than it was offered, on the last chunk and on a first
         * chunk that still lies inside the file. */
        for (uint64_t file_size : { UINT64_C(10), UINT64_C(3) * 1024 * 1024 })
                more.push_back({ "'chunk <= remaining' failed at src/boot/util:", [&buf, file_size] {
                                        // file_size is captured by value because the loop variable
                                        // is gone when this runs. For 10 bytes the Read claims 11.
                                        // For 3 MiB it claims 1 MiB + 1 for a chunk of 1 MiB,
                                        // which a comparison with the file size alone would not
                                        // notice.
                                        EFI_FILE_PROTOCOL dir = {};
                                        dir.Open = overlong_open;
                                        overlong_size = file_size;
                                        overlong_reads = 0;
                                        overlong_file.GetInfo = overlong_info;
                                        overlong_file.Read = overlong_read;
                                        overlong_file.Close = overlong_close;
                                        (void) file_read(&dir, u"f", &buf, nullptr);
                                } });
        for (auto &c : cases)
                more.push_back({ c.expected, c.call });
        for (auto &[expected, call] : more) {
                // A halt recorded by the previous call could otherwise satisfy the checks below.
                // The assertion flag is global, so it is cleared as well to let each call start
                // like the first.
                fw.halted.reset();
                assert_in_progress = false;
                // False means that the call halted and did not return.
                EXPECT_FALSE(fw.guard(call)) << expected;
                ASSERT_TRUE(fw.halted) << expected;
                EXPECT_NE(fw.halted->console.find(expected), std::string::npos) << fw.halted->console;
        }
}
