/* The console's text/graphics switch, where the firmware has one. */
#pragma once

#include "efi/efi.h"

/* True asks for graphics mode, false for text mode. Firmware without the switch succeeds. */
EFI_STATUS set_console_graphics(bool graphics);
