/* Devicetree checks and installation: the root "compatible" lookup of blobs from images and
 * add-ons (and of the firmware's own table), installation through the firmware's fixup protocol
 * and the restore on the way out. No page may be left that no table ever pointed at. */
#include <set>

#include "boot/devicetree.h"
#include "boot/efi/protocol/devicetree-fixup.h"
#include "boot/stub.h"
#include "boot/util.h"
#include "firmware/fdt.h"
#include "harness.h"

// Runs up to three fuzzed blobs through the devicetree match, the installation and the restore, on
// a fake firmware that can be told to fail. The entry point replaces InstallConfigurationTable
// with recording_install, which notes the tables that went in, and may offer the fixup protocol,
// whose answers come from a script in the input. Both callbacks work on file-level state, which
// the entry point sets anew before the stub code runs. Afterwards the noted tables are held
// against the pages still allocated, so a page left behind without ever being installed is
// reported.
static constexpr EFI_GUID dtb_guid = EFI_DTB_TABLE_GUID;

enum : uint8_t {
        MODE_FIRMWARE_DTB = 1 << 0, /* the first part is the firmware's own devicetree */
        MODE_FIXUP = 1 << 1,        /* the firmware has the fixup protocol, answering from the script */
        MODE_INSTALL_FAILS = 1 << 2, /* the first InstallConfigurationTable fails */
        MODE_RESTORE_FAILS = 1 << 3, /* the restore's InstallConfigurationTable fails */
};

// Points into the entry point's local script, so it is valid only during that run. The protocol
// call carries no context of the harness's own, hence the statics.
static const uint8_t *fixup_script;
static size_t fixup_script_len, fixup_calls;

// Takes one script byte per call, the low two bits choosing the answer; calls past the end of the
// script read 0 and succeed. The blob itself is left untouched.
static EFI_STATUS EFIAPI fixup(EFI_DT_FIXUP_PROTOCOL *, void *fdt, UINTN *size, UINT32) {
        uint8_t op = fixup_calls < fixup_script_len ? fixup_script[fixup_calls] : 0;
        fixup_calls++;
        switch (op & 3) {
        // The upper six bits plus one are the pages asked for: op 5 asks for 2 pages (8192 bytes),
        // op 0xFD for the largest size, 64 pages. The size passed in is ignored, so the answer may
        // even be smaller than it.
        case 1: /* more room, in pages */
                *size = (UINTN) ((op >> 2) + 1) * EFI_PAGE_SIZE;
                return EFI_BUFFER_TOO_SMALL;
        case 2:
                return EFI_DEVICE_ERROR;
        default:
                return EFI_SUCCESS;
        }
}

