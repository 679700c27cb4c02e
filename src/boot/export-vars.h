/* The Loader variables: where the image came from and which firmware ran it, for a system that
 * was not started through a boot manager that set them already. */
#pragma once

#include "efi/protocol/loaded-image.h"

void export_common_variables(EFI_LOADED_IMAGE_PROTOCOL *loaded_image);
