// The handshake probe, the presence check and the status query with its table of conditions.
#include "driver/presence/printer_presence.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <thread>

#include "driver/state/driver_state.h"
#include "driver/state/printer_commands.h"
#include "driver/transaction/command_dispatch.h"
#include "driver/transaction/frame_exchange.h"
#include "winseria.h"

namespace driver {

PresenceState Presence;

namespace {

// How long a printer's DSR may take to follow a change of RTS.
constexpr std::chrono::milliseconds kHandshakeSettle{100};
constexpr std::uint8_t kModemDsr = 0x20;

bool DsrOn() noexcept { return (ModemStatus() & kModemDsr) != 0; }

// The answers of the status query: the status bytes of 155, 148, 149, 150 and the two bytes
// of 102, in the order the commands run.
enum StatusAnswer : std::size_t {
  kAnswer155,
  kAnswer148,
  kAnswer149,
  kAnswer150,
  kPendingFirst,
  kPendingSecond,
  kStatusAnswerCount
};
using StatusAnswers = std::array<std::uint8_t, kStatusAnswerCount>;

constexpr std::array<PrinterCommand, 4> kStatusCommands{kStatusQuery155, kStatusQuery148,
                                                        kStatusQuery149, kStatusQuery150};

constexpr bool BitSet(std::uint8_t value, unsigned bit) { return (value >> bit & 1U) != 0; }

// One condition of the status answers and what it leaves: a reason in PresenceStatus (error 57
// follows), or an error code of its own.
struct StatusCondition {
  bool (*holds)(const StatusAnswers& answers);
  std::int32_t presenceStatus;  // kPresenceChecking: the condition raises `error` instead
  ErrorIndex error;
};

constexpr StatusCondition Reason(bool (*holds)(const StatusAnswers&), std::int32_t status) {
  return {holds, status, kErrorNone};
}
constexpr StatusCondition Raises(bool (*holds)(const StatusAnswers&), ErrorIndex error) {
  return {holds, kPresenceChecking, error};
}

// The conditions in the order they are looked at: the first that holds decides.
constexpr std::array<StatusCondition, 11> kStatusConditions{{
    Reason([](const StatusAnswers& a) { return !BitSet(a[kAnswer155], 0); }, kPresenceOffLine),
    Reason([](const StatusAnswers& a) { return BitSet(a[kAnswer155], 2); }, kPresence155Bit2),
    Raises([](const StatusAnswers& a) { return BitSet(a[kAnswer149], 2); }, kErrorPrinterStop47),
    Raises([](const StatusAnswers& a) { return BitSet(a[kAnswer148], 4); }, kErrorPrinterAnswered1),
    Raises([](const StatusAnswers& a) { return BitSet(a[kAnswer149], 1); }, kErrorPrinterStop48),
    Reason([](const StatusAnswers& a) { return BitSet(a[kAnswer149], 6); }, kPresence149Bit6),
    Reason([](const StatusAnswers& a) { return BitSet(a[kAnswer148], 1); }, kPresence148Bit1),
    Reason([](const StatusAnswers& a) { return BitSet(a[kAnswer149], 0); }, kPresence149Bit0),
    Reason([](const StatusAnswers& a) { return BitSet(a[kAnswer148], 3); }, kPresence148Bit3),
    Raises([](const StatusAnswers& a) { return a[kPendingFirst] != 0 || a[kPendingSecond] != 0; },
           kErrorPrinterError123),
    Raises([](const StatusAnswers& a) { return !BitSet(a[kAnswer150], 6); }, kErrorPrinterError127),
}};

// Runs the five status commands; false at the first that fails.
bool ReadStatusAnswers(StatusAnswers& answers) noexcept {
  for (std::size_t i = 0; i < kStatusCommands.size(); ++i) {
    DispatchCommand(kStatusCommands[i]);
    if (!DriverOk()) {
      return false;
    }
    answers[i] = Driver.CommandBuffer[kAnswerAreaFirst];
  }
  DispatchCommand(kPendingQuery);
  if (!DriverOk()) {
    return false;
  }
  answers[kPendingFirst] = Driver.CommandBuffer[kAnswerAreaFirst];
  answers[kPendingSecond] = Driver.CommandBuffer[kAnswerAreaFirst + 1];
  return true;
}

void ActOnFirstCondition(const StatusAnswers& answers) noexcept {
  for (const StatusCondition& condition : kStatusConditions) {
    if (!condition.holds(answers)) {
      continue;
    }
    if (condition.presenceStatus == kPresenceChecking) {
      RaiseError(condition.error);
    } else {
      Presence.PresenceStatus = condition.presenceStatus;
    }
    return;
  }
  Presence.PresenceStatus = kPresenceOk;
}

}  // namespace

bool ProbeHandshake() noexcept {
  SetRTSLine();
  std::this_thread::sleep_for(kHandshakeSettle);
  const bool onWithRts = DsrOn();
  ClearRTSLine();
  std::this_thread::sleep_for(kHandshakeSettle);
  const bool offWithoutRts = !DsrOn();
  return onWithRts && offWithoutRts;
}

bool PrinterLinesReady() noexcept { return ProbeHandshake() && CarrierPresent(); }

void CheckPrinterPresence() noexcept {
  Presence.PresenceStatus = kPresenceChecking;
  if (Presence.PresenceCheckEnabled && !PrinterLinesReady()) {
    // Once more, to tell a missing printer from a missing carrier.
    Presence.PresenceStatus = ProbeHandshake() ? kPresenceNoCarrier : kPresenceNoHandshake;
  }
  if (Presence.PresenceStatus == kPresenceChecking) {
    Presence.PresenceStatus = kPresenceOk;
    return;
  }
  RaiseError(kErrorPrinterNotReady);
}

bool QueryPrinterStatus() noexcept {
  CheckPrinterPresence();
  if (!DriverOk()) {
    return false;
  }
  Presence.PresenceStatus = kPresenceChecking;
  StatusAnswers answers{};
  if (!ReadStatusAnswers(answers)) {
    return false;
  }
  ActOnFirstCondition(answers);
  if (DriverOk() && Presence.PresenceStatus != kPresenceOk) {
    RaiseError(kErrorPrinterNotReady);
  }
  return DriverOk();
}

}  // namespace driver
