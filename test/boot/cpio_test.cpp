/*
 * Checks the cpio writer at two levels: the functions that append single members to a growing
 * buffer, and pack_cpio, which collects files from a directory on a fake volume, packs them and
 * measures the result. Expected archives are built independently with hdr, member and trailer and
 * compared byte for byte, or walked member by member. The low-level calls share an inode counter,
 * a buffer and a size that pass from one call to the next, with the trailer last. SidecarWorld
 * supplies the firmware, volume and loaded image for pack_cpio, and its expect_clean ends a test
 * by freeing the archive and looking for leaks.
 */
#include <gtest/gtest.h>

#include <regex>

#include "boot/cpio.h"
#include "boot/efi/protocol/device-path.h"
#include "firmware/fake.h"
#include "firmware/files.h"
#include "firmware/tpm.h"

using fake::Call;
using fake::Firmware;

// Builds a "newc" header: the six-character magic and 13 fields of eight hex digits, 6 + 13 * 8 =
// 110 characters, plus the NUL from snprintf. The link count is fixed at 1, and namesize must
// include the name's terminating NUL. The fields read back below start at 6 (inode), 54 (filesize)
// and 94 (namesize).
static std::string hdr(uint32_t ino, uint32_t mode, uint32_t filesize, uint32_t namesize) {
        char b[111];
        snprintf(b, sizeof(b), "070701%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x", ino, mode, 0, 0, 1, 0,
                 filesize, 0, 0, 0, 0, namesize, 0);
        return b;
}

// The text is 110 + 10 = 120 characters. The four NULs are the name's terminator, counted in the
// size 0xB, and three bytes of padding up to 124. They are added separately because a string built
// from a literal without a length ends at the first NUL.
static const std::string trailer = std::string("07070100000000000000000000000000000000000000010000000000000000"
                                               "000000000000000000000000000000000000000B00000000TRAILER!!!") +
                                   std::string(4, '\0');

static std::string as_string(const iovec &v) {
        return { (const char *) v.iov_base, v.iov_len };
}

TEST(cpio, os_release_archive_byte_for_byte) {
        Firmware fw;
        std::string osrel;
        // Whole lines are appended past the target, then cut to 353 bytes so that the final
        // newline makes exactly 354 (0x162). That is 2 more than a multiple of 4, so the contents
        // need two bytes of padding.
        while (osrel.size() < 354)
                osrel += "ID=appliance\n";
        osrel.resize(353);
        osrel += '\n';

        iovec out{};
        EXPECT_EQ(pack_cpio_literal(osrel.data(), osrel.size(), ".extra", u"os-release", 0555, 0444, &out), EFI_SUCCESS);

        // Modes combine type and permissions: 0x4000 | 0555 = 0x416d for the directory, 0x8000 |
        // 0444 = 0x8124 for the file. The sizes add up to 120 + 128 + 356 + 124 = 728. Literals
        // with embedded NULs need an explicit length, or they would be cut short.
        std::string want = hdr(1, 0x416d, 0, 7) + std::string(".extra\0\0\0\0", 10) + hdr(2, 0x8124, 0x162, 0x12) +
                           std::string(".extra/os-release\0", 18) + osrel + std::string(2, '\0') + trailer;
        ASSERT_EQ(want.size(), 728u);
        EXPECT_EQ(as_string(out), want);
        EXPECT_EQ(trailer.size(), 124u);

        /* The caller owns exactly the archive and nothing else is left. */
        EXPECT_EQ(fw.live_pool(), 1u);
        // The allocation must be as large as the archive, with no slack left over from growing it.
        EXPECT_EQ(fw.pool.at((uintptr_t) out.iov_base).size, 728u);
        BS->FreePool(out.iov_base);
}

