/*
 * Tests reading the compatible string of a flattened devicetree, installing a devicetree as the
 * firmware's configuration table and taking it back, and the boot stub steps built on that. Blobs
 * for the parser are assembled token by token, while the installer is fed arbitrary bytes. A
 * dt_install_state carries the latest copy and the table that preceded it from installation to
 * devicetree_restore(), which puts that table back and releases the copy. The fake firmware tracks
 * allocations and can fail chosen calls, so error paths are checked for leaks too. The last test
 * runs a whole boot.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "boot/devicetree.h"
#include "boot/efi/protocol/devicetree-fixup.h"
#include "boot/stub.h"
#include "firmware/fake.h"
#include "firmware/fdt.h"
#include "firmware/stub-image.h"
#include "firmware/tpm.h"

using fake::Call;
using fake::Firmware;

static constexpr EFI_GUID dtb_guid = EFI_DTB_TABLE_GUID;

namespace {

using fake::Fdt;

/* A root node with a board/SoC "compatible" pair after another property. */
Fdt board_fdt() {
        Fdt f;
        // The explicit length keeps the embedded NULs: 11 bytes for the first string and 9 for the
        // second make 20. Built from the literal alone, the string would stop after "acme,board".
        f.begin().prop("model", "Acme Board").prop("compatible", std::string("acme,board\0acme,soc\0", 20));
        // The first token 2 closes the child, the second closes the root, and 9 ends the structure
        // block.
        f.begin("cpus").token(2).token(2).token(9);
        return f;
}

} // namespace

// The match is exact. Neither the second compatible string, nor a prefix, nor a longer name is
// accepted, and the answer is then "not found", because the blob itself is valid.
TEST(devicetree, compatible_is_the_roots_first_string_and_only_it_is_compared) {
        Firmware fw;
        Fdt f = board_fdt();
        const void *dtb = f.build();
        const char *c = devicetree_get_compatible(dtb);
        ASSERT_NE(c, nullptr);
        EXPECT_STREQ(c, "acme,board");
        /* Points into the blob, not a copy. */
        EXPECT_GE((const uint8_t *) c, (const uint8_t *) dtb);
        // Together with the check above this places the string inside the blob, so it stays valid
        // only as long as the blob does and must not be freed.
        EXPECT_LT((const uint8_t *) c, (const uint8_t *) dtb + f.size);

        EXPECT_EQ(devicetree_match_by_compatible(dtb, f.size, "acme,board"), EFI_SUCCESS);
        EXPECT_EQ(devicetree_match_by_compatible(dtb, f.size, "acme,soc"), EFI_NOT_FOUND);
        EXPECT_EQ(devicetree_match_by_compatible(dtb, f.size, "acme,boar"), EFI_NOT_FOUND);
        EXPECT_EQ(devicetree_match_by_compatible(dtb, f.size, "acme,board2"), EFI_NOT_FOUND);
        EXPECT_EQ(fw.live_pool(), 0u);
}

TEST(devicetree, blobs_that_fail_the_checks_have_no_compatible) {
        Firmware fw;
        // Shape writes the tokens and strings before the blob is built. Edit then damages header
        // fields, which exist only after the build.
        struct Case {
                const char *name;
                std::function<void(Fdt &)> shape; /* before build */
                std::function<void(Fdt &)> edit;  /* after build */
        };
        auto none = [](Fdt &) {};
        // In the token stream 1 opens a node, 2 closes it, 3 starts a property, 4 is a filler and
        // 9 is the end. The edits address header fields by byte offset: 0 is the magic, 8 the
        // structure offset, 32 the strings size and 36 the structure size. The huge length
        // 0xFFFFFFFF would become 0 if rounded up to a multiple of 4 in 32 bits, and the walk
        // would then reach the valid property behind it.
        const std::vector<Case> cases = {
                { "compatible after a child node",
                  [](Fdt &f) { f.begin().prop("model", "x").begin("soc").token(2).prop("compatible", std::string("a\0", 2)).token(2).token(9); },
                  none },
                { "no final NUL",
                  [](Fdt &f) { f.begin().prop("compatible", "acme,board").token(2).token(9); }, none },
                { "empty value", [](Fdt &f) { f.begin().prop("compatible", "").token(2).token(9); }, none },
                { "value runs past the block",
                  [](Fdt &f) { f.begin().prop_at(f.name("compatible"), std::string("acme\0", 5), 64); }, none },
                { "only NOPs", [](Fdt &f) { f.token(4).token(4).token(4); }, none },
                { "property header cut by the block end",
                  [](Fdt &f) { f.begin().token(3).token(4); }, none },
                { "root without its name word", [](Fdt &f) { f.token(1); }, none },
                { "end before any compatible",
                  [](Fdt &f) { f.begin().token(9).prop("compatible", std::string("a\0", 2)); }, none },
                { "unknown token", [](Fdt &f) { f.begin().token(7).prop("compatible", std::string("a\0", 2)); }, none },
                { "huge value length is skipped, not wrapped",
                  [](Fdt &f) { f.begin().prop_at(f.name("model"), "", 0xFFFFFFFF).prop("compatible", std::string("a\0", 2)); },
                  none },
                { "bad magic", [](Fdt &f) { f = board_fdt(); },
                  [](Fdt &f) { f.set(0, 0xD00DFEEE); } },
                { "strings block past totalsize", [](Fdt &f) { f = board_fdt(); },
                  [](Fdt &f) { f.set(32, (uint32_t) f.strings.size() + 1); } },
                { "strings end wraps 32 bits", [](Fdt &f) { f = board_fdt(); },
                  [](Fdt &f) { f.set(32, 0xFFFFFFF0); } },
                { "struct block overlaps strings", [](Fdt &f) { f = board_fdt(); },
                  [](Fdt &f) { f.set(36, (uint32_t) f.words.size() * 4 + 4); } },
                { "struct size not a multiple of 4", [](Fdt &f) { f = board_fdt(); },
                  [](Fdt &f) { f.set(36, (uint32_t) f.words.size() * 4 - 2); } },
                { "struct offset not a multiple of 4", [](Fdt &f) { f = board_fdt(); },
                  [](Fdt &f) { f.set(8, 42); } },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                Fdt f;
                c.shape(f);
                const void *dtb = f.build();
                // The edit has to come after the build, which fills in the header. The pointer
                // from the build is used again afterwards, so an edit changes the blob in place.
                c.edit(f);
                EXPECT_EQ(devicetree_get_compatible(dtb), nullptr);
                // Several shapes do contain the string "a" being asked for. The answer is still
                // "invalid parameter" and not "not found", since no usable compatible was read.
                EXPECT_EQ(devicetree_match_by_compatible(dtb, f.size, "a"), EFI_INVALID_PARAMETER);
        }
}

