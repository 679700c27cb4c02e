/* The boot splash: an uncompressed BMP drawn centred on a filled screen. */
#pragma once

#include "efi/efi.h"
#include "efi/protocol/graphics-output.h"

/* Every refusal is silent; the status only tells a caller (or a test) how far it got. */
EFI_STATUS graphics_splash(const uint8_t *content, size_t len, EFI_GRAPHICS_OUTPUT_BLT_PIXEL background);