/* Walks an archive as the kernel does and checks the layout of every member. */
static void check_layout(const std::string &a, size_t n_members) {
        size_t off = 0, seen = 0;
        for (;;) {
                SCOPED_TRACE("member at " + std::to_string(off));
                // A failed ASSERT leaves only check_layout, not the calling test, so the caller
                // still goes on to free its buffer.
                ASSERT_EQ(off % 4, 0u);
                // The whole header has to fit before its fields are read.
                ASSERT_LE(off + 110, a.size());
                ASSERT_EQ(a.substr(off, 6), "070701");
                uint32_t ino = std::stoul(a.substr(off + 6, 8), nullptr, 16);
                uint32_t filesize = std::stoul(a.substr(off + 54, 8), nullptr, 16);
                uint32_t namesize = std::stoul(a.substr(off + 94, 8), nullptr, 16);
                std::string name = a.substr(off + 110, namesize);
                ASSERT_EQ(name.back(), '\0');
                // Rounds up to the next multiple of 4, counted from the start of the archive. With
                // off 0 and namesize 7, 117 becomes 120, and the three bytes between must be zero.
                size_t data = (off + 110 + namesize + 3) & ~(size_t) 3;
                for (size_t i = off + 110 + namesize; i < data; i++)
                        ASSERT_EQ(a[i], '\0');
                size_t next = (data + filesize + 3) & ~(size_t) 3;
                for (size_t i = data + filesize; i < next; i++)
                        ASSERT_EQ(a[i], '\0');
                off = next;
                // Tested before the inode check, because the trailer carries inode 0 and does not
                // count as a member.
                if (name == std::string("TRAILER!!!\0", 11))
                        break;
                // Inodes must run 1, 2, 3 and so on without gaps, so callers have to start their
                // counter at 1.
                EXPECT_EQ(ino, ++seen);
        }
        // Nothing may follow the trailer's padding.
        EXPECT_EQ(off, a.size());
        EXPECT_EQ(seen, n_members);
}

TEST(cpio, every_member_starts_on_four_bytes_and_pads_with_zeros) {
        Firmware fw;
        // Name lengths 1 to 5 together with content lengths 0 to 7 reach every remainder modulo 4,
        // so both paddings are tried with 0, 1, 2 and 3 bytes.
        const char16_t *names[] = { u"a", u"ab", u"abc", u"abcd", u"abcde" };
        const char *dirs[] = { "", "d", "dir", "d/e/f" };
        for (const char *dir : dirs) {
                uint32_t inode = 1;
                void *buf = nullptr;
                size_t size = 0;
                size_t n = 0;
                // An empty directory name gets no member of its own, so that round has 8 * 5 = 40
                // members and the others 41.
                if (*dir) {
                        ASSERT_EQ(pack_cpio_dir(dir, 0555, &inode, &buf, &size), EFI_SUCCESS);
                        n++;
                }
                for (size_t len = 0; len < 8; len++)
                        for (auto *name : names) {
                                std::string contents(len, 'x');
                                // Empty contents are passed as a null pointer, which must be
                                // accepted when the length is 0.
                                ASSERT_EQ(pack_cpio_one(name, len ? contents.data() : nullptr, len, dir, 0444, &inode,
                                                        &buf, &size),
                                          EFI_SUCCESS);
                                n++;
                        }
                pack_cpio_trailer(&buf, &size);
                check_layout(std::string((const char *) buf, size), n);
                BS->FreePool(buf);
        }
        EXPECT_EQ(fw.live_pool(), 0u);
}

TEST(cpio, empty_member_and_empty_target_directory) {
        Firmware fw;
        uint32_t inode = 5;
        void *buf = nullptr;
        size_t size = 0;
        ASSERT_EQ(pack_cpio_one(u"x.cred", nullptr, 0, "", 0400, &inode, &buf, &size), EFI_SUCCESS);
        // The slash is written even for an empty directory, so the name is "/x.cred" and its size
        // 8 with the NUL. 110 + 8 = 118 leaves two bytes of padding, and no data follows.
        EXPECT_EQ(std::string((const char *) buf, size), hdr(5, 0x8100, 0, 8) + std::string("/x.cred\0", 8) + std::string(2, '\0'));
        EXPECT_EQ(inode, 6u);
        BS->FreePool(buf);
}