TEST(devicetree, a_name_too_close_to_the_strings_end_is_not_compared) {
        Firmware fw;
        Fdt f;
        f.begin().prop("compatible", std::string("acme\0", 5)).token(2).token(9);
        const void *dtb = f.build();
        // The uncut blob has to be readable first, so that the null below can only come from the
        // smaller strings size. "compatible" needs 11 bytes with its NUL.
        ASSERT_STREQ(devicetree_get_compatible(dtb), "acme");
        /* Cut the strings block to the ten letters: the name can no longer be read with its NUL
         * inside the block, so the property is passed over. */
        f.set(32, 10);
        EXPECT_EQ(devicetree_get_compatible(dtb), nullptr);
}

TEST(devicetree, match_rejects_misaligned_short_and_truncated_blobs) {
        Firmware fw;
        Fdt f = board_fdt();
        f.build();
        /* The same bytes one byte off a multiple of 4. */
        std::vector<uint32_t> shifted(f.storage.size() + 2);
        // The vector's storage is aligned for 32-bit words, so one byte further is sure to be
        // misaligned. The two extra words leave room for the shifted bytes.
        uint8_t *odd = (uint8_t *) shifted.data() + 1;
        std::memcpy(odd, f.bytes(), f.size);
        EXPECT_EQ(devicetree_get_compatible(odd), nullptr);
        EXPECT_EQ(devicetree_match_by_compatible(odd, f.size, "acme,board"), EFI_INVALID_PARAMETER);

        // The header takes 40 bytes, so 39 cannot even hold it. The next check passes one byte
        // less than the total size stated in the header.
        EXPECT_EQ(devicetree_match_by_compatible(f.bytes(), 39, "acme,board"), EFI_INVALID_PARAMETER);
        EXPECT_EQ(devicetree_match_by_compatible(f.bytes(), f.size - 1, "acme,board"), EFI_INVALID_PARAMETER);
        // The same blob with its true length matches, so the refusals above come from the address
        // and the length and not from the content.
        EXPECT_EQ(devicetree_match_by_compatible(f.bytes(), f.size, "acme,board"), EFI_SUCCESS);
}

namespace {

/* The firmware's devicetree fixup: each call is recorded and answered by `answer`. */
struct Fixup {
        // The protocol struct given to the firmware lives inside this object, so a Fixup must stay
        // in place while the firmware can still call it.
        EFI_DT_FIXUP_PROTOCOL proto{ 0x00010000, &Fixup::call };
        // The callback is a static function and finds its object through this pointer, so one
        // Fixup at a time can be active.
        static Fixup *current;
        struct Seen {
                void *fdt;
                UINTN size;
                UINT32 flags;
        };
        // Calls are recorded before they are answered. An answer can therefore look at the number
        // of entries to tell the first call, where it is 1, from the second.
        std::vector<Seen> seen;
        // By default the fixup accepts the copy without touching it.
        std::function<EFI_STATUS(void *, UINTN *)> answer = [](void *, UINTN *) { return EFI_SUCCESS; };

