/*
 * Installs one or both security protocols on the fake firmware; each hook logs its arguments with
 * a copy of the path bytes, then returns a status field that the caller can set.
 */
#include "firmware/security.h"

#include <stdexcept>

namespace fake {

// A null path gives an empty vector. The bytes are copied so that a log entry still holds the path
// after the caller changes or frees it.
static std::vector<uint8_t> path_bytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
        if (!path)
                return {};
        const uint8_t *p = (const uint8_t *) path;
        return std::vector<uint8_t>(p, p + device_path_size(path));
}

Security *Security::current = nullptr;

Security::Security(Firmware &fw, bool with_security, bool with_security2) {
        if (current)
                throw std::logic_error("only one fake security protocol pair at a time");
        current = this;
        // These two fields keep the original function pointers even after a protocol member has
        // been overwritten, so the two can be compared or the member restored.
        firmware_hook = Wrap<&Security::FileAuthenticationState>::call;
        firmware_hook2 = Wrap<&Security::FileAuthentication>::call;
        security.FileAuthenticationState = firmware_hook;
        security2.FileAuthentication = firmware_hook2;
        if (with_security)
                fw.install(fw.new_handle(), &security);
        if (with_security2)
                fw.install(fw.new_handle(), &security2);
}

Security::~Security() {
        current = nullptr;
}

EFI_STATUS Security::FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL *self, UINT32 authentication_status,
                                             const EFI_DEVICE_PATH_PROTOCOL *file) {
        // Logged before the status is returned, so refusals are recorded too.
        state_calls.push_back({ self, authentication_status, file, path_bytes(file) });
        return state_status;
}

EFI_STATUS Security::FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL *self,
                                        const EFI_DEVICE_PATH_PROTOCOL *device_path, void *buffer, UINTN size,
                                        BOOLEAN boot_policy) {
        file_calls.push_back({ self, device_path, buffer, size, boot_policy, path_bytes(device_path) });
        return file_status;
}

} // namespace fake