// A refused member must leave buffer, size and inode counter as they were, so that the caller can
// still use or free the archive built so far.
TEST(cpio, refusals_leave_the_archive_unchanged) {
        struct {
                const char *name;
                bool dir;
                uint32_t inode;
                // 0x100000000 is one more than the eight hex digits of the filesize field can
                // hold. The row that also has no inode left expects EFI_LOAD_ERROR, which fixes
                // the order of the two checks.
                size_t contents_size;
                EFI_STATUS status;
        } cases[] = {
                { "no inode left", false, 0xFFFFFFFF, 5, EFI_OUT_OF_RESOURCES },
                { "contents too large, checked first", false, 0xFFFFFFFF, 0x100000000, EFI_LOAD_ERROR },
                { "contents too large", false, 3, 0x100000000, EFI_LOAD_ERROR },
                { "directory without inode", true, 0xFFFFFFFF, 0, EFI_OUT_OF_RESOURCES },
        };
        // Far smaller than the size claimed for it, so reading the contents before refusing would
        // run past its end.
        static const char big[8] = {};
        for (auto &c : cases) {
                Firmware fw;
                uint32_t inode = 1;
                void *buf = nullptr;
                size_t size = 0;
                // A first member gives the later comparison real bytes to protect.
                ASSERT_EQ(pack_cpio_dir(".extra", 0555, &inode, &buf, &size), EFI_SUCCESS);
                void *before = buf;
                std::string bytes((const char *) buf, size);
                inode = c.inode;
                // Compared again after the call, to prove that the refusal comes before any new
                // allocation.
                auto allocs = fw.calls(fake::Call::AllocatePool);

                /* The size is refused before any byte of the contents is read. */
                EFI_STATUS s = c.dir ? pack_cpio_dir("d", 0555, &inode, &buf, &size)
                                     : pack_cpio_one(u"f", big, c.contents_size, ".extra", 0444, &inode, &buf, &size);
                EXPECT_EQ(s, c.status) << c.name;
                EXPECT_EQ(buf, before) << c.name;
                EXPECT_EQ(std::string((const char *) buf, size), bytes) << c.name;
                EXPECT_EQ(inode, c.inode) << c.name;
                EXPECT_EQ(fw.calls(fake::Call::AllocatePool), allocs) << c.name;
                BS->FreePool(buf);
        }
}