        explicit Fixup(Firmware &fw) {
                current = this;
                fw.install(fw.new_handle(), &proto);
        }
        ~Fixup() { current = nullptr; }
        static EFI_STATUS EFIAPI call(EFI_DT_FIXUP_PROTOCOL *self, void *fdt, UINTN *size, UINT32 flags) {
                // The size is stored by value before the answer may overwrite it, so the record
                // shows the room that was offered.
                current->seen.push_back({ fdt, *size, flags });
                return current->answer(fdt, size);
        }
};
Fixup *Fixup::current = nullptr;

// The bytes run 1, 8, 15 and so on, repeating after 256. They are no valid devicetree, and a
// shorter blob is a prefix of a longer one, so tests that must tell two blobs apart by content
// change the first byte.
std::vector<uint8_t> blob_of(size_t n) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; i++)
                v[i] = (uint8_t) (i * 7 + 1);
        return v;
}

// Compares as many bytes as the blob has. What follows in the last page is not looked at, so a
// copy of a longer blob with the same beginning would pass as well.
bool holds(EFI_PHYSICAL_ADDRESS addr, const std::vector<uint8_t> &blob) {
        return std::memcmp((const void *) (uintptr_t) addr, blob.data(), blob.size()) == 0;
}

} // namespace

TEST(devicetree_install, without_fixup_the_copy_is_installed_in_reclaim_pages) {
        Firmware fw;
        int firmware_dt;
        fw.add_config_table(dtb_guid, &firmware_dt);
        // One byte more than a page, so the copy needs two pages.
        auto blob = blob_of(4097);
        dt_install_state st{};

        ASSERT_EQ(devicetree_install_from_memory(&st, blob.data(), blob.size()), EFI_SUCCESS);
        EXPECT_EQ(st.n_pages, 2u);
        EXPECT_EQ(st.previous, &firmware_dt);
        ASSERT_EQ(fw.pages.count(st.addr), 1u);
        EXPECT_EQ(fw.pages[st.addr].type, EfiACPIReclaimMemory);
        EXPECT_EQ(fw.pages[st.addr].n_pages, 2u);
        EXPECT_TRUE(holds(st.addr, blob));
        EXPECT_EQ(fw.config_table(dtb_guid), (void *) (uintptr_t) st.addr);

        // The state's page count drops to 0, which marks that it no longer owns a copy.
        devicetree_restore(&st);
        EXPECT_EQ(fw.config_table(dtb_guid), &firmware_dt);
        EXPECT_EQ(fw.live_pages(), 0u);
        EXPECT_EQ(st.n_pages, 0u);
        EXPECT_TRUE(fw.errors.empty());
}

// The fixup may let the tree grow, so it is told the full size of the allocated pages and not the
// length of the blob: 4096 for 100 bytes.
TEST(devicetree_install, fixup_works_on_the_copy_with_the_page_room) {
        Firmware fw;
        Fixup fixup(fw);
        fixup.answer = [](void *fdt, UINTN *) {
                ((uint8_t *) fdt)[0] = 0xEE;
                return EFI_SUCCESS;
        };
        auto blob = blob_of(100);
        dt_install_state st{};

        ASSERT_EQ(devicetree_install_from_memory(&st, blob.data(), blob.size()), EFI_SUCCESS);
        ASSERT_EQ(fixup.seen.size(), 1u);
        // The fixup gets the address of the copy, so its changes end up in what is installed and
        // the caller's buffer is left alone.
        EXPECT_EQ(fixup.seen[0].fdt, (void *) (uintptr_t) st.addr);
        EXPECT_EQ(fixup.seen[0].size, 4096u);
        EXPECT_EQ(fixup.seen[0].flags, 3u);
        EXPECT_EQ(*(uint8_t *) (uintptr_t) st.addr, 0xEE);
        // There was no table before, and null records that.
        EXPECT_EQ(st.previous, nullptr);
        EXPECT_EQ(fw.config_table(dtb_guid), (void *) (uintptr_t) st.addr);

        /* No table before: the entry goes away again and so do the pages. */
        devicetree_restore(&st);
        EXPECT_EQ(fw.config_table(dtb_guid), nullptr);
        EXPECT_EQ(fw.live_pages(), 0u);
}

TEST(devicetree_install, fixup_asking_for_room_moves_the_copy_once) {
        Firmware fw;
        Fixup fixup(fw);
        // The first answer asks for 12289 bytes, one more than three pages, so the new copy takes
        // four pages. The second call is told 16384 bytes.
        fixup.answer = [&](void *, UINTN *size) {
                if (fixup.seen.size() == 1) {
                        *size = 3 * 4096 + 1;
                        return EFI_BUFFER_TOO_SMALL;
                }
                return EFI_SUCCESS;
        };
        auto blob = blob_of(5000);
        dt_install_state st{};

        ASSERT_EQ(devicetree_install_from_memory(&st, blob.data(), blob.size()), EFI_SUCCESS);
        ASSERT_EQ(fixup.seen.size(), 2u);
        EXPECT_EQ(fixup.seen[1].size, 4 * 4096u);
        EXPECT_EQ(fixup.seen[1].fdt, (void *) (uintptr_t) st.addr);
        // The two addresses differ because the larger copy is allocated while the first one still
        // exists.
        EXPECT_NE(fixup.seen[0].fdt, fixup.seen[1].fdt);
        // The state counts 4 pages, while the fake's live_pages() gives 1 below: it counts
        // allocations, not their pages.
        EXPECT_EQ(st.n_pages, 4u);
        EXPECT_EQ(fw.live_pages(), 1u); /* the first copy is gone */
        // The larger copy starts out with the blob's content again, so the second fixup works on a
        // complete tree.
        EXPECT_TRUE(holds(st.addr, blob));
        EXPECT_EQ(fw.config_table(dtb_guid), (void *) (uintptr_t) st.addr);
}

