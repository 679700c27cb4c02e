/*
 * Checks which Loader* variables export_common_variables writes, from which source, and when it
 * leaves them alone. A test fills in a fake system table and a loaded image protocol, calls the
 * function and reads the variable store back through str_var. The call takes no firmware argument,
 * so the Firmware object must exist before it. Device path bytes belong to the test and must
 * outlive the call, since only raw pointers to them are passed on.
 */
#include <gtest/gtest.h>

#include "boot/efi/protocol/device-path.h"
#include "boot/efivars.h"
#include "boot/export-vars.h"
#include "firmware/fake.h"

using fake::Call;
using fake::Firmware;
using bytes = std::vector<uint8_t>;

// Returns nullopt for an absent variable, so that a test can tell it from an empty string. A
// present one must hold whole UTF-16 units ending in a NUL. Exactly one NUL is dropped, so a
// doubled terminator would still show up as a mismatch.
static std::optional<std::u16string> str_var(const Firmware &fw, const std::u16string &name) {
        const fake::Variable *v = fw.variable(loader_guid, name);
        if (!v)
                return std::nullopt;
        EXPECT_EQ(v->attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS) << fake::to_utf8(name);
        EXPECT_EQ(v->data.size() % 2, 0u);
        std::u16string s((const char16_t *) v->data.data(), v->data.size() / 2);
        EXPECT_EQ(s.back(), u'\0') << fake::to_utf8(name);
        s.pop_back();
        return s;
}

// Builds a 6-byte PCI node, a 42-byte hard drive node and an end node. In the hard drive node the
// header, partition number, start and size fill 24 bytes; 16 signature bytes and two type bytes
// bring it to 42. The first three GUID fields are little-endian, so 33 22 11 00 55 44 77 66 reads
// back as 00112233-4455-6677.
static bytes gpt_disk() {
        bytes d = { 1, 1, 6, 0, 0, 2 }; /* PCI */
        bytes hd = { 4, 1, 42, 0 };
        hd.resize(24, 0);
        for (uint8_t b : { 0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF })
                hd.push_back(b);
        hd.push_back(2);
        hd.push_back(2);
        d.insert(d.end(), hd.begin(), hd.end());
        bytes end = fake::device_path_end();
        d.insert(d.end(), end.begin(), end.end());
        return d;
}

TEST(export_vars, loader_variables_from_the_firmware_and_the_image) {
        struct {
                const char *name;
                // Both revisions hold the major number in the upper 16 bits and the minor in the
                // lower: 0x0002005A is 2 and 90, and 0x00030005 is printed as 3.05 because the
                // minor gets at least two digits.
                uint32_t st_revision, fw_revision;
                std::u16string vendor;
                bool device, file_path, gpt;
                std::u16string type, info;
        } cases[] = {
                { "direct boot", 0x0002005A, 0x00010000, u"Vendor", true, true, true, u"UEFI 2.90", u"Vendor 1.00" },
                { "odd revisions", 0x00020046, 0x00030005, u"EDK II", false, false, false, u"UEFI 2.70", u"EDK II 3.05" },
                { "disk without gpt node", 0x0002005A, 0xFFFFFFFF, u"V", true, true, false, u"UEFI 2.90", u"V 65535.65535" },
        };
        for (auto &c : cases) {
                Firmware fw;
                fw.st.Hdr.Revision = c.st_revision;
                fw.st.FirmwareRevision = c.fw_revision;
                fw.firmware_vendor = c.vendor;
                // The table keeps a raw pointer, so it is taken after the string has its final
                // value.
                fw.st.FirmwareVendor = fw.firmware_vendor.data();

                bytes disk = gpt_disk();
                // Cuts out bytes 6 to 47, the hard drive node, so that the end node follows the
                // PCI node directly.
                if (!c.gpt)
                        disk.erase(disk.begin() + 6, disk.begin() + 48);
                bytes path = fake::device_path_file(u"\\EFI\\Linux\\x.efi");
                bytes end = fake::device_path_end();
                path.insert(path.end(), end.begin(), end.end());

                EFI_LOADED_IMAGE_PROTOCOL li{};
                if (c.device) {
                        li.DeviceHandle = fw.new_handle();
                        fw.install(li.DeviceHandle, *guid_of<EFI_DEVICE_PATH_PROTOCOL>(), disk.data());
                }
                if (c.file_path)
                        li.FilePath = (EFI_DEVICE_PATH_PROTOCOL *) path.data();

                export_common_variables(&li);
                EXPECT_EQ(str_var(fw, u"LoaderFirmwareType"), c.type) << c.name;
                EXPECT_EQ(str_var(fw, u"LoaderFirmwareInfo"), c.info) << c.name;
                EXPECT_EQ(str_var(fw, u"LoaderDevicePartUUID"),
                          c.device && c.gpt ? std::optional<std::u16string>(u"00112233-4455-6677-8899-AABBCCDDEEFF")
                                            : std::nullopt)
                        << c.name;
                EXPECT_EQ(str_var(fw, u"LoaderImageIdentifier"),
                          c.file_path ? std::optional<std::u16string>(u"\\EFI\\Linux\\x.efi") : std::nullopt)
                        << c.name;
                EXPECT_EQ(fw.live_pool(), 0u) << c.name;
                EXPECT_TRUE(fw.console().empty()) << c.name;
        }
}

