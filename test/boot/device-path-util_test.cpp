/*
 * Checks how device paths are turned into text, cut and extended, searched for a partition UUID,
 * and converted into the name of an image's extra directory. Small builders put packed nodes
 * together as byte vectors, and a cast hands the buffer to the code under test, so results can be
 * compared byte for byte. Tests that allocate create a fake Firmware first, release what they
 * receive through BS, and check at the end that no pool memory is left. Malformed paths are among
 * the inputs, and an error status or null is the expected answer to them.
 */
#include <gtest/gtest.h>

#include "boot/device-path-util.h"
#include "boot/util.h"
#include "firmware/device-path-text.h"
#include "firmware/fake.h"

using fake::Firmware;
using bytes = std::vector<uint8_t>;

// Joins the parts in order without padding, so a node that follows one of odd length starts on an
// odd byte.
static bytes cat(std::initializer_list<bytes> parts) {
        bytes v;
        for (auto &p : parts)
                v.insert(v.end(), p.begin(), p.end());
        return v;
}

// The 16-bit little-endian length counts the 4 header bytes as well as the data: two data bytes
// give the length bytes 6 and 0. Data must stay within 65531 bytes for the length to fit.
static bytes node(uint8_t type, uint8_t subtype, bytes data) {
        size_t len = 4 + data.size();
        return cat({ { type, subtype, (uint8_t) len, (uint8_t) (len >> 8) }, data });
}

// The node comes to 42 bytes: 4 of header, 20 filled below, 16 of signature, and one byte each for
// format and signature type. Signature type 2 marks a GUID and 1 an MBR signature, which is what
// the UUID lookup has to tell apart.
static bytes hard_drive(uint8_t signature_type, bytes signature = bytes(16, 0xAB)) {
        bytes d(20, 0); /* partition number, start, size */
        d[0] = 1;
        d.insert(d.end(), signature.begin(), signature.end());
        d.push_back(2); /* GPT */
        d.push_back(signature_type);
        return node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, d);
}

static const bytes end_node = fake::device_path_end();
static bytes file(const std::u16string &s) {
        return fake::device_path_file(s);
}
static const bytes pci = node(HARDWARE_DEVICE_PATH, 1, { 0x00, 0x02 });

// This reinterprets the vector's buffer without copying, so the vector has to outlive the pointer
// and must not be resized meanwhile.
static const EFI_DEVICE_PATH_PROTOCOL *dp(const bytes &b) {
        return (const EFI_DEVICE_PATH_PROTOCOL *) b.data();
}

// No text protocol is installed, so the code formats the path itself. In these cases neighbouring
// nodes are separated by a backslash if one of them is a file node and by a slash otherwise. The
// separator is added even if the file name already begins with a backslash. An end of instance is
// written as a comma.
TEST(device_path, own_text_without_the_firmware_protocol) {
        struct {
                const char *name;
                bytes path;
                EFI_STATUS status;
                std::optional<std::u16string> text;
        } cases[] = {
                { "two file nodes", cat({ file(u"\\EFI"), file(u"x.efi"), end_node }), EFI_SUCCESS, u"\\EFI\\x.efi" },
                { "backslashes doubled at the join", cat({ file(u"\\EFI"), file(u"\\Linux\\x.efi"), end_node }),
                  EFI_SUCCESS, u"\\EFI\\\\Linux\\x.efi" },
                { "other node with data", cat({ pci, file(u"\\a.efi"), end_node }), EFI_SUCCESS,
                  u"Path(1,1,0002)\\\\a.efi" },
                { "end of instance", cat({ file(u"a"), node(0x7F, 0x01, {}), file(u"b"), end_node }), EFI_SUCCESS,
                  u"a\\,\\b" },
                { "end of instance first", cat({ node(0x7F, 0x01, {}), file(u"b"), end_node }), EFI_SUCCESS, u",\\b" },
                { "node without data", cat({ node(3, 5, {}), end_node }), EFI_SUCCESS, u"Path(3,5)" },
                { "two other nodes", cat({ node(3, 5, {}), node(0x7F, 0x02, { 0xff }), end_node }), EFI_SUCCESS,
                  u"Path(3,5)/Path(127,2,ff)" },
                { "only the end", end_node, EFI_SUCCESS, std::nullopt },
                /* A name that fills its node without a NUL is read no further than the node. */
                { "file name without nul", cat({ node(4, 4, { 'a', 0, 'b', 0 }), end_node }), EFI_SUCCESS, u"ab" },
                /* Nodes are packed: after a 5-byte node the name starts on an odd byte. */
                { "file name on an odd byte", cat({ node(3, 5, { 0xAA }), file(u"x.efi"), end_node }), EFI_SUCCESS,
                  u"Path(3,5,aa)\\x.efi" },
                { "node shorter than its header", cat({ file(u"a"), { 4, 4, 2, 0 }, end_node }),
                  EFI_INVALID_PARAMETER, std::nullopt },
        };
        for (auto &c : cases) {
                Firmware fw;
                // The non-null start value proves that null is really stored for a path that has
                // nothing before its end node.
                char16_t *text = (char16_t *) 1;
                EXPECT_EQ(device_path_to_str(dp(c.path), &text), c.status) << c.name;
                // On failure the content of the out parameter is not part of the expectation, so
                // it is neither read nor freed.
                if (c.status != EFI_SUCCESS)
                        continue;
                if (c.text) {
                        ASSERT_NE(text, nullptr) << c.name;
                        EXPECT_EQ(std::u16string(text), *c.text) << c.name;
                        BS->FreePool(text);
                } else
                        EXPECT_EQ(text, nullptr) << c.name;
                // The text itself is already freed, so anything still counted here was left behind
                // inside the function.
                EXPECT_EQ(fw.live_pool(), 0u) << c.name;
        }
}

