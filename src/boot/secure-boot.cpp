#include "secure-boot.h"

#include "util.h"

struct security_override security_override = {};

static EFI_STATUS EFIAPI security_hook(const EFI_SECURITY_ARCH_PROTOCOL *This, UINT32 authentication_status,
                                       const EFI_DEVICE_PATH_PROTOCOL *file) {
        assert(security_override.validator);
        assert(security_override.security);
        assert(security_override.original_hook);

        if (security_override.validator(security_override.validator_context, file, nullptr, 0))
                return EFI_SUCCESS;

        /* The firmware's hook decides as if we had never been there, on its own instance. */
        return security_override.original_hook(security_override.security, authentication_status, file);
}

static EFI_STATUS EFIAPI security2_hook(const EFI_SECURITY2_ARCH_PROTOCOL *This,
                                        const EFI_DEVICE_PATH_PROTOCOL *device_path, void *file_buffer,
                                        UINTN file_size, BOOLEAN boot_policy) {
        assert(security_override.validator);
        assert(security_override.security2);
        assert(security_override.original_hook2);

        if (security_override.validator(security_override.validator_context, device_path, file_buffer, file_size))
                return EFI_SUCCESS;

        return security_override.original_hook2(security_override.security2, device_path, file_buffer, file_size,
                                                boot_policy);
}

void security_override_install(image_validator validator, const void *validator_context) {
        /* Saved hooks of an earlier install were put back already; saving our own hooks as the
         * firmware's would loop. */
        security_override = {};
        security_override.validator = validator;
        security_override.validator_context = validator_context;

        EFI_SECURITY_ARCH_PROTOCOL *security = nullptr;
        if (locate_protocol(&security) == EFI_SUCCESS && security) {
                security_override.security = security;
                security_override.original_hook = security->FileAuthenticationState;
                security->FileAuthenticationState = security_hook;
        }

        EFI_SECURITY2_ARCH_PROTOCOL *security2 = nullptr;
        if (locate_protocol(&security2) == EFI_SUCCESS && security2) {
                security_override.security2 = security2;
                security_override.original_hook2 = security2->FileAuthentication;
                security2->FileAuthentication = security2_hook;
        }
}

void security_override_restore(void) {
        /* Exactly what the install saved goes back, null included: a hook of ours left behind
         * would be saved as the firmware's by the next install. */
        if (security_override.security)
                security_override.security->FileAuthenticationState = security_override.original_hook;
        if (security_override.security2)
                security_override.security2->FileAuthentication = security_override.original_hook2;
}