TEST(cpio, last_inode_number_is_fffffffe) {
        Firmware fw;
        // Using this number moves the counter to 0xFFFFFFFF, which stands for "none left", so the
        // next call is refused instead of wrapping to 0.
        uint32_t inode = 0xFFFFFFFE;
        void *buf = nullptr;
        size_t size = 0;
        ASSERT_EQ(pack_cpio_one(u"a", "x", 1, "d", 0444, &inode, &buf, &size), EFI_SUCCESS);
        EXPECT_EQ(std::string((const char *) buf + 6, 8), "fffffffe");
        size_t before = size;
        EXPECT_EQ(pack_cpio_one(u"b", "x", 1, "d", 0444, &inode, &buf, &size), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(size, before);
        BS->FreePool(buf);
}

// Each slash that ends a non-empty component yields a member for the path up to it, and the full
// path always yields the last one. In "a//b/" the second slash ends an empty component and is
// skipped, giving "a", "a//b" and "a//b/". Names are kept as written, without merging slashes.
// Leading members get mode 0555 (0x416d), the last one the caller's 0500 (0x4140).
TEST(cpio, prefix_makes_a_member_per_leading_component) {
        struct {
                const char *path;
                std::vector<std::pair<std::string, uint32_t>> members;
        } cases[] = {
                { ".extra/credentials", { { ".extra", 0x416d }, { ".extra/credentials", 0x4140 } } },
                { ".extra", { { ".extra", 0x4140 } } },
                { "a//b/", { { "a", 0x416d }, { "a//b", 0x416d }, { "a//b/", 0x4140 } } },
                { "/x", { { "/x", 0x4140 } } },
                { "", { { "", 0x4140 } } },
        };
        for (auto &c : cases) {
                Firmware fw;
                uint32_t inode = 1;
                void *buf = nullptr;
                size_t size = 0;
                ASSERT_EQ(pack_cpio_prefix(c.path, 0500, &inode, &buf, &size), EFI_SUCCESS) << c.path;
                std::string want;
                uint32_t ino = 1;
                for (auto &[name, mode] : c.members) {
                        std::string m = hdr(ino++, mode, 0, name.size() + 1) + name + '\0';
                        m.resize((m.size() + 3) & ~(size_t) 3, '\0');
                        want += m;
                }
                EXPECT_EQ(std::string((const char *) buf, size), want) << c.path;
                // After the loop ino is the next free number, for instance 3 after two members.
                EXPECT_EQ(inode, ino) << c.path;
                BS->FreePool(buf);
                EXPECT_EQ(fw.live_pool(), 0u);
        }
}

TEST(cpio, literal_failure_logs_and_leaves_the_slot_empty) {
        Firmware fw;
        static const char big[8] = {};
        iovec out{};
        EXPECT_EQ(pack_cpio_literal(big, 0x100000000, ".extra", u"profile", 0555, 0444, &out), EFI_LOAD_ERROR);
        EXPECT_EQ(out.iov_base, nullptr);
        EXPECT_EQ(out.iov_len, 0u);
        // The line number is matched as a pattern, so edits to the writer's source do not break
        // the test.
        EXPECT_TRUE(std::regex_match(
                fw.console(), std::regex("src/boot/cpio:[0-9]+@pack_cpio_literal: Failed to pack cpio file profile: "
                                         "Load error\r\n")))
                << fw.console();
        EXPECT_EQ(fw.live_pool(), 0u);
}

TEST(cpio, non_ascii_file_name_halts) {
        Firmware fw;
        uint32_t inode = 1;
        void *buf = nullptr;
        size_t size = 0;
        // guard returns false when the code inside halts instead of returning. The last letter is
        // U+00E9, above the 0x7f limit, and that is treated as a broken precondition, not as an
        // error status.
        EXPECT_FALSE(fw.guard([&] { pack_cpio_one(u"caf\u00e9", nullptr, 0, "d", 0444, &inode, &buf, &size); }));
        EXPECT_NE(fw.console().find("Assertion '*f <= 0x7fu' failed at src/boot/cpio:"), std::string::npos);
        EXPECT_NE(fw.console().find("@mangle_filename, halting."), std::string::npos) << fw.console();
}

TEST(cpio, hex_words_are_eight_lower_case_digits) {
        struct {
                uint32_t v;
                const char *want;
        } cases[] = { { 0, "00000000" }, { 0x416d, "0000416d" }, { 0xDEADBEEF, "deadbeef" }, { 0xFFFFFFFF, "ffffffff" } };
        for (auto &c : cases) {
                char b[9] = {};
                // The returned pointer is just past the eight digits, where the next field goes.
                // The ninth byte of b is already zero, so the string comparison needs no
                // terminator from the function.
                EXPECT_EQ(write_cpio_word(b, c.v), b + 8);
                EXPECT_STREQ(b, c.want);
        }
}

/* ---- archives of one directory ---- */

namespace {

/* A whole member as the writer lays it out, padded at both places. */
std::string member(uint32_t ino, uint32_t mode, const std::string &name, const std::string &data = "") {
        std::string m = hdr(ino, mode, data.size(), name.size() + 1) + name + '\0';
        m.resize((m.size() + 3) & ~(size_t) 3, '\0');
        m += data;
        m.resize((m.size() + 3) & ~(size_t) 3, '\0');
        return m;
}

/* The member names of an archive, trailer excluded. */
std::vector<std::string> member_names(const iovec &v) {
        std::string a = as_string(v);
        std::vector<std::string> names;
        for (size_t off = 0; off + 110 <= a.size();) {
                uint32_t filesize = std::stoul(a.substr(off + 54, 8), nullptr, 16);
                uint32_t namesize = std::stoul(a.substr(off + 94, 8), nullptr, 16);
                // namesize counts the NUL, which is dropped here so that names compare equal to
                // plain strings.
                std::string name = a.substr(off + 110, namesize - 1);
                if (name == "TRAILER!!!")
                        break;
                names.push_back(name);
                // Skips the name and its padding, then the data and its padding, to reach the next
                // header.
                off = (((off + 110 + namesize + 3) & ~(size_t) 3) + filesize + 3) & ~(size_t) 3;
        }
        return names;
}

/* The stub loaded from \EFI\Linux\x.efi on a volume of a device with a device path. */
struct SidecarWorld {
        // Must stay the first member: files is constructed on it, and members are built in the
        // order of declaration.
        Firmware fw;
        fake::Files files{ fw };
        std::vector<uint8_t> device_path = fake::dp_join({ fake::dp_node(HARDWARE_DEVICE_PATH, 1, { 0, 3 }) });
        // loaded_image.FilePath points into this vector's storage, so whoever assigns a new path
        // must set that pointer again.
        std::vector<uint8_t> image_path = fake::dp_join({ fake::device_path_file(u"\\EFI\\Linux\\x.efi") });
        EFI_HANDLE device;
        fake::Volume *volume;
        EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
        // Recognisable starting values, here and in measured, let a test tell outputs left alone
        // from outputs that were set to empty or false.
        iovec out{ (void *) 0x5e5e, 77 };
        bool measured = true;

        SidecarWorld() {
                device = files.add_device_path(nullptr, device_path);
                volume = &files.add_volume(device);
                loaded_image.DeviceHandle = device;
                loaded_image.FilePath = (EFI_DEVICE_PATH_PROTOCOL *) image_path.data();
        }
        fake::FileNode &add(const std::u16string &path, const std::string &data) {
                return files.add_file(*volume, path, std::vector<uint8_t>(data.begin(), data.end()));
        }
        // With dir null, the files come from the directory named after the image,
        // \EFI\Linux\x.efi.extra.d. The defaults describe the credentials case, and the
        // measurement goes to PCR 12.
        EFI_STATUS pack(const char16_t *dir = nullptr, const char16_t *match = u".cred", const char16_t *exclude = nullptr,
                        const char *target = ".extra/credentials", uint32_t dir_mode = 0500, uint32_t mode = 0400) {
                return pack_cpio(&loaded_image, dir, match, exclude, target, dir_mode, mode, 12, u"Credentials initrd",
                                 &out, &measured);
        }
        // Call it last: it frees the archive, after which out.iov_base dangles. The starting value
        // 0x5e5e is no allocation and must not be freed.
        void expect_clean() {
                if (out.iov_base && out.iov_base != (void *) 0x5e5e)
                        BS->FreePool(out.iov_base);
                EXPECT_EQ(fw.live_pool(), 0u);
                EXPECT_EQ(files.open_handles(), 0u);
                EXPECT_TRUE(fw.errors.empty());
        }
};

std::string cpio_line(const std::string &message) {
        static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
        // Puts a backslash before each special character, so "a.cred" becomes "a\.cred" and the
        // parentheses in a message match literally. Only the line number remains a pattern.
        return "src/boot/cpio:[0-9]+@pack_cpio: " + std::regex_replace(message, special, R"(\$&)") + "\r\n";
}

} // namespace

TEST(pack_cpio, credentials_archive_byte_for_byte_and_measured) {
        SidecarWorld w;
        fake::Tpm tpm(w.fw);
        w.add(u"\\EFI\\Linux\\x.efi.extra.d\\b.cred", "bee");
        // Added after b.cred but expected before it: the archive follows name order, not the order
        // of the directory. The hidden file, the one with another suffix and the directory called
        // sub.cred are left out.
        w.add(u"\\EFI\\Linux\\x.efi.extra.d\\A.cred", "ay");
        w.add(u"\\EFI\\Linux\\x.efi.extra.d\\.hidden.cred", "h");
        w.add(u"\\EFI\\Linux\\x.efi.extra.d\\notes.txt", "n");
        w.files.add_directory(*w.volume, u"\\EFI\\Linux\\x.efi.extra.d\\sub.cred");

        EXPECT_EQ(w.pack(), EFI_SUCCESS);
        // Inodes run on from the two directory members to the files. The default modes 0500 and
        // 0400 appear as 0x4140 and 0x8100, while the parent ".extra" has 0555.
        std::string want = member(1, 0x416d, ".extra") + member(2, 0x4140, ".extra/credentials") +
                           member(3, 0x8100, ".extra/credentials/A.cred", "ay") +
                           member(4, 0x8100, ".extra/credentials/b.cred", "bee") + trailer;
        EXPECT_EQ(as_string(w.out), want);
        EXPECT_TRUE(w.measured);
        ASSERT_EQ(tpm.extends.size(), 1u);
        EXPECT_EQ(tpm.extends[0].index, 12u);
        EXPECT_EQ(tpm.extends[0].description(), u"Credentials initrd");
        // The measurement covers the very bytes handed to the caller, trailer included.
        EXPECT_EQ(std::string(tpm.extends[0].data.begin(), tpm.extends[0].data.end()), want);
        EXPECT_EQ(w.fw.console(), "");
        w.expect_clean();
}

TEST(pack_cpio, suffixes_and_names_choose_the_files) {
        // 251 + 4 = 255 characters is the longest name accepted; one more and the file is left out
        // without a message.
        std::u16string n255 = std::u16string(251, u'n') + u".raw", n256 = u"m" + n255;
        struct Case {
                const char *name;
                // Suffixes match without regard to case, and a null match takes any suffix.
                // "y.Confext.Raw" also ends in ".raw", so the first row needs exclude to keep it
                // out. Sorting does respect case: "Z.RAW" comes before the names in lower case.
                const char16_t *match, *exclude;
                std::vector<std::string> files;
        } cases[] = {
                { "system extensions", u".raw", u".confext.raw", { "Z.RAW", fake::to_utf8(n255), "x.RAW" } },
                { "configuration extensions", u".confext.raw", nullptr, { "y.Confext.Raw" } },
                { "every file", nullptr, nullptr, { "Z.RAW", fake::to_utf8(n255), "notes", "x.RAW", "y.Confext.Raw" } },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                SidecarWorld w;
                for (auto name : { u"x.RAW", u"y.Confext.Raw", u"Z.RAW", u"caf\u00e9.raw", u"notes", u".x.raw" })
                        w.add(std::u16string(u"\\EFI\\Linux\\x.efi.extra.d\\") + name, "d");
                w.add(u"\\EFI\\Linux\\x.efi.extra.d\\" + n255, "d");
                w.add(u"\\EFI\\Linux\\x.efi.extra.d\\" + n256, "d");
                // Expected in none of the lists, although its name would match two of the rows.
                w.add(u"\\EFI\\Linux\\x.efi.extra.d\\w.raw", "d").entry_fills_block = true;

                EXPECT_EQ(w.pack(nullptr, c.match, c.exclude, ".extra/sysext", 0555, 0444), EFI_SUCCESS);
                std::vector<std::string> want = { ".extra", ".extra/sysext" };
                for (auto &f : c.files)
                        want.push_back(".extra/sysext/" + f);
                EXPECT_EQ(member_names(w.out), want);
                EXPECT_FALSE(w.measured); /* no TPM */
                EXPECT_EQ(w.fw.console(), "");
                w.expect_clean();
        }
}

// Having nothing to pack is a success that does write the outputs: out becomes null and 0 and
// measured false, replacing the starting values, and nothing is extended into the TPM.
TEST(pack_cpio, nothing_to_pack_is_silent_success) {
        struct Case {
                const char *name;
                const char16_t *dir;
                std::function<void(SidecarWorld &)> setup;
        } cases[] = {
                { "no device handle", nullptr, [](SidecarWorld &w) { w.loaded_image.DeviceHandle = nullptr; } },
                { "no file system",
                  nullptr, [](SidecarWorld &w) { w.loaded_image.DeviceHandle = w.files.add_device_path(nullptr, w.device_path); } },
                { "image path not a plain file path", nullptr,
                  [](SidecarWorld &w) {
                          // A hard drive node ahead of the file node means that no directory name
                          // is derived from the path. The matching file added below shows that it
                          // is not picked up.
                          w.image_path = fake::dp_join({ fake::dp_node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, std::vector<uint8_t>(38, 0)),
                                                         fake::device_path_file(u"\\EFI\\Linux\\x.efi") });
                          // Assigning the vector may have moved its storage, so the pointer is
                          // taken again.
                          w.loaded_image.FilePath = (EFI_DEVICE_PATH_PROTOCOL *) w.image_path.data();
                          w.add(u"\\EFI\\Linux\\x.efi.extra.d\\a.cred", "a");
                  } },
                { "no image path", nullptr, [](SidecarWorld &w) { w.loaded_image.FilePath = nullptr; } },
                { "directory not found", u"\\loader\\credentials", [](SidecarWorld &w) { w.add(u"\\loader\\x", "x"); } },
                { "no matching file", u"\\loader\\credentials",
                  [](SidecarWorld &w) { w.add(u"\\loader\\credentials\\a.txt", "a"); } },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                SidecarWorld w;
                fake::Tpm tpm(w.fw);
                c.setup(w);
                EXPECT_EQ(w.pack(c.dir), EFI_SUCCESS);
                EXPECT_EQ(w.out.iov_base, nullptr);
                EXPECT_EQ(w.out.iov_len, 0u);
                EXPECT_FALSE(w.measured);
                EXPECT_TRUE(tpm.extends.empty());
                EXPECT_EQ(w.fw.console(), "");
                w.expect_clean();
        }
}