// After a failure the state still describes a copy that devicetree_restore() has to release. The
// installer does not clean up by itself.
TEST(devicetree_install, failures_are_returned_and_the_table_stays) {
        struct Case {
                const char *name;
                std::function<void(Firmware &, Fixup &)> setup;
                EFI_STATUS expected;
                uint64_t state_pages; /* what the exit path is left to release */
        };
        const std::vector<Case> cases = {
                { "second fixup too small",
                  [](Firmware &, Fixup &x) {
                          // The request grows with each call, from 4096 to 8192 and then to 12288.
                          // The copy is enlarged once, so the second refusal is returned and a
                          // copy of 2 pages stays in the state.
                          x.answer = [](void *, UINTN *size) {
                                  *size += 4096;
                                  return EFI_BUFFER_TOO_SMALL;
                          };
                  },
                  EFI_BUFFER_TOO_SMALL, 2 },
                { "fixup error",
                  [](Firmware &, Fixup &x) { x.answer = [](void *, UINTN *) { return EFI_DEVICE_ERROR; }; },
                  EFI_DEVICE_ERROR, 1 },
                { "second fixup error",
                  [](Firmware &, Fixup &x) {
                          x.answer = [&x](void *, UINTN *size) {
                                  *size = 8192;
                                  return x.seen.size() == 1 ? EFI_BUFFER_TOO_SMALL : EFI_INVALID_PARAMETER;
                          };
                  },
                  EFI_INVALID_PARAMETER, 2 },
                { "allocation of the larger copy",
                  [](Firmware &fw, Fixup &x) {
                          x.answer = [](void *, UINTN *size) {
                                  *size = 8192;
                                  return EFI_BUFFER_TOO_SMALL;
                          };
                          // The last argument lets one allocation pass first, so the failure hits
                          // the larger copy. The state then still holds the first copy of 1 page.
                          fw.fail_next(Call::AllocatePages, EFI_OUT_OF_RESOURCES, 1);
                  },
                  EFI_OUT_OF_RESOURCES, 1 },
                { "release of the first copy",
                  [](Firmware &fw, Fixup &x) {
                          x.answer = [](void *, UINTN *size) {
                                  *size = 8192;
                                  return EFI_BUFFER_TOO_SMALL;
                          };
                          // The larger copy is already in the state when releasing the first one
                          // fails, so 2 pages are left to restore and nothing refers to the first
                          // copy any more.
                          fw.fail_next(Call::FreePages, EFI_DEVICE_ERROR);
                  },
                  EFI_DEVICE_ERROR, 2 },
                { "installation",
                  [](Firmware &fw, Fixup &) { fw.fail_next(Call::InstallConfigurationTable, EFI_OUT_OF_RESOURCES); },
                  EFI_OUT_OF_RESOURCES, 1 },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                Firmware fw;
                int firmware_dt;
                fw.add_config_table(dtb_guid, &firmware_dt);
                Fixup fixup(fw);
                c.setup(fw, fixup);
                auto blob = blob_of(300);
                dt_install_state st{};

                EXPECT_EQ(devicetree_install_from_memory(&st, blob.data(), blob.size()), c.expected);
                EXPECT_EQ(fw.config_table(dtb_guid), &firmware_dt);
                EXPECT_EQ(st.n_pages, c.state_pages);
                // The earlier table is recorded even if the installation fails, so a restore puts
                // back the firmware's table and does not remove it.
                EXPECT_EQ(st.previous, &firmware_dt);
                EXPECT_EQ(fw.pages.count(st.addr), 1u);

                // Failures still pending would otherwise hit the restore, which is meant to
                // succeed here.
                fw.clear_failures();
                devicetree_restore(&st);
                EXPECT_EQ(fw.config_table(dtb_guid), &firmware_dt);
                /* Only a failed release of the first copy leaves it behind. */
                EXPECT_EQ(fw.live_pages(), c.expected == EFI_DEVICE_ERROR && c.state_pages == 2 ? 1u : 0u);
        }
}

