#include <gtest/gtest.h>

#include <regex>

#include "boot/stub.h"
#include "firmware/fake.h"

using fake::Call;
using fake::Firmware;

TEST(stub_entry, missing_loaded_image_ends_the_boot_with_one_message_and_a_pause) {
        Firmware fw;

        auto status = fw.run_entry();
        ASSERT_TRUE(status);
        /* The image handle carries no loaded-image protocol. */
        EXPECT_EQ(*status, EFI_UNSUPPORTED);
        EXPECT_TRUE(std::regex_match(
                fw.console(),
                std::regex("src/boot/stub:[0-9]+@run: Error getting a LoadedImageProtocol handle: Unsupported\r\n")))
                << fw.console();
        EXPECT_EQ(fw.outputs[0].attribute, EFI_LIGHTRED);
        EXPECT_EQ(fw.stalls, std::vector<uint64_t>{ 2500000 });
        EXPECT_EQ(log_pending_count, 0u);
        EXPECT_EQ(fw.live_pool(), 0u);
        EXPECT_EQ(fw.live_pages(), 0u);
        EXPECT_TRUE(fw.errors.empty());
        EXPECT_EQ(ST, &fw.st);
        EXPECT_EQ(BS, &fw.bs);
        EXPECT_EQ(RT, &fw.rt);
}

TEST(stub_entry, handle_protocol_failure_status_is_returned) {
        Firmware fw;
        fw.fail_next(Call::HandleProtocol, EFI_DEVICE_ERROR);
        EXPECT_EQ(fw.run_entry(), EFI_DEVICE_ERROR);
        EXPECT_NE(fw.console().find("Error getting a LoadedImageProtocol handle: Device error"), std::string::npos);
}

TEST(fake, multiple_protocol_interfaces_install_and_uninstall_together) {
        Firmware fw;
        static constexpr EFI_GUID a = { 1, 2, 3, { 4 } }, b = { 5, 6, 7, { 8 } };
        int x, y;
        EFI_HANDLE h = nullptr;
        EXPECT_EQ(BS->InstallMultipleProtocolInterfaces(&h, &a, &x, &b, &y, nullptr), EFI_SUCCESS);
        EXPECT_EQ(fw.find(h, a), &x);
        EXPECT_EQ(fw.find(h, b), &y);
        EXPECT_EQ(BS->UninstallMultipleProtocolInterfaces(h, &a, &y, nullptr), EFI_INVALID_PARAMETER);
        EXPECT_EQ(BS->UninstallMultipleProtocolInterfaces(h, &a, &x, &b, &y, nullptr), EFI_SUCCESS);
        EXPECT_EQ(fw.find(h, a), nullptr);
}
