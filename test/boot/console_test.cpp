/*
 * Drives set_console_graphics against fake firmware and checks when it changes the console mode,
 * what it waits for first and what it leaves alone. A Firmware object records stalls, cursor calls
 * and console output, while a ConsoleControl built on it publishes the protocol and records mode
 * switches. The global log_pending_count links log and console: a pending message costs 2.5
 * seconds before a switch, and the count then drops to zero. A test has to set that count itself
 * before the call.
 */
#include <gtest/gtest.h>

#include "boot/console.h"
#include "boot/log.h"
#include "firmware/console-control.h"
#include "firmware/fake.h"

using fake::Call;
using fake::ConsoleControl;
using fake::Firmware;

TEST(set_console_graphics, switches_only_where_needed_and_pauses_first) {
        struct Case {
                const char *what;
                bool protocol;
                EFI_CONSOLE_CONTROL_SCREEN_MODE mode;
                bool graphics;
                std::function<void(Firmware &)> fail;
                EFI_STATUS status;
                // Tells whether SetMode is reached, not whether it works: the "SetMode fails" row
                // has true here, since the pause and the cursor call are expected there too.
                bool set_mode;
        } cases[] = {
                { "no console control", false, EfiConsoleControlScreenText, true, nullptr, EFI_SUCCESS, false },
                { "already graphics", true, EfiConsoleControlScreenGraphics, true, nullptr, EFI_SUCCESS, false },
                { "already text", true, EfiConsoleControlScreenText, false, nullptr, EFI_SUCCESS, false },
                { "text to graphics", true, EfiConsoleControlScreenText, true, nullptr, EFI_SUCCESS, true },
                { "graphics to text", true, EfiConsoleControlScreenGraphics, false, nullptr, EFI_SUCCESS, true },
                { "SetMode fails", true, EfiConsoleControlScreenText, true,
                  [](Firmware &fw) { fw.fail_next(Call::ConsoleSetMode, EFI_DEVICE_ERROR); }, EFI_DEVICE_ERROR, true },
                { "GetMode fails", true, EfiConsoleControlScreenText, true,
                  [](Firmware &fw) { fw.fail_next(Call::ConsoleGetMode, EFI_DEVICE_ERROR); }, EFI_DEVICE_ERROR, false },
                { "LocateProtocol fails otherwise", true, EfiConsoleControlScreenText, true,
                  [](Firmware &fw) { fw.fail_next(Call::LocateProtocol, EFI_INVALID_PARAMETER); },
                  EFI_INVALID_PARAMETER, false },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                Firmware fw;
                // Stays empty for the row without the protocol, where the call must still succeed.
                // Being declared after fw, it is destroyed before the firmware it was built on.
                std::optional<ConsoleControl> cc;
                if (c.protocol)
                        cc.emplace(fw, c.mode);
                if (c.fail)
                        c.fail(fw);
                // Set anew for each row, because a row that switches leaves 0 behind.
                log_pending_count = 3;

                EXPECT_EQ(set_console_graphics(c.graphics), c.status);
                if (c.set_mode) {
                        // Stops on a wrong count, since the next lines index switches[0]. cc holds
                        // a value here because set_mode is true only in rows with the protocol.
                        ASSERT_EQ(cc->switches.size(), 1u);
                        EXPECT_EQ(cc->switches[0].mode,
                                  c.graphics ? EfiConsoleControlScreenGraphics : EfiConsoleControlScreenText);
                        /* 7.5 seconds for three messages, before SetMode; then the cursor goes, whatever
                         * SetMode said. */
                        EXPECT_EQ(cc->switches[0].stalls_before, 1u);
                        EXPECT_EQ(fw.stalls, std::vector<uint64_t>{ 7500000 });
                        EXPECT_EQ(log_pending_count, 0u);
                        EXPECT_EQ(fw.cursor_calls, std::vector<bool>{ false });
                } else {
                        if (cc) {
                                EXPECT_TRUE(cc->switches.empty());
                        }
                        EXPECT_TRUE(fw.stalls.empty());
                        // Without a switch the messages stay pending, so a later switch still
                        // pauses for them.
                        EXPECT_EQ(log_pending_count, 3u);
                        EXPECT_TRUE(fw.cursor_calls.empty());
                }
                EXPECT_EQ(fw.console(), "");
        }
}

TEST(set_console_graphics, switching_back_right_away_waits_not_at_all) {
        Firmware fw;
        ConsoleControl cc(fw);
        log_pending_count = 1;
        EXPECT_EQ(set_console_graphics(true), EFI_SUCCESS);
        EXPECT_EQ(set_console_graphics(false), EFI_SUCCESS);
        // One message gives 1 * 2500000 microseconds in the first call. That call zeroes the
        // count, so the second one switches without a stall.
        EXPECT_EQ(fw.stalls, std::vector<uint64_t>{ 2500000 });
        EXPECT_EQ(cc.mode, EfiConsoleControlScreenText);
        EXPECT_EQ(fw.cursor_calls, (std::vector<bool>{ false, false }));
}
