/* Device-path utilities: the end test, copies with a node replaced, file paths, the text form,
 * the partition UUID of a handle and the image's own drop-in directory. */
#pragma once

#include "efi/efi.h"
#include "efi/protocol/device-path.h"
#include "log.h"

static inline bool device_path_is_end(const EFI_DEVICE_PATH_PROTOCOL *dp) {
        /* Reported as this header's, whichever module includes it. */
        if (!dp)
                efi_assert("dp", "src/boot/device-path-util", __LINE__, __func__);
        return dp->Type == END_DEVICE_PATH_TYPE && dp->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

/* Every walk moves by the node's length; a node shorter than its own header would stall the
 * walk or send it off at odd offsets, so such a path is refused rather than followed. */
static inline bool device_path_node_is_valid(const EFI_DEVICE_PATH_PROTOCOL *dp) {
        return dp->Length >= sizeof(EFI_DEVICE_PATH_PROTOCOL);
}

static inline const EFI_DEVICE_PATH_PROTOCOL *device_path_next_node(const EFI_DEVICE_PATH_PROTOCOL *dp) {
        return (const EFI_DEVICE_PATH_PROTOCOL *) ((const uint8_t *) dp + dp->Length);
}

EFI_DEVICE_PATH_PROTOCOL *device_path_replace_node(const EFI_DEVICE_PATH_PROTOCOL *path,
                                                   const EFI_DEVICE_PATH_PROTOCOL *node,
                                                   const EFI_DEVICE_PATH_PROTOCOL *new_node);
EFI_STATUS make_file_device_path(EFI_HANDLE device, const char16_t *file, EFI_DEVICE_PATH_PROTOCOL **ret_dp);
EFI_STATUS device_path_to_str(const EFI_DEVICE_PATH_PROTOCOL *dp, char16_t **ret);
char16_t *partition_uuid_of_handle(EFI_HANDLE handle);
char16_t *extra_dir_for_image(const EFI_DEVICE_PATH_PROTOCOL *file_path);