TEST(devicetree_install, uninstalled_pages_are_released_on_firmware_without_a_table) {
        Firmware fw;
        Fixup fixup(fw);
        fixup.answer = [](void *, UINTN *) { return EFI_DEVICE_ERROR; };
        auto blob = blob_of(64);
        dt_install_state st{};

        EXPECT_EQ(devicetree_install_from_memory(&st, blob.data(), blob.size()), EFI_DEVICE_ERROR);
        // The failed installation leaves its copy allocated, and the state owns it until the
        // restore.
        EXPECT_EQ(fw.live_pages(), 1u);
        /* Removing an entry that is not there answers "Not found"; nothing points at the copy. */
        devicetree_restore(&st);
        EXPECT_EQ(fw.config_table(dtb_guid), nullptr);
        EXPECT_EQ(fw.live_pages(), 0u);
        EXPECT_TRUE(fw.errors.empty());
}

// The state remembers one step back. After the second installation the previous table is the first
// copy, so the restore returns to that and not to the firmware's table, and the first copy must
// stay allocated.
TEST(devicetree_install, later_installations_keep_earlier_copies_for_the_table_put_back) {
        Firmware fw;
        int firmware_dt;
        fw.add_config_table(dtb_guid, &firmware_dt);
        auto a = blob_of(100), b = blob_of(200);
        dt_install_state st{};

        ASSERT_EQ(devicetree_install_from_memory(&st, a.data(), a.size()), EFI_SUCCESS);
        // The next installation overwrites the address in the state, so it is saved here.
        EFI_PHYSICAL_ADDRESS first = st.addr;
        ASSERT_EQ(devicetree_install_from_memory(&st, b.data(), b.size()), EFI_SUCCESS);
        EXPECT_EQ(st.previous, (void *) (uintptr_t) first);
        EXPECT_EQ(fw.config_table(dtb_guid), (void *) (uintptr_t) st.addr);

        devicetree_restore(&st);
        EXPECT_EQ(fw.config_table(dtb_guid), (void *) (uintptr_t) first);
        ASSERT_EQ(fw.live_pages(), 1u);
        // The remaining allocation is the one the table points to, and the second copy is gone.
        EXPECT_EQ(fw.pages.begin()->first, first);
        EXPECT_TRUE(holds(first, a));
}