// Addresses of tables the firmware accepted during this run. An entry stays when another table
// replaces it, because such a copy may still be needed by a restore.
static std::set<void *> installed;
static bool installing, fail_first_install, fail_restore;
static decltype(EFI_BOOT_SERVICES::InstallConfigurationTable) firmware_install;
/* Fails the first call of an installation, or the restore's call, when asked. */
static EFI_STATUS EFIAPI recording_install(const EFI_GUID *guid, void *table) {
        // The flag is cleared on use, so one call fails and the next one in the same installation
        // goes through.
        if (installing && fail_first_install) {
                fail_first_install = false;
                return EFI_OUT_OF_RESOURCES;
        }
        if (!installing && fail_restore)
                return EFI_DEVICE_ERROR;
        // Recorded only after success, so a copy whose installation failed still counts as stray
        // if its pages are not freed. A null table is a removal and has no address to note.
        EFI_STATUS err = firmware_install(guid, table);
        if (err == EFI_SUCCESS && table)
                installed.insert(table);
        return err;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        fuzz::Input in(data, size);
        uint8_t mode = in.u8();
        std::vector<uint8_t> script = in.part();
        std::vector<uint8_t> firmware = (mode & MODE_FIRMWARE_DTB) ? in.part() : std::vector<uint8_t>{};
        std::vector<fuzz::Bytes> blobs;
        // The first two blobs are parts and the third takes whatever is left; the loop ends early
        // when the input runs out, so there may be no blob at all.
        for (int i = 0; i < 3 && in.remaining() > 0; i++) {
                auto b = i == 2 ? in.rest() : in.part();
                blobs.emplace_back(b.data(), b.size());
        }

        fake::Firmware fw;
        fuzz::limit_memory(fw);
        installed.clear();
        // The original is saved before the slot is overwritten, since recording_install forwards
        // to it. The firmware object is new in each run, so the hook has to be set each time.
        firmware_install = fw.bs.InstallConfigurationTable;
        fw.bs.InstallConfigurationTable = recording_install;

        fixup_script = script.data();
        fixup_script_len = script.size();
        fixup_calls = 0;
        EFI_DT_FIXUP_PROTOCOL fixup_protocol{ 0x00010000, fixup };
        if (mode & MODE_FIXUP)
                fw.install(fw.new_handle(), &fixup_protocol);
        // Set again for each run, as recording_install clears this flag when it uses it.
        fail_first_install = mode & MODE_INSTALL_FAILS;
        fail_restore = mode & MODE_RESTORE_FAILS;

        fuzz::Bytes firmware_dtb;
        fuzz::install_firmware_devicetree(fw, firmware, firmware_dtb);

        std::vector<addon_blob> addons;
        std::u16string name = u"board.addon.efi";
        // A halt during the installation skips the line that clears this flag, so it may still be
        // set from an earlier run.
        installing = false;
        fuzz::run_guarded(
                fw,
                [&] {
                        // Stays null without a firmware table or without a compatible in it; the
                        // match below then uses "acme,roadrunner", the name the seeds' first blob
                        // carries.
                        const char *firmware_compat = nullptr;
                        if (void *t = devicetree_find_table()) {
                                firmware_compat = devicetree_get_compatible(t);
                                if (firmware_compat &&
                                    ((const uint8_t *) firmware_compat < firmware_dtb.data() ||
                                     (const uint8_t *) firmware_compat >= firmware_dtb.data() + firmware_dtb.size()))
                                        fuzz::finding(&fw, "firmware compatible outside its table");
                        }
                        for (auto &b : blobs) {
                                if (b.size() == 0)
                                        continue;
                                EFI_STATUS err = devicetree_match_by_compatible(
                                        b.data(), b.size(), firmware_compat ? firmware_compat : "acme,roadrunner");
                                // Match, no match and malformed blob are the only answers allowed.
                                if (err != EFI_SUCCESS && err != EFI_NOT_FOUND && err != EFI_INVALID_PARAMETER)
                                        fuzz::finding(&fw, "unexpected status from the compatible match");
                                // Anything but EFI_INVALID_PARAMETER means the blob was accepted,
                                // so it must have a compatible string whose NUL also lies inside.
                                // In a blob of 56 bytes, a string of 15 characters at offset 40
                                // has its NUL at 55, the last valid offset.
                                if (err != EFI_INVALID_PARAMETER) {
                                        const char *c = devicetree_get_compatible(b.data());
                                        if (!c || (const uint8_t *) c < b.data() ||
                                            (const uint8_t *) c + strlen(c) >= b.data() + b.size())
                                                fuzz::finding(&fw, "compatible string outside the blob");
                                }
                                // Blobs that did not match or were malformed are added too, so the
                                // installation has to cope with them by itself. The entries point
                                // into name and blobs, which outlive the body.
                                addons.push_back({ name.data(), b.data(), b.size() });
                        }

                        dt_install_state state = {};
                        int measured = -1;
                        // Tells recording_install which of the two failures applies: the one for
                        // the installation while set, the one for the restore once cleared.
                        installing = true;
                        install_addon_devicetrees(&state, addons.data(), addons.size(), &measured);
                        installing = false;
                        devicetree_restore(&state);
                },
                fuzz::allocation_halts);

        /* What stays installed is the firmware's table or a copy whose pages are still there (the
         * restore puts back the table the last installation found, which may be an earlier copy). */
        void *table = fw.config_table(dtb_guid);
        // fw.pages is keyed by the start address of an allocation, so a table has to sit at the
        // start of one to count as still there.
        if (table && table != firmware_dtb.data() && !fw.pages.count((uintptr_t) table))
                fuzz::finding(&fw, "the devicetree table points to pages that were released");
        /* Copies that were installed may stay (a table put back may point to one); no other. */
        std::vector<uintptr_t> stray;
        for (auto &[addr, a] : fw.pages)
                if (!installed.count((void *) addr))
                        stray.push_back(addr);
        if (!stray.empty())
                fuzz::finding(&fw, "devicetree pages left that no table pointed to");
        // The pages left at this point have all been installed at some time, so their number is
        // what expect_clean is told to accept.
        size_t kept = fw.pages.size();
        fuzz::expect_clean(fw, 0, 0, kept);
        return 0;
}

std::vector<std::vector<uint8_t>> fuzz::seeds() {
        std::vector<std::vector<uint8_t>> out;
        auto a = fake::fdt_blob("acme,roadrunner"), b = fake::fdt_blob("acme,coyote");
        fake::Fdt nested;
        // The length of 26 covers both strings with their NULs (15 + 1 + 9 + 1), making a list of
        // two names.
        nested.begin().prop("model", "Roadrunner").prop("compatible", std::string("acme,roadrunner\0acme,bird\0", 26));
        // The inner "compatible" belongs to cpus, not to the root. Token 2 closes a node, here
        // cpus and then the root, and 9 ends the structure block.
        nested.begin("cpus").prop("compatible", "x").token(2).token(2).token(9);
        nested.build();
        std::vector<uint8_t> c(nested.bytes(), nested.bytes() + nested.size);

        auto add = [&](uint8_t mode, const std::vector<uint8_t> &script, const std::vector<uint8_t> &firmware,
                       const std::vector<std::vector<uint8_t>> &blobs) {
                InputWriter w;
                w.u8(mode).part(script);
                if (mode & MODE_FIRMWARE_DTB)
                        w.part(firmware);
                // Mirrors the reader: the third blob is written as the rest, the others as parts.
                for (size_t i = 0; i < blobs.size(); i++)
                        if (i == 2)
                                w.rest(blobs[i]);
                        else
                                w.part(blobs[i]);
                out.push_back(w.bytes);
        };
        add(0, {}, {}, { a });
        add(0, {}, {}, { a, b, c });
        // The firmware is "acme,coyote" here, so of the two blobs only the second carries its
        // name.
        add(MODE_FIRMWARE_DTB, {}, b, { a, b });
        // The script succeeds, then asks for 2 pages (1 | 4 is 5), then succeeds again.
        add(MODE_FIXUP, { 0, 1 | 4, 0 }, {}, { a, c });
        add(MODE_FIXUP | MODE_FIRMWARE_DTB, { 2, 0, 1, 0 }, a, { a, b, c });
        add(MODE_INSTALL_FAILS, {}, {}, { a, b });
        // 1 | 8 is 9 and asks for 3 pages; the call after it gets a device error.
        add(MODE_INSTALL_FAILS | MODE_FIRMWARE_DTB | MODE_FIXUP, { 1 | 8, 2 }, c, { c, a });
        return out;
}