TEST(export_vars, variables_a_boot_manager_set_are_left_alone) {
        Firmware fw;
        const std::u16string names[] = { u"LoaderDevicePartUUID", u"LoaderImageIdentifier", u"LoaderFirmwareInfo",
                                         u"LoaderFirmwareType" };
        // The seeded value has no NUL, and attributes 7 add non-volatile to the two that the
        // export uses, so a rewrite would be visible.
        for (auto &n : names)
                fw.set_variable(loader_guid, n, { 'x', 0 }, 7);

        bytes disk = gpt_disk();
        bytes path = fake::device_path_file(u"\\a.efi");
        bytes end = fake::device_path_end();
        path.insert(path.end(), end.begin(), end.end());
        EFI_LOADED_IMAGE_PROTOCOL li{};
        li.DeviceHandle = fw.new_handle();
        fw.install(li.DeviceHandle, *guid_of<EFI_DEVICE_PATH_PROTOCOL>(), disk.data());
        li.FilePath = (EFI_DEVICE_PATH_PROTOCOL *) path.data();

        export_common_variables(&li);
        EXPECT_EQ(fw.calls(Call::SetVariable), 0u);
        for (auto &n : names)
                EXPECT_EQ(fw.variable(loader_guid, n)->data, (bytes{ 'x', 0 }));

        /* A read that fails for another reason counts as absent. */
        fw.get_variable_hook = [](const char16_t *name, const EFI_GUID *, UINTN *, void *) -> std::optional<EFI_STATUS> {
                if (std::u16string(name) == u"LoaderFirmwareType")
                        return EFI_DEVICE_ERROR;
                return std::nullopt;
        };
        export_common_variables(&li);
        // The counter still runs from the first export. The one write is for the variable whose
        // read failed; the three others still count as present.
        EXPECT_EQ(fw.calls(Call::SetVariable), 1u);
        EXPECT_EQ(str_var(fw, u"LoaderFirmwareType"), u"UEFI 2.90");
        EXPECT_EQ(fw.live_pool(), 0u);
}

TEST(export_vars, failing_writes_are_silent) {
        Firmware fw;
        fw.fail_always(Call::SetVariable, EFI_WRITE_PROTECTED);
        EFI_LOADED_IMAGE_PROTOCOL li{};
        export_common_variables(&li);
        // With neither a device nor a file path only the type and the info are attempted. The
        // second attempt shows that the first failure does not end the export.
        EXPECT_EQ(fw.calls(Call::SetVariable), 2u);
        EXPECT_TRUE(fw.console().empty());
        EXPECT_EQ(fw.live_pool(), 0u);
}
