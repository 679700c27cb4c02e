/*
 * Answers the console control calls from one stored mode and keeps a log of the switches asked
 * for. The constructor claims the static slot before it installs the protocol on a fresh handle,
 * and the destructor gives the slot back.
 */
#include "firmware/console-control.h"

#include <stdexcept>

namespace fake {

ConsoleControl *ConsoleControl::current = nullptr;

ConsoleControl::ConsoleControl(Firmware &f, EFI_CONSOLE_CONTROL_SCREEN_MODE m) : mode(m), fw(f) {
        if (current)
                throw std::logic_error("only one fake console control at a time");
        current = this;
        protocol.GetMode = Wrap<&ConsoleControl::GetMode>::call;
        protocol.SetMode = Wrap<&ConsoleControl::SetMode>::call;
        fw.install(fw.new_handle(), &protocol);
}

ConsoleControl::~ConsoleControl() {
        current = nullptr;
}

EFI_STATUS ConsoleControl::GetMode(EFI_CONSOLE_CONTROL_PROTOCOL *, EFI_CONSOLE_CONTROL_SCREEN_MODE *m, BOOLEAN *gop,
                                   BOOLEAN *locked) {
        if (auto e = fw.enter(Call::ConsoleGetMode))
                return *e;
        if (!m)
                return EFI_INVALID_PARAMETER;
        *m = mode;
        if (gop)
                *gop = TRUE;
        if (locked)
                *locked = FALSE;
        return EFI_SUCCESS;
}

EFI_STATUS ConsoleControl::SetMode(EFI_CONSOLE_CONTROL_PROTOCOL *, EFI_CONSOLE_CONTROL_SCREEN_MODE m) {
        // Logged before the injected failure is looked up, so a refused switch is listed too,
        // although mode keeps its old value.
        switches.push_back({ m, fw.stalls.size() });
        if (auto e = fw.enter(Call::ConsoleSetMode))
                return *e;
        mode = m;
        return EFI_SUCCESS;
}

} // namespace fake