// On failure the status is returned, one line is logged and the outputs keep their starting
// values, unlike the cases with nothing to pack.
TEST(pack_cpio, failures_are_logged_and_write_nothing) {
        struct Case {
                const char *name;
                std::function<void(SidecarWorld &)> setup;
                EFI_STATUS status;
                std::string message;
        } cases[] = {
                { "volume fails", [](SidecarWorld &w) { w.fw.fail_next(Call::OpenVolume, EFI_DEVICE_ERROR); },
                  EFI_DEVICE_ERROR, "Unable to open root directory: Device error" },
                { "directory is a file", [](SidecarWorld &w) { w.add(u"\\EFI\\Linux\\x.efi.extra.d", "x"); },
                  EFI_LOAD_ERROR, "Failed to open extra directory of loaded image: Load error" },
                { "directory cannot be opened",
                  [](SidecarWorld &w) {
                          w.add(u"\\EFI\\Linux\\x.efi.extra.d\\a.cred", "a");
                          w.fw.fail_next(Call::FileOpen, EFI_ACCESS_DENIED);
                  },
                  EFI_ACCESS_DENIED, "Failed to open extra directory of loaded image: Access denied" },
                { "directory read fails",
                  [](SidecarWorld &w) {
                          w.add(u"\\EFI\\Linux\\x.efi.extra.d\\a.cred", "a");
                          // The last argument lets one read through, so listing the directory
                          // fails partway and not at the start.
                          w.fw.fail_next(Call::FileRead, EFI_DEVICE_ERROR, 1);
                  },
                  EFI_DEVICE_ERROR, "Failed to read extra directory of loaded image: Device error" },
                { "measurement fails",
                  [](SidecarWorld &w) {
                          w.add(u"\\EFI\\Linux\\x.efi.extra.d\\a.cred", "a");
                          // By now the archive is complete, yet a failed measurement still
                          // withholds it: the caller gets the error and an untouched out.
                          w.fw.fail_next(Call::Tcg2HashLogExtendEvent, EFI_DEVICE_ERROR);
                  },
                  EFI_DEVICE_ERROR, "Unable to add cpio TPM measurement for PCR 12 (Credentials initrd), ignoring: Device error" },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                SidecarWorld w;
                fake::Tpm tpm(w.fw);
                c.setup(w);
                EXPECT_EQ(w.pack(), c.status);
                EXPECT_EQ(w.out.iov_base, (void *) 0x5e5e);
                EXPECT_EQ(w.out.iov_len, 77u);
                EXPECT_TRUE(w.measured);
                EXPECT_TRUE(std::regex_match(w.fw.console(), std::regex(cpio_line(c.message)))) << w.fw.console();
                // out still holds the starting value, so nothing is freed here and an empty pool
                // shows that pack_cpio released its own buffers.
                w.expect_clean();
        }
}

