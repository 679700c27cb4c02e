/* shim's lock protocol: Verify, called in the System V convention, accepts exactly the images the
 * test has marked as signed by shim's keys and records every call. */
#pragma once

#include <cstdint>
#include <vector>

#include "boot/efi/protocol/shim-lock.h"
#include "firmware/fake.h"

namespace fake {

class ShimLock {
    public:
        static ShimLock *current;

        explicit ShimLock(Firmware &fw);
        ~ShimLock();
        ShimLock(const ShimLock &) = delete;
        ShimLock &operator=(const ShimLock &) = delete;

        SHIM_LOCK_PROTOCOL proto{};
        EFI_HANDLE handle;

        /* Images that Verify accepts, byte for byte. */
        std::vector<std::vector<uint8_t>> signed_images;

        struct VerifyCall {
                const void *buffer;
                uint32_t size;
                std::vector<uint8_t> bytes;
        };
        std::vector<VerifyCall> calls;

        EFI_STATUS Verify(void *buffer, UINT32 size);

    private:
        Firmware &fw;
};

} // namespace fake
