/* The platform's Security Arch and Security2 Arch protocols: their own hooks record each call and
 * answer with a status the test chooses. */
#pragma once

#include <vector>

#include "boot/efi/protocol/security.h"
#include "firmware/fake.h"

namespace fake {

class Security {
    public:
        static Security *current;

        explicit Security(Firmware &fw, bool with_security = true, bool with_security2 = true);
        ~Security();

        EFI_SECURITY_ARCH_PROTOCOL security{};
        EFI_SECURITY2_ARCH_PROTOCOL security2{};
        EFI_SECURITY_FILE_AUTHENTICATION_STATE firmware_hook;
        EFI_SECURITY2_FILE_AUTHENTICATION firmware_hook2;

        /* What the firmware's own verification answers. */
        EFI_STATUS state_status = EFI_SUCCESS, file_status = EFI_SUCCESS;

        struct StateCall {
                const EFI_SECURITY_ARCH_PROTOCOL *self;
                UINT32 authentication_status;
                const EFI_DEVICE_PATH_PROTOCOL *file;
                std::vector<uint8_t> file_bytes; /* the path as it stood during the call */
        };
        struct FileCall {
                const EFI_SECURITY2_ARCH_PROTOCOL *self;
                const EFI_DEVICE_PATH_PROTOCOL *device_path;
                void *buffer;
                UINTN size;
                BOOLEAN boot_policy;
                std::vector<uint8_t> path_bytes;
        };
        std::vector<StateCall> state_calls;
        std::vector<FileCall> file_calls;

        EFI_STATUS FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL *self, UINT32 authentication_status,
                                           const EFI_DEVICE_PATH_PROTOCOL *file);
        EFI_STATUS FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL *self,
                                      const EFI_DEVICE_PATH_PROTOCOL *device_path, void *buffer, UINTN size,
                                      BOOLEAN boot_policy);
};

} // namespace fake
