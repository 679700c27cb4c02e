/* The EFI 1.x Console Control protocol: a console in text or graphics mode. */
#pragma once

#include <vector>

#include "boot/efi/protocol/console-control.h"
#include "firmware/fake.h"

namespace fake {

class ConsoleControl {
    public:
        static ConsoleControl *current;

        explicit ConsoleControl(Firmware &fw, EFI_CONSOLE_CONTROL_SCREEN_MODE mode = EfiConsoleControlScreenText);
        ~ConsoleControl();

        EFI_CONSOLE_CONTROL_PROTOCOL protocol{};
        EFI_CONSOLE_CONTROL_SCREEN_MODE mode;
        /* Each SetMode, with the stalls recorded before it. */
        struct Switch {
                EFI_CONSOLE_CONTROL_SCREEN_MODE mode;
                size_t stalls_before;
        };
        std::vector<Switch> switches;

        EFI_STATUS GetMode(EFI_CONSOLE_CONTROL_PROTOCOL *self, EFI_CONSOLE_CONTROL_SCREEN_MODE *mode, BOOLEAN *gop,
                           BOOLEAN *locked);
        EFI_STATUS SetMode(EFI_CONSOLE_CONTROL_PROTOCOL *self, EFI_CONSOLE_CONTROL_SCREEN_MODE mode);

    private:
        Firmware &fw;
};

} // namespace fake
