// The entry point for one printer command that starts with its prefix: in network mode it
// first announces the printer line's speed and parity once per opening, then clears
// DriverError, runs the command as a new transaction and counts it in TransactionCount.
#pragma once

#include <cstdint>
#include <optional>

#include "driver/state/printer_commands.h"

namespace driver {

// Runs one command (R, S, T as for RunTransaction; the S data bytes wait in CommandBuffer from
// position 258). The outcome is DriverError and the answer bytes in CommandBuffer.
void DispatchCommand(std::uint8_t commandCode, std::uint8_t r, std::uint8_t s,
                     std::uint8_t t) noexcept;
// The same for a command of the printer command table, with its lengths.
void DispatchCommand(const PrinterCommand& command) noexcept;

// The dispatch's run-and-count step: the command as a new transaction, then counted in
// TransactionCount whatever its outcome.
void RunAndCountCommand(std::uint8_t commandCode, std::uint8_t r, std::uint8_t s,
                        std::uint8_t t) noexcept;
// The one seam of the dispatch: the step it runs each command with. The control channel to a
// supervising process sits above the dispatch and puts its supervised step here while it is
// on; nullptr puts RunAndCountCommand back. While a step of its own is in place and the
// connection is closed, the dispatch leaves the announcement to the step, which makes it once
// it has looked at the channel (only the supervisor's "r" opens such a connection again).
using CommandStep = void (*)(std::uint8_t commandCode, std::uint8_t r, std::uint8_t s,
                             std::uint8_t t) noexcept;
void SetCommandStep(CommandStep step) noexcept;

// The announcement of the line settings that network mode makes once per opening, when one is
// pending; false, with its code in DriverError, when the command must not run. The dispatch
// makes it before each command (a supervised step on a closed connection, after looking at the
// channel), and a supervised step again after it reopened the connection.
bool AnnounceLineSettings() noexcept;

// The speed code of a printer line speed that a network interface carries (bits 0 to 2 of the
// line settings byte), or nothing for any other speed.
std::optional<std::uint8_t> NetworkSpeedCode(std::int32_t printerBaud) noexcept;

// The line settings byte announced to a network peer for a printer line speed and a parity
// code (0 none, 1 odd, 2 even); nothing for a speed or parity that cannot be announced.
std::optional<std::uint8_t> LineSettingsByte(std::int32_t printerBaud,
                                             std::uint8_t parityMode) noexcept;

}  // namespace driver
