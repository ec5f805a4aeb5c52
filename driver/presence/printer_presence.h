// The driver's checks that a printer is really attached and ready: the probe of the RS-232
// handshake lines (the printer's DSR must follow the driver's RTS), the presence check built on
// it with the carrier-detect line, and the status query of five printer commands whose answer
// bits name the condition that keeps the printer from working. They are operations for a
// client of the driver; nothing else in the driver calls them. They run on the caller's thread
// and block it for their waits (100 ms after each RTS change), and like the rest of the driver
// they serve one calling thread at a time.
#pragma once

#include <cstdint>

namespace driver {

inline constexpr std::int32_t kPresenceOk = 0;
inline constexpr std::int32_t kPresenceNoHandshake = 256;  // DSR does not follow RTS
inline constexpr std::int32_t kPresenceNoCarrier = 257;    // DSR follows RTS, carrier off
inline constexpr std::int32_t kPresenceOffLine = 258;      // 155: bit 0 clear
inline constexpr std::int32_t kPresence155Bit2 = 259;      // 155: bit 2 set
inline constexpr std::int32_t kPresence149Bit6 = 260;      // 149: bit 6 set
inline constexpr std::int32_t kPresence148Bit1 = 261;      // 148: bit 1 set
inline constexpr std::int32_t kPresence149Bit0 = 262;      // 149: bit 0 set
inline constexpr std::int32_t kPresence148Bit3 = 263;      // 148: bit 3 set
// The working value while a check runs. CheckPrinterPresence never leaves it behind;
// QueryPrinterStatus leaves it when a status command fails or a condition raises an error
// code of its own (47, 48, 101, 223, 227).
inline constexpr std::int32_t kPresenceChecking = 510;

// The presence check's state, each member with its value at program start.
struct PresenceState {
  // Switches the line probe of CheckPrinterPresence on. No operation of the driver changes it.
  bool PresenceCheckEnabled = true;
  // The reason of the last presence or status failure, kept beside error 57.
  std::int32_t PresenceStatus = kPresenceOk;
};

extern PresenceState Presence;

// Raises RTS, waits 100 ms and looks at DSR, drops RTS, waits 100 ms and looks again: true
// only when DSR was on with RTS and off without it. RTS is left dropped. A line whose DSR
// cannot follow (a pseudo-terminal, which shows DSR on for ever) never passes.
bool ProbeHandshake() noexcept;
// ProbeHandshake, and when it passes, the carrier-detect line (always present in network
// mode).
bool PrinterLinesReady() noexcept;
// With PresenceCheckEnabled: when the lines are not ready, probes once more to tell the reason,
// leaves PresenceStatus at 256 (no handshake) or 257 (no carrier) and DriverError at 57. A full
// check that fails thus takes about 400 ms. Otherwise PresenceStatus becomes 0 and DriverError
// is not touched.
void CheckPrinterPresence() noexcept;
// The presence check, then the commands 155, 148, 149, 150 and 102 in this order, stopping at
// the first that fails (its code stays in DriverError, PresenceStatus at 510). Of the eleven
// conditions their answers show, the first in number order decides: a reason in
// PresenceStatus (258 to 263) with DriverError 57, or an error code of its own (47, 48, 101,
// 223, 227) with PresenceStatus left at 510. True when DriverError is 0 at the end (a printer
// that is present, with PresenceStatus 0). A DriverError left non-zero by the caller's earlier
// operation ends the query after the presence check, as every driver sequence stops at the
// first failure.
bool QueryPrinterStatus() noexcept;

}  // namespace driver