TEST(pack_cpio, unreadable_files_are_left_out) {
        // With no file readable the result is still a measured archive holding the two directories
        // and the trailer. That differs from finding no matching file, which gives no archive.
        for (bool all : { false, true }) {
                SCOPED_TRACE(all ? "no file readable" : "one file unreadable");
                SidecarWorld w;
                fake::Tpm tpm(w.fw);
                w.add(u"\\EFI\\Linux\\x.efi.extra.d\\a.cred", "a");
                w.add(u"\\EFI\\Linux\\x.efi.extra.d\\b.cred", "b");
                /* The first open is the directory's; then one per file. */
                w.fw.fail_next(Call::FileOpen, EFI_ACCESS_DENIED, 1);
                // This second fault waits for the first to be used up and so hits the open of
                // b.cred.
                if (all)
                        w.fw.fail_next(Call::FileOpen, EFI_ACCESS_DENIED);

                EXPECT_EQ(w.pack(), EFI_SUCCESS);
                std::string want = member(1, 0x416d, ".extra") + member(2, 0x4140, ".extra/credentials");
                // The skipped file uses up no inode: b.cred gets 3, the number a.cred would have
                // had.
                if (!all)
                        want += member(3, 0x8100, ".extra/credentials/b.cred", "b");
                EXPECT_EQ(as_string(w.out), want + trailer);
                EXPECT_TRUE(w.measured);
                EXPECT_EQ(tpm.extends.size(), 1u);
                std::string log = cpio_line("Failed to read a.cred, ignoring: Access denied");
                if (all)
                        log += cpio_line("Failed to read b.cred, ignoring: Access denied");
                EXPECT_TRUE(std::regex_match(w.fw.console(), std::regex(log))) << w.fw.console();
                w.expect_clean();
        }
}

