/* `.hwids` matching: the device-entry walk of a table from an image against the CHIDs of a fixed
 * machine (or of one without SMBIOS). The entry handed back must lie wholly inside the table. */
#include "boot/chid.h"
#include "boot/util.h"
#include "firmware/smbios.h"
#include "harness.h"

// The first input byte is the mode, of which only bit 0 is read. All bytes after it are the table,
// so an input of one byte tests an empty table.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        fuzz::Input in(data, size);
        uint8_t mode = in.u8();
        std::vector<uint8_t> bytes = in.rest();

        fake::Firmware fw;
        fake::Smbios smbios(fw);
        if (mode & 1)
                fuzz::install_machine_smbios(smbios);
        fuzz::Bytes table(bytes.data(), bytes.size());

        fuzz::run_guarded(fw, [&] {
                const hwid_device_entry *entry = nullptr;
                EFI_STATUS err = chid_match(table.data(), table.size(), &entry);
                // EFI_SUCCESS obliges chid_match to have set entry, which starts as null.
                // EFI_NOT_FOUND and EFI_UNSUPPORTED are ordinary answers; any other status is a
                // finding.
                if (err == EFI_SUCCESS) {
                        const uint8_t *e = (const uint8_t *) entry;
                        // The end is checked as well as the start: an entry that begins in the
                        // table's last byte is a finding too. This stands before the descriptor is
                        // read through the same pointer.
                        if (!entry || e < table.data() || e + sizeof(*entry) > table.data() + table.size())
                                fuzz::finding(&fw, "matched entry outside the table");
                        if (entry->descriptor != HWID_DEVICE_DESCRIPTOR)
                                fuzz::finding(&fw, "matched entry is not a device entry");
                } else if (err != EFI_NOT_FOUND && err != EFI_UNSUPPORTED)
                        fuzz::finding(&fw, "unexpected status from chid_match");
        });
        fuzz::expect_clean(fw);
        return 0;
}

std::vector<std::vector<uint8_t>> fuzz::seeds() {
        auto chids = machine_chids();
        EFI_GUID other = { 0x01020304, 0x0506, 0x0708, { 9, 10, 11, 12, 13, 14, 15, 16 } };
        std::vector<std::vector<uint8_t>> out;
        auto add = [&](uint8_t mode, const std::vector<uint8_t> &t) { out.push_back(InputWriter().u8(mode).rest(t).bytes); };
        add(1, hwids_table({ { chids[3], "acme,roadrunner" } }));
        add(1, hwids_table({ { other, "acme,coyote" }, { chids[10], "" }, { chids[0], "acme,rr" } }));
        // The same table as in the first seed, but with bit 0 clear, so no SMBIOS data is
        // installed to derive CHIDs from.
        add(0, hwids_table({ { chids[3], "acme,roadrunner" } }));
        add(1, hwids_table({ { other, "" } }));
        return out;
}
