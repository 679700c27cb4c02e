/*
 * Describes the protocol that reports and switches the console mode. Since only some firmware has
 * it, a caller must cope with its absence; where it exists, GetMode tells whether SetMode is
 * needed at all.
 */
#pragma once

#include "../efi.h"

/* The EFI 1.x switch between a text and a graphics console that some firmware still keeps. */
typedef enum {
        EfiConsoleControlScreenText,
        EfiConsoleControlScreenGraphics,
        /* Marks the end of the valid modes and is not itself one to pass to SetMode. */
        EfiConsoleControlScreenMaxValue,
} EFI_CONSOLE_CONTROL_SCREEN_MODE;

typedef struct EFI_CONSOLE_CONTROL_PROTOCOL EFI_CONSOLE_CONTROL_PROTOCOL;
struct EFI_CONSOLE_CONTROL_PROTOCOL {
        EFI_STATUS (EFIAPI *GetMode)(EFI_CONSOLE_CONTROL_PROTOCOL *This, EFI_CONSOLE_CONTROL_SCREEN_MODE *Mode,
                                     BOOLEAN *GopUgaExists, BOOLEAN *StdInLocked);
        EFI_STATUS (EFIAPI *SetMode)(EFI_CONSOLE_CONTROL_PROTOCOL *This, EFI_CONSOLE_CONTROL_SCREEN_MODE Mode);
        EFI_STATUS (EFIAPI *LockStdIn)(EFI_CONSOLE_CONTROL_PROTOCOL *This, CHAR16 *Password);
};

EFI_PROTOCOL_GUID(EFI_CONSOLE_CONTROL_PROTOCOL,
                  { 0xf42f7782, 0x012e, 0x4c12, { 0x99, 0x56, 0x49, 0xf9, 0x43, 0x04, 0xf7, 0x21 } });