TEST(pack_cpio, a_file_too_big_for_the_pool_is_left_out) {
        SidecarWorld w;
        fake::Tpm tpm(w.fw);
        /* Anyone who can write the ESP can leave a file of several GiB there. */
        w.add(u"\\EFI\\Linux\\x.efi.extra.d\\a.cred", "a").reported_size = UINT64_C(8) << 30;
        w.add(u"\\EFI\\Linux\\x.efi.extra.d\\b.cred", "b");

        // Run under guard because a failed allocation must come back as a status and not halt the
        // boot. The 8 GiB size is only reported; the file holds one byte.
        bool returned = w.fw.guard([&] { EXPECT_EQ(w.pack(), EFI_SUCCESS); });
        // Stops the test if the call halted, since out could then still hold 0x5e5e, which
        // as_string below would read from.
        ASSERT_TRUE(returned) << w.fw.console();
        EXPECT_EQ(as_string(w.out), member(1, 0x416d, ".extra") + member(2, 0x4140, ".extra/credentials") +
                                            member(3, 0x8100, ".extra/credentials/b.cred", "b") + trailer);
        EXPECT_TRUE(w.measured);
        EXPECT_TRUE(std::regex_match(w.fw.console(),
                                     std::regex(cpio_line("Failed to read a.cred, ignoring: Out of resources"))))
                << w.fw.console();
        w.expect_clean();
}