// With the protocol on offer its text is returned unchanged. Node(1,1) gives it away, where the
// built-in formatter would write Path(1,1,0002).
TEST(device_path, firmware_text_is_used_when_offered) {
        Firmware fw;
        fake::DevicePathToText to_text(fw);
        bytes path = cat({ pci, file(u"\\EFI\\x.efi"), end_node });

        char16_t *text = nullptr;
        ASSERT_EQ(device_path_to_str(dp(path), &text), EFI_SUCCESS);
        EXPECT_EQ(std::u16string(text), u"Node(1,1)/\\EFI\\x.efi");
        // Exactly one conversion was requested, with both flags false.
        EXPECT_EQ(to_text.flags_seen, (std::vector<std::pair<bool, bool>>{ { false, false } }));
        BS->FreePool(text);

        // A null from the firmware is reported as a lack of memory, not as a path without text.
        to_text.return_null = true;
        EXPECT_EQ(device_path_to_str(dp(path), &text), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(fw.live_pool(), 0u);
}

// The result is a new allocation holding the bytes before the given node, the replacement if there
// is one, and an end node. Whatever followed the given node is dropped.
TEST(device_path, replace_node) {
        Firmware fw;
        bytes path = cat({ pci, file(u"\\x"), end_node });
        bytes hd = hard_drive(2);

        // Nothing precedes the first node and there is no replacement, so a lone 4-byte end node
        // comes back.
        auto *p = device_path_replace_node(dp(path), dp(path), nullptr);
        EXPECT_EQ(bytes((uint8_t *) p, (uint8_t *) p + 4), end_node);
        EXPECT_EQ(fake::device_path_size(p), 4u);
        BS->FreePool(p);

        bytes prefix = cat({ pci, node(3, 18, bytes(20, 1)) }); /* 6 + 24 = 30 bytes */
        bytes long_path = cat({ prefix, file(u"\\x"), end_node });
        // Offset 30 is the start of the file node. The kept prefix of 30 bytes, the 42-byte hard
        // drive node and the 4-byte end node add up to 76.
        p = device_path_replace_node(dp(long_path), (const EFI_DEVICE_PATH_PROTOCOL *) (long_path.data() + 30), dp(hd));
        EXPECT_EQ(fake::device_path_size(p), 76u);
        EXPECT_EQ(bytes((uint8_t *) p, (uint8_t *) p + 76), cat({ prefix, hd, end_node }));
        BS->FreePool(p);
        EXPECT_EQ(fw.live_pool(), 0u);
}

// The device's own path is kept up to its end node, then a file node and a new end node follow.
TEST(device_path, file_device_path_on_a_device) {
        Firmware fw;
        bytes sata = node(3, 18, { 0, 0, 0xFF, 0xFF, 0, 0 });
        bytes disk = cat({ pci, sata, hard_drive(2), end_node });
        EFI_HANDLE dev = fw.new_handle();
        fw.install(dev, *guid_of<EFI_DEVICE_PATH_PROTOCOL>(), (void *) disk.data());

        EFI_DEVICE_PATH_PROTOCOL *p = nullptr;
        std::u16string name = u"\\loader\\addons\\a.addon.efi";
        ASSERT_EQ(name.size(), 26u);
        ASSERT_EQ(make_file_device_path(dev, name.c_str(), &p), EFI_SUCCESS);
        bytes want = cat({ pci, sata, hard_drive(2), file(name), end_node });
        // The nodes before the end take 6 + 10 + 42 = 58 bytes, and the length field starts 2
        // bytes into the next node. The value is 58 as well, by coincidence: 26 units and the NUL
        // make 54 bytes, plus 4 of header.
        EXPECT_EQ(want[disk.size() - 4 + 2], 58); /* the file node's length */
        EXPECT_EQ(bytes((uint8_t *) p, (uint8_t *) p + want.size()), want);
        // The allocation has to match the path exactly, which comparing the bytes alone would not
        // show.
        EXPECT_EQ(fw.pool.at((uintptr_t) p).size, want.size());
        BS->FreePool(p);

        /* The longest name a node can hold, and one unit more. */
        std::u16string longest(32764, u'a');
        // 32764 units and the NUL take 65530 bytes, or 65534 with the header. One more unit makes
        // 65536, which a 16-bit length cannot hold, so that call must fail and leave the pointer
        // null.
        ASSERT_EQ(make_file_device_path(dev, longest.c_str(), &p), EFI_SUCCESS);
        EXPECT_EQ(((EFI_DEVICE_PATH_PROTOCOL *) ((uint8_t *) p + disk.size() - 4))->Length, 65534);
        BS->FreePool(p);
        p = nullptr;
        std::u16string too_long(32765, u'a');
        EXPECT_EQ(make_file_device_path(dev, too_long.c_str(), &p), EFI_INVALID_PARAMETER);
        EXPECT_EQ(p, nullptr);

        // A handle without a device path gets a different status from one whose path is damaged.
        EFI_HANDLE no_dp = fw.new_handle();
        EXPECT_EQ(make_file_device_path(no_dp, u"\\x", &p), EFI_UNSUPPORTED);

        // A node length of 0 is smaller than the header, and a walk that trusted it would stay on
        // the same node forever.
        bytes broken = cat({ pci, { 3, 18, 0, 0 }, end_node });
        EFI_HANDLE bad = fw.new_handle();
        fw.install(bad, *guid_of<EFI_DEVICE_PATH_PROTOCOL>(), (void *) broken.data());
        EXPECT_EQ(make_file_device_path(bad, u"\\x", &p), EFI_INVALID_PARAMETER);
        EXPECT_EQ(fw.live_pool(), 0u);
}

// The UUID is taken from a hard drive node with a GUID signature, and other nodes are stepped
// over. Null stands for a missing path, a malformed one and one without such a node alike.
TEST(device_path, partition_uuid_of_handle) {
        // The first three GUID fields are stored little-endian, so 33 22 11 00 prints as 00112233
        // and 55 44 as 4455. The last eight bytes print in storage order.
        bytes sig = { 0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF };
        // The short hard drive node has 24 bytes instead of 42, so its signature would lie beyond
        // its end. In the last case a length of 0 ends the search although a good node follows.
        struct {
                const char *name;
                std::optional<bytes> path;
                std::optional<std::u16string> want;
        } cases[] = {
                { "gpt node", cat({ pci, hard_drive(2, sig), end_node }), u"00112233-4455-6677-8899-AABBCCDDEEFF" },
                { "mbr node passed over", cat({ pci, hard_drive(1, sig), hard_drive(2), end_node }),
                  u"ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB" },
                { "only an mbr node", cat({ pci, hard_drive(1, sig), end_node }), std::nullopt },
                { "no hard drive", cat({ pci, file(u"\\x"), end_node }), std::nullopt },
                { "no device path", std::nullopt, std::nullopt },
                { "short hard-drive node", cat({ pci, node(4, 1, bytes(20, 0)), end_node }), std::nullopt },
                { "node shorter than its header", cat({ { 1, 1, 0, 0 }, hard_drive(2, sig), end_node }), std::nullopt },
        };
        for (auto &c : cases) {
                Firmware fw;
                EFI_HANDLE h = fw.new_handle();
                // Without a path the handle carries no device path protocol, so the lookup on the
                // handle is what fails.
                if (c.path)
                        fw.install(h, *guid_of<EFI_DEVICE_PATH_PROTOCOL>(), (void *) c.path->data());
                char16_t *s = partition_uuid_of_handle(h);
                if (c.want) {
                        ASSERT_NE(s, nullptr) << c.name;
                        EXPECT_EQ(std::u16string(s), *c.want) << c.name;
                        BS->FreePool(s);
                } else
                        EXPECT_EQ(s, nullptr) << c.name;
                EXPECT_EQ(fw.live_pool(), 0u);
        }
        Firmware fw;
        EXPECT_EQ(partition_uuid_of_handle(nullptr), nullptr);
}

// The conversion works in place and turns each run of slashes and backslashes into one backslash,
// also at the start and the end. The text can only get shorter, so the buffer suffices.
TEST(device_path, convert_efi_path_collapses_separators) {
        struct {
                std::u16string in, out;
        } cases[] = { { u"/EFI//Linux/x.efi", u"\\EFI\\Linux\\x.efi" },
                      { u"\\\\/a\\/b//", u"\\a\\b\\" },
                      { u"plain", u"plain" },
                      { u"", u"" } };
        for (auto &c : cases) {
                std::u16string s = c.in;
                convert_efi_path(s.data());
                // The string object keeps its old size, so the comparison stops at the new NUL.
                // The first case shrinks from 17 units to 16.
                EXPECT_EQ(std::u16string(s.c_str()), c.out) << fake::to_utf8(c.in);
        }
}

TEST(device_path, extra_dir_for_image) {
        // A counter is removed only if it is complete: digits after the plus, digits after a dash
        // if there is one, then a dot or the end. Each number must fit 64 bits, so
        // 18446744073709551615 is taken off while the next higher value stays in the name. A plus
        // in a directory name, as in a+b, leaves the path as it is.
        struct {
                std::u16string path;
                std::optional<std::u16string> want; /* without ".extra.d" */
        } counters[] = {
                { u"/EFI//Linux/x.efi", u"\\EFI\\Linux\\x.efi" },
                { u"\\EFI\\Linux\\x.efi", u"\\EFI\\Linux\\x.efi" },
                { u"\\EFI\\Linux\\x+3.efi", u"\\EFI\\Linux\\x.efi" },
                { u"\\EFI\\Linux\\x+3-1.efi", u"\\EFI\\Linux\\x.efi" },
                { u"\\EFI\\Linux\\x+3", u"\\EFI\\Linux\\x" },
                { u"\\EFI\\Linux\\x+3-.efi", u"\\EFI\\Linux\\x+3-.efi" },
                { u"\\EFI\\Linux\\x+.efi", u"\\EFI\\Linux\\x+.efi" },
                { u"\\EFI\\Linux\\x+3a.efi", u"\\EFI\\Linux\\x+3a.efi" },
                { u"\\a+b\\x+3.efi", u"\\a+b\\x+3.efi" },
                { u"\\x+18446744073709551615.efi", u"\\x.efi" },
                { u"\\x+18446744073709551616.efi", u"\\x+18446744073709551616.efi" },
                { u"\\x+1-18446744073709551616.efi", u"\\x+1-18446744073709551616.efi" },
        };
        for (auto &c : counters) {
                Firmware fw;
                bytes path = cat({ file(c.path), end_node });
                char16_t *s = extra_dir_for_image(dp(path));
                ASSERT_NE(s, nullptr) << fake::to_utf8(c.path);
                EXPECT_EQ(std::u16string(s), *c.want + u".extra.d") << fake::to_utf8(c.path);
                BS->FreePool(s);
                EXPECT_EQ(fw.live_pool(), 0u);
        }

        // Each of these gives null instead of a directory name: a node that is not a file name, a
        // second instance, no node at all, or a damaged length.
        struct {
                const char *name;
                bytes path;
        } refused[] = {
                { "hard drive before the file", cat({ hard_drive(2), file(u"\\x.efi"), end_node }) },
                { "end of instance", cat({ file(u"\\x.efi"), node(0x7F, 0x01, {}), file(u"y"), end_node }) },
                { "only the end", end_node },
                { "node shorter than its header", cat({ { 4, 4, 1, 0 }, end_node }) },
        };
        for (auto &c : refused) {
                Firmware fw;
                EXPECT_EQ(extra_dir_for_image(dp(c.path)), nullptr) << c.name;
                EXPECT_EQ(fw.live_pool(), 0u) << c.name;
        }

        Firmware fw;
        EXPECT_EQ(extra_dir_for_image(nullptr), nullptr);

        /* The firmware's text is converted the same way. */
        fake::DevicePathToText to_text(fw);
        // The two nodes end up with a single backslash between them, and +2-0 is a complete
        // counter even though its second number is zero.
        bytes two = cat({ file(u"\\EFI"), file(u"Linux\\x+2-0.efi"), end_node });
        char16_t *s = extra_dir_for_image(dp(two));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::u16string(s), u"\\EFI\\Linux\\x.efi.extra.d");
        BS->FreePool(s);
        to_text.return_null = true;
        EXPECT_EQ(extra_dir_for_image(dp(two)), nullptr);
        EXPECT_EQ(fw.live_pool(), 0u);
}

// A null path is a broken precondition and not an input error: guard() returns false because the
// call halted, and the console names the failed expression.
TEST(device_path, null_path_halts) {
        Firmware fw;
        EXPECT_FALSE(fw.guard([] { device_path_is_end(nullptr); }));
        EXPECT_NE(fw.console().find("Assertion 'dp' failed at src/boot/device-path-util:"), std::string::npos)
                << fw.console();
}
