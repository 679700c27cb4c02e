/* The security override: for one LoadImage call, images that one of our validators vouches for
 * pass without the firmware's own verification. */
#pragma once

#include "efi/efi.h"
#include "efi/protocol/security.h"

/* True admits the image. `file_buffer` is null (and `file_size` 0) when the firmware asks by
 * device path alone. */
typedef bool (*image_validator)(const void *context, const EFI_DEVICE_PATH_PROTOCOL *device_path,
                                const void *file_buffer, size_t file_size);

struct security_override {
        EFI_SECURITY_ARCH_PROTOCOL *security;
        EFI_SECURITY2_ARCH_PROTOCOL *security2;
        EFI_SECURITY_FILE_AUTHENTICATION_STATE original_hook;
        EFI_SECURITY2_FILE_AUTHENTICATION original_hook2;
        image_validator validator;
        const void *validator_context;
};

extern struct security_override security_override;

/* Call right before the one LoadImage that may admit through `validator`... */
void security_override_install(image_validator validator, const void *validator_context);
/* ...and right after it, whatever it returned. */
void security_override_restore(void);