// A failed allocation must leave address, page count and previous table untouched. Had the
// previous table already been replaced by the installed copy, the restore would install that copy
// again and then free its pages.
TEST(devicetree_install, failed_allocation_of_a_later_copy_keeps_the_installed_one_consistent) {
        Firmware fw;
        int firmware_dt;
        fw.add_config_table(dtb_guid, &firmware_dt);
        auto a = blob_of(100);
        dt_install_state st{};

        ASSERT_EQ(devicetree_install_from_memory(&st, a.data(), a.size()), EFI_SUCCESS);
        dt_install_state before = st;
        fw.fail_next(Call::AllocatePages, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(devicetree_install_from_memory(&st, a.data(), a.size()), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(st.addr, before.addr);
        EXPECT_EQ(st.n_pages, before.n_pages);
        EXPECT_EQ(st.previous, &firmware_dt);

        /* The exit path puts the firmware's table back before it frees the installed copy. */
        devicetree_restore(&st);
        EXPECT_EQ(fw.config_table(dtb_guid), &firmware_dt);
        EXPECT_EQ(fw.live_pages(), 0u);
        EXPECT_TRUE(fw.errors.empty());
}

// Three installations in a row, of which the middle one fails after its pages were allocated.
// Those pages must not be lost when the state moves on to the third copy.
TEST(devicetree_install, pages_of_a_failed_installation_go_when_a_later_one_succeeds) {
        struct Case {
                const char *name;
                std::function<void(Firmware &, Fixup &)> fail;
        } cases[] = {
                { "fixup error", [](Firmware &, Fixup &x) { x.answer = [](void *, UINTN *) { return EFI_DEVICE_ERROR; }; } },
                { "installation error",
                  [](Firmware &fw, Fixup &) { fw.fail_next(Call::InstallConfigurationTable, EFI_OUT_OF_RESOURCES); } },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                Firmware fw;
                int firmware_dt;
                fw.add_config_table(dtb_guid, &firmware_dt);
                Fixup fixup(fw);
                auto a = blob_of(100), b = blob_of(200), d = blob_of(300);
                dt_install_state st{};

                ASSERT_EQ(devicetree_install_from_memory(&st, a.data(), a.size()), EFI_SUCCESS);
                EFI_PHYSICAL_ADDRESS first = st.addr;
                c.fail(fw, fixup);
                EXPECT_NE(devicetree_install_from_memory(&st, b.data(), b.size()), EFI_SUCCESS);
                // The injected installation failure is used up by the call above, but a failing
                // fixup answer stays until it is replaced.
                fixup.answer = [](void *, UINTN *) { return EFI_SUCCESS; };
                ASSERT_EQ(devicetree_install_from_memory(&st, d.data(), d.size()), EFI_SUCCESS);

                /* The installed copies: the first one, which the table put back points to, and the last. */
                EXPECT_EQ(st.previous, (void *) (uintptr_t) first);
                // Two allocations are left, for the first and the third blob. The third
                // installation has therefore released the pages of the failed one.
                EXPECT_EQ(fw.live_pages(), 2u);
                devicetree_restore(&st);
                EXPECT_EQ(fw.config_table(dtb_guid), (void *) (uintptr_t) first);
                ASSERT_EQ(fw.live_pages(), 1u);
                EXPECT_EQ(fw.pages.begin()->first, first);
                EXPECT_TRUE(fw.errors.empty());
        }
}

// Nothing points at a copy that was never installed, so its pages may go even if putting the table
// back fails.
TEST(devicetree_install, failed_restore_still_releases_a_copy_that_never_became_the_table) {
        Firmware fw;
        int firmware_dt;
        fw.add_config_table(dtb_guid, &firmware_dt);
        Fixup fixup(fw);
        fixup.answer = [](void *, UINTN *) { return EFI_DEVICE_ERROR; };
        auto blob = blob_of(64);
        dt_install_state st{};

        EXPECT_EQ(devicetree_install_from_memory(&st, blob.data(), blob.size()), EFI_DEVICE_ERROR);
        fw.fail_next(Call::InstallConfigurationTable, EFI_DEVICE_ERROR);
        devicetree_restore(&st);
        EXPECT_EQ(fw.config_table(dtb_guid), &firmware_dt);
        EXPECT_EQ(fw.live_pages(), 0u);
        EXPECT_TRUE(fw.errors.empty());
}

// The counterpart of the test above: this copy is the current table, and freeing it after a failed
// restore would leave the table pointing at released pages.
TEST(devicetree_install, failed_restore_leaves_the_copy_installed) {
        Firmware fw;
        auto a = blob_of(100);
        dt_install_state st{};
        ASSERT_EQ(devicetree_install_from_memory(&st, a.data(), a.size()), EFI_SUCCESS);
        // The address is kept because the restore may change the state.
        EFI_PHYSICAL_ADDRESS addr = st.addr;
        fw.fail_next(Call::InstallConfigurationTable, EFI_DEVICE_ERROR);
        devicetree_restore(&st);
        EXPECT_EQ(fw.config_table(dtb_guid), (void *) (uintptr_t) addr);
        EXPECT_EQ(fw.live_pages(), 1u);
}

// Misuse by the caller halts with an assertion and returns no status. The text in each case is the
// exact expression the console has to show, so it changes along with the assertion in the code.
TEST(devicetree_install, broken_preconditions_halt) {
        dt_install_state st{};
        uint8_t b = 0;
        const std::vector<std::pair<const char *, std::function<void()>>> cases = {
                { "state", [&] { devicetree_install_from_memory(nullptr, &b, 1); } },
                { "dtb_buffer && dtb_length > 0", [&] { devicetree_install_from_memory(&st, &b, 0); } },
                { "dtb_buffer && dtb_length > 0", [&] { devicetree_install_from_memory(&st, nullptr, 1); } },
                { "state", [&] { devicetree_allocate(nullptr, 1); } },
                { "dtb", [&] { devicetree_get_compatible(nullptr); } },
                { "dtb", [&] { devicetree_match_by_compatible(nullptr, 40, "a"); } },
        };
        for (auto &[expr, f] : cases) {
                // A new Firmware for each case keeps the halt and the console text of one case out
                // of the next.
                Firmware fw;
                EXPECT_FALSE(fw.guard(f));
                EXPECT_NE(fw.halted->console.find(std::string("Assertion '") + expr + "' failed"), std::string::npos)
                        << fw.halted->console;
        }
}

/* ---- the step of `run` ---- */

namespace {

/* A loaded image whose bytes are a vector, with section spans into it. */
struct Image {
        // The storage consists of 32-bit words, which aligns the sections put at multiples of 4.
        // It holds 4096 words, or 16384 bytes, and what is placed in it must fit.
        std::vector<uint32_t> bytes = std::vector<uint32_t>(4096);
        EFI_LOADED_IMAGE_PROTOCOL li{};
        pe_section_span sections[_UNIFIED_SECTION_MAX + 1] = {};
        // The image base points into this object's own storage, so an Image must not be copied:
        // the copy would still refer to the first one's bytes.
        Image() { li.ImageBase = bytes.data(); }
        // Size and offset are entered twice, so the section has the same position and length in
        // both pairs of the span.
        void put(image_section_slot slot, uint64_t offset, const std::vector<uint8_t> &data) {
                std::memcpy((uint8_t *) bytes.data() + offset, data.data(), data.size());
                sections[slot] = { data.size(), offset, data.size(), offset };
        }
};

} // namespace

TEST(install_embedded_devicetree, dtbauto_wins_over_dtb_and_failures_are_logged) {
        Firmware fw;
        Image img;
        auto dtb = blob_of(64), dtbauto = blob_of(96);
        // Without this change the smaller blob would be a prefix of this one, and the content
        // check could not tell which section was used.
        dtbauto[0] = 0xAA;
        img.put(UNIFIED_SECTION_DTB, 0, dtb);
        img.put(UNIFIED_SECTION_DTBAUTO, 1024, dtbauto);
        dt_install_state st{};

        install_embedded_devicetree(&img.li, img.sections, &st);
        EXPECT_TRUE(holds(st.addr, dtbauto));
        EXPECT_EQ(fw.config_table(dtb_guid), (void *) (uintptr_t) st.addr);
        // The restore empties the state, so the next installation starts anew and does not keep
        // this copy as its previous table.
        devicetree_restore(&st);

        // An empty span counts as a missing section, so the other one is used.
        img.sections[UNIFIED_SECTION_DTBAUTO] = {};
        install_embedded_devicetree(&img.li, img.sections, &st);
        EXPECT_TRUE(holds(st.addr, dtb));
        devicetree_restore(&st);
        EXPECT_EQ(fw.console(), "");

        // A failed embedded devicetree does not stop the boot. It costs one log line, and the
        // state stays without pages.
        fw.fail_next(Call::AllocatePages, EFI_OUT_OF_RESOURCES);
        install_embedded_devicetree(&img.li, img.sections, &st);
        EXPECT_TRUE(std::regex_match(fw.console(),
                                     std::regex("src/boot/stub:[0-9]+@install_embedded_devicetree: Error loading "
                                                "embedded devicetree, ignoring: Out of resources\r\n")))
                << fw.console();
        EXPECT_EQ(st.n_pages, 0u);

        /* Neither section: nothing happens. */
        fw.clear_console();
        img.sections[UNIFIED_SECTION_DTB] = {};
        install_embedded_devicetree(&img.li, img.sections, &st);
        // The count of 3 covers two successful allocations and the failed one. The call without
        // sections adds none.
        EXPECT_EQ(fw.calls(Call::AllocatePages), 3u);
        EXPECT_EQ(fw.console(), "");
        EXPECT_EQ(fw.live_pages(), 0u);
}

namespace {

struct Addons {
        std::vector<std::vector<uint8_t>> blobs;
        std::vector<std::u16string> names;
        std::vector<addon_blob> records;
        Addons(std::initializer_list<std::pair<std::u16string, size_t>> list) {
                for (auto &[n, size] : list) {
                        names.push_back(n);
                        blobs.push_back(blob_of(size));
                        // Blobs from the same generator start alike, so the first byte is set to
                        // the add-on's number: 1 for the first, 2 for the second.
                        blobs.back()[0] = (uint8_t) names.size();
                }
                // The records point into the names and blobs, so they are made in a second loop.
                // Adding another name could still move the earlier ones in memory and leave their
                // records dangling.
                for (size_t i = 0; i < names.size(); i++)
                        records.push_back({ names[i].data(), blobs[i].data(), blobs[i].size() });
        }
};

} // namespace

// Each add-on replaces the table set before it, so the last one wins. Each is also measured into
// PCR 12 under its file name, with the blob as event data.
TEST(install_addon_devicetrees, each_installs_in_order_and_is_a_tagged_event) {
        Firmware fw;
        fake::Tpm tpm(fw);
        Image img;
        auto embedded = blob_of(64);
        img.put(UNIFIED_SECTION_DTB, 0, embedded);
        Addons addons{ { u"a.addon.efi", 100 }, { u"b.addon.efi", 5000 } };
        dt_install_state st{};
        int measured = -1;

        install_embedded_devicetree(&img.li, img.sections, &st);
        // The add-ons overwrite the address in the state, so the embedded copy's address is noted
        // for the check at the end.
        EFI_PHYSICAL_ADDRESS embedded_copy = st.addr;
        install_addon_devicetrees(&st, addons.records.data(), addons.records.size(), &measured);

        EXPECT_EQ(fw.console(), "");
        EXPECT_EQ(measured, 1);
        EXPECT_TRUE(holds(st.addr, addons.blobs[1]));
        EXPECT_EQ(fw.config_table(dtb_guid), (void *) (uintptr_t) st.addr);
        auto events = tpm.events_for(12);
        ASSERT_EQ(events.size(), 2u);
        for (size_t i = 0; i < 2; i++) {
                EXPECT_EQ(events[i]->tag(), 0x6C46F751u);
                EXPECT_EQ(events[i]->description(), addons.names[i]);
                EXPECT_EQ(events[i]->data, addons.blobs[i]);
        }
        // The embedded devicetree was installed too, but this step leaves no event for it.
        EXPECT_TRUE(tpm.events_for(11).empty());

        /* The exit path: the first add-on's copy becomes the table again and the last copy goes;
         * the earlier copies stay allocated. */
        devicetree_restore(&st);
        ASSERT_NE(fw.config_table(dtb_guid), nullptr);
        EXPECT_TRUE(holds((uintptr_t) fw.config_table(dtb_guid), addons.blobs[0]));
        // Three copies were made and the last one is freed, which leaves the embedded copy and the
        // first add-on's.
        EXPECT_EQ(fw.live_pages(), 2u);
        EXPECT_EQ(fw.pages.count(embedded_copy), 1u);
        EXPECT_TRUE(fw.errors.empty());
}

// With a single add-on, one step back leads to the embedded copy, which becomes the table again
// and must not have been freed.
TEST(install_addon_devicetrees, embedded_then_one_addon_restores_the_embedded_copy) {
        Firmware fw;
        Image img;
        auto embedded = blob_of(64);
        img.put(UNIFIED_SECTION_DTB, 0, embedded);
        Addons addons{ { u"a.addon.efi", 100 } };
        dt_install_state st{};
        int measured = -1;

        install_embedded_devicetree(&img.li, img.sections, &st);
        EFI_PHYSICAL_ADDRESS embedded_copy = st.addr;
        install_addon_devicetrees(&st, addons.records.data(), 1, &measured);
        EXPECT_EQ(measured, 0); /* no TPM */

        devicetree_restore(&st);
        EXPECT_EQ(fw.config_table(dtb_guid), (void *) (uintptr_t) embedded_copy);
        ASSERT_EQ(fw.live_pages(), 1u);
        EXPECT_EQ(fw.pages.begin()->first, embedded_copy);
        EXPECT_TRUE(holds(embedded_copy, embedded));
}

// The two kinds of failure are treated differently: an add-on that cannot be installed is logged
// and passed over, while one that was installed but cannot be measured stops the loop.
TEST(install_addon_devicetrees, a_failed_install_is_skipped_and_a_failed_measurement_ends_the_step) {
        Firmware fw;
        fake::Tpm tpm(fw);
        Addons addons{ { u"a.addon.efi", 10 }, { u"b.addon.efi", 20 }, { u"c.addon.efi", 30 } };
        dt_install_state st{};
        int measured = 1;

        // The allocation failure hits the first add-on, which is then not measured at all. The
        // measurement failure therefore falls on the second.
        fw.fail_next(Call::AllocatePages, EFI_OUT_OF_RESOURCES);
        fw.fail_next(Call::Tcg2HashLogExtendEvent, EFI_DEVICE_ERROR);
        install_addon_devicetrees(&st, addons.records.data(), addons.records.size(), &measured);

        EXPECT_TRUE(std::regex_match(
                fw.console(),
                std::regex("src/boot/stub:[0-9]+@install_addon_devicetrees: Error loading addon devicetree, "
                           "ignoring: Out of resources\r\n"
                           "src/boot/stub:[0-9]+@install_addon_devicetrees: Unable to extend PCR 12 with DTB "
                           "addon 'b.addon.efi': Device error\r\n")))
                << fw.console();
        /* b stays installed; c is neither installed nor measured; the flag is untouched. */
        EXPECT_EQ(measured, 1);
        EXPECT_TRUE(holds(st.addr, addons.blobs[1]));
        EXPECT_EQ(fw.config_table(dtb_guid), (void *) (uintptr_t) st.addr);
        // One allocation failed for the first add-on and one succeeded for the second. The third
        // never got that far.
        EXPECT_EQ(fw.calls(Call::AllocatePages), 2u);
        EXPECT_TRUE(tpm.events_for(12).empty());
}

TEST(install_addon_devicetrees, no_addons_and_a_null_array) {
        {
                // The block ends this Firmware before the next one is created.
                Firmware fw;
                dt_install_state st{};
                int measured = -1;
                install_addon_devicetrees(&st, nullptr, 0, &measured);
                // With nothing to measure the flag keeps its initial value and is not set to 0, as
                // happens without a TPM.
                EXPECT_EQ(measured, -1);
                EXPECT_EQ(fw.calls(Call::AllocatePages), 0u);
        }
        Firmware fw;
        dt_install_state st{};
        int measured = -1;
        // A null array is accepted with a count of 0 only. With a count of 1 the call halts.
        EXPECT_FALSE(fw.guard([&] { install_addon_devicetrees(&st, nullptr, 1, &measured); }));
        EXPECT_NE(fw.halted->console.find("Assertion 'addons || n_addons == 0' failed"), std::string::npos);
}

/* ---- a whole boot ---- */

TEST(boot, devicetrees_are_taken_back_when_run_returns) {
        Firmware fw;
        fake::Tpm tpm(fw);
        int firmware_dt;
        fw.add_config_table(dtb_guid, &firmware_dt);
        auto dtb = blob_of(5000);
        // The kernel section is nothing but the two letters "MZ" and cannot be started, so the
        // boot gets as far as installing the devicetree and then returns.
        fake::StubImage img(fw, { { ".linux", fake::text_bytes("MZ"), {}, {} }, { ".dtb", dtb, {}, {} } });

        ASSERT_TRUE(fw.run_entry());

        /* The kernel did not start: the firmware's table is back and the copy is gone. */
        EXPECT_EQ(fw.config_table(dtb_guid), &firmware_dt);
        // One call installs the copy and the second puts the firmware's table back.
        EXPECT_EQ(fw.calls(Call::InstallConfigurationTable), 2u);
        EXPECT_EQ(fw.live_pages(), 0u);
        EXPECT_EQ(fw.live_pool(), 0u);
        EXPECT_TRUE(fw.errors.empty());
        /* The section was measured once, into PCR 11, with the others. */
        EXPECT_TRUE(tpm.events_for(12).empty());
}
