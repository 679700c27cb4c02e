#include "firmware/shim.h"

#include <stdexcept>

namespace fake {

ShimLock *ShimLock::current = nullptr;

/* shim is built for the System V convention. Declared so here, the thunk only fits the protocol
 * member if the member is declared with that convention too. */
static EFI_STATUS EFI_SYSV verify_thunk(void *buffer, UINT32 size) {
        return ShimLock::current->Verify(buffer, size);
}

ShimLock::ShimLock(Firmware &f) : fw(f) {
        if (current)
                throw std::logic_error("only one fake shim at a time");
        current = this;
        proto.Verify = verify_thunk;
        handle = fw.new_handle();
        fw.install(handle, &proto);
}

ShimLock::~ShimLock() {
        current = nullptr;
}

EFI_STATUS ShimLock::Verify(void *buffer, UINT32 size) {
        const uint8_t *p = (const uint8_t *) buffer;
        calls.push_back({ buffer, size, p ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>{} });
        if (auto e = fw.enter(Call::ShimVerify))
                return *e;
        for (auto &image : signed_images)
                if (calls.back().bytes == image)
                        return EFI_SUCCESS;
        return EFI_SECURITY_VIOLATION;
}

} // namespace fake
