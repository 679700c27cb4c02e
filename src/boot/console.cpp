/*
 * Switches the firmware console between text and graphics mode, touching it only when the current
 * mode differs from the wanted one.
 */
#include "console.h"

#include "efi/protocol/console-control.h"
#include "util.h"

EFI_STATUS set_console_graphics(bool graphics) {
        EFI_CONSOLE_CONTROL_PROTOCOL *console_control = nullptr;
        EFI_STATUS err = locate_protocol(&console_control);
        if (err == EFI_NOT_FOUND)
                return EFI_SUCCESS;
        if (err != EFI_SUCCESS)
                return err;

        EFI_CONSOLE_CONTROL_SCREEN_MODE current, wanted =
                graphics ? EfiConsoleControlScreenGraphics : EfiConsoleControlScreenText;
        BOOLEAN gop_uga_exists, stdin_locked;
        err = console_control->GetMode(console_control, &current, &gop_uga_exists, &stdin_locked);
        if (err != EFI_SUCCESS)
                return err;
        // Leaving here avoids the pause below and keeps the cursor as it is.
        if (current == wanted)
                return EFI_SUCCESS;

        /* The switch may clear the screen: give the messages on it their time first. */
        pause_for_log_messages();
        err = console_control->SetMode(console_control, wanted);
        // The cursor is turned off for either mode, even after a failed switch; the caller gets
        // SetMode's status.
        ST->ConOut->EnableCursor(ST->ConOut, FALSE);
        return err;
}
