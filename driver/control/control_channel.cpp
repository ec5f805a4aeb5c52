// The control channel: the supervisor's commands taken from the process's message queue
// before each printer command, the driver's answers and notifications posted to every queue of
// the user, and the suspended wait in the message wait.
#include "driver/control/control_channel.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <string>

#include "diag/debug_log.h"
#include "driver/connection/connection.h"
#include "driver/state/driver_state.h"
#include "driver/state/export_boundary.h"
#include "driver/transaction/command_dispatch.h"
#include "platform/message_queue.h"
#include "platform/process.h"

namespace driver {

ControlState Control;

namespace {

constexpr std::uint32_t kCodeMask = 0xFF;
constexpr unsigned kValueShift = 8;
constexpr std::uint32_t kHighestMessageNumber = std::numeric_limits<std::uint32_t>::max();
constexpr const char* kLogFormat = "%s%s%s%d%s";
constexpr const char* kLogPrefix = "###DRIVER: ";
constexpr const char* kLogPidLabel = ", PID=";
constexpr const char* kLogUnknownCommand = " odebral nieznany rozkaz Serwera ###\n";
constexpr char kCaseDistance = 'a' - 'A';
constexpr std::uint8_t kCounterCode = 'C';
constexpr std::uint8_t kAvailableCode = 'A';
constexpr const char* kQueueOutOfResources = "no message queue: out of resources";

// The channel's message number, 0 while it is off; only SetControlMessage changes it, since the
// dispatch's command step goes with it.
std::uint32_t ControlMessage = 0;

bool IsLower(std::uint8_t code) { return code >= 'a' && code <= 'z'; }
bool IsUpper(std::uint8_t code) { return code >= 'A' && code <= 'Z'; }

// What a command letter leads to once the driver has acted on it.
enum class Outcome : std::uint8_t {
  GoOn,          // answered; the printer command may run
  AnswerAndEnd,  // answered; the printer command ends with the code in DriverError
  End,           // not answered; the printer command ends with the code in DriverError
};
using CommandAction = Outcome (*)();
// The value that goes with the answer.
using AnswerValue = std::uint32_t (*)();

struct SupervisorCommand {
  char letter;
  CommandAction action;
  AnswerValue value;
  const char* logText;
};

Outcome Nothing() { return Outcome::GoOn; }
std::uint32_t Zero() { return 0; }

// A driver that starts suspended waits in its first opening when the opening's channel
// selection is a dispatched command (channel mode 3); resumed, that opening goes on with the
// port it holds. A second opening inside it would open the port at the selection's own speed
// and then let the pending selection reach the printer as a command, with RTS dropped.
bool ResumeReopens() { return !(OpeningUnderWay() && Driver.PortOpen); }

Outcome Resume() {
  if (Control.Suspended && ResumeReopens()) {
    OpenConnection();
    if (!DriverOk()) return Outcome::End;
  }
  Control.Suspended = false;
  return Outcome::GoOn;
}

Outcome Suspend() {
  if (!Control.Suspended) CloseConnection();
  Control.Suspended = true;
  return Outcome::GoOn;
}

Outcome Break() {
  RaiseError(kErrorSupervisorBreak);
  return Outcome::AnswerAndEnd;
}

constexpr std::array<SupervisorCommand, 7> kCommands{{
    {'a', Nothing, Zero, " wykonal rozkaz AVAILABLE Serwera ###\n"},
    {'b', Break, Zero, " wykonal rozkaz BREAK Serwera ###\n"},
    {'c', Nothing, [] { return Driver.TransactionCount; }, " wykonal rozkaz COUNTER Serwera ###\n"},
    {'l', Nothing, [] { return Control.InputDataLineCount; },
     " wykonal rozkaz LINES Serwera ###\n"},
    {'o', Nothing, [] { return Control.OutputDataLineCount; },
     " wykonal rozkaz OUTLINES Serwera ###\n"},
    {'r', Resume, Zero, " wykonal rozkaz RESUME Serwera ###\n"},
    {'s', Suspend, Zero, " wykonal rozkaz SUSPEND Serwera ###\n"},
}};

const SupervisorCommand* FindCommand(std::uint8_t letter) {
  const auto found =
      std::find_if(kCommands.begin(), kCommands.end(),
                   [letter](const SupervisorCommand& c) { return c.letter == letter; });
  return found != kCommands.end() ? &*found : nullptr;
}

// Acts on one command letter and answers it; false when the printer command must not run.
bool HandleCommand(std::uint8_t letter) {
  const SupervisorCommand* command = FindCommand(letter);
  if (command == nullptr) {
    RaiseError(kErrorSupervisorCommand);
    LogControlEvent(kLogUnknownCommand);
    return false;
  }
  const Outcome outcome = command->action();
  if (outcome == Outcome::End) return false;
  NotifySupervisor(static_cast<std::uint8_t>(letter - kCaseDistance), command->value());
  LogControlEvent(command->logText);
  return outcome == Outcome::GoOn;
}

// Takes at most one waiting message in [first, last] and dispatches it.
void DispatchOneOf(std::uint32_t first, std::uint32_t last) {
  platform::Message message;
  if (platform::PeekMessage(message, first, last)) {
    platform::DispatchMessage(message);
  }
}

// Set while the supervisor's commands are handled: a printer command that their handling
// sends itself (the channel selection of the reopening on "r", channel mode 3) runs without
// looking at the channel, where it would wait, still suspended, for another message, and the
// command being handled would never be answered.
bool handlingSupervisor = false;

// Handles the supervisor's commands before a printer command: one while running, every one
// while suspended; false when the printer command must not run.
bool HandleSupervisor() {
  for (;;) {
    const std::uint8_t letter = PollSupervisor();
    if (letter != 0 && !HandleCommand(letter)) return false;
    if (!Control.Suspended) return true;
    // Without its queue a suspended driver could never hear "r".
    if (!platform::WaitMessage()) {
      RaiseError(kErrorSupervisorCommand);
      return false;
    }
  }
}

// The supervisor's say before a printer command, unless the command comes from the handling
// of its commands; false when the printer command must not run.
bool SupervisorLetsCommandRun() {
  if (handlingSupervisor) return true;
  handlingSupervisor = true;
  const bool runs = HandleSupervisor();
  handlingSupervisor = false;
  return runs;
}

}  // namespace

void SetControlMessage(std::uint32_t number) noexcept {
  ControlMessage = number;
  SetCommandStep(number != 0 ? RunSupervisedCommand : nullptr);
  if (number == 0) return;
  std::string problem;
  // Making the queue allocates and starts its receiving thread; a system that refuses either
  // fails the making, which the channel reports as it reports any other reason.
  const bool made =
      CallOrFail(false, [&problem] { return platform::CreateMessageQueue(&problem); });
  if (made) return;
  std::fprintf(stderr, "kesta driver: control channel: %s\n",
               problem.empty() ? kQueueOutOfResources : problem.c_str());
}

std::uint32_t GetControlMessage() noexcept { return ControlMessage; }

std::uint32_t DriverIdentifier() noexcept {
  return Control.DriverProcessId != 0 ? Control.DriverProcessId
                                      : static_cast<std::uint32_t>(platform::CurrentProcessId());
}

bool PostControlMessage(ControlRole role, std::uint32_t wParam, std::uint8_t code,
                        std::uint32_t value) noexcept {
  if (ControlMessage == 0) return false;
  const std::uint32_t identifier = role == ControlRole::Driver ? DriverIdentifier() : wParam;
  // The supervisor's listing shows each driver's identifier, read from this note: a supervisor
  // started after the driver's announcement never saw a message of it.
  if (role == ControlRole::Driver) platform::PublishQueueIdentifier(identifier);
  const std::uint32_t lParam = code | (std::min(value, kMaxControlValue) << kValueShift);
  return platform::PostBroadcastMessage({ControlMessage, identifier, lParam});
}

std::uint8_t ReceiveControlMessage(ControlRole role, std::uint32_t* wParam,
                                   std::uint32_t* value) noexcept {
  if (wParam != nullptr) *wParam = 0;
  if (value != nullptr) *value = 0;
  if (ControlMessage == 0) return 0;
  DispatchOneOf(0, ControlMessage - 1);
  // Above the highest number there is none to move on (ControlMessage + 1 would wrap to 0).
  if (ControlMessage != kHighestMessageNumber) {
    DispatchOneOf(ControlMessage + 1, kHighestMessageNumber);
  }
  platform::Message message;
  while (platform::PeekMessage(message, ControlMessage, ControlMessage)) {
    const auto code = static_cast<std::uint8_t>(message.lParam & kCodeMask);
    const std::uint32_t carried = message.lParam >> kValueShift;
    const bool accepted = role == ControlRole::Driver
                              ? message.wParam == DriverIdentifier() && IsLower(code)
                              : IsUpper(code);
    if (!accepted) continue;
    if (wParam != nullptr && role == ControlRole::Supervisor) *wParam = message.wParam;
    if (value != nullptr) *value = carried;
    return code;
  }
  return 0;
}

void NotifySupervisor(std::uint8_t code, std::uint32_t value) noexcept {
  PostControlMessage(ControlRole::Driver, 0, code, value);
}

std::uint8_t PollSupervisor() noexcept {
  return ReceiveControlMessage(ControlRole::Driver, nullptr, nullptr);
}

void NotifySupervisorAtInterval(std::uint8_t code, std::uint32_t count, std::uint32_t interval,
                                const char* logText) noexcept {
  if (ControlMessage == 0 || interval == 0 || count % interval != 0) return;
  NotifySupervisor(code, count);
  LogControlEvent(logText);
}

void LogControlEvent(const char* text) noexcept {
  if (!Control.VerboseLog) return;
  diag::DebugPrintf(kLogFormat, kLogPrefix, Control.DriverIdentText, kLogPidLabel,
                    platform::CurrentProcessId(), text);
}

void RunSupervisedCommand(std::uint8_t commandCode, std::uint8_t r, std::uint8_t s,
                          std::uint8_t t) noexcept {
  if (ControlMessage != 0) {
    if (!SupervisorLetsCommandRun()) return;
    // The dispatch leaves the announcement of a closed connection to this step, and a
    // connection that "r" reopened has had none yet.
    if (!AnnounceLineSettings()) return;
  }
  RunAndCountCommand(commandCode, r, s, t);
  NotifySupervisorAtInterval(kCounterCode, Driver.TransactionCount, Control.CounterInterval,
                             kLogCounterSent);
}

void AnnounceDriver() noexcept {
  if (Control.VerboseLog) {
    Control.DriverIdentText.append(Driver.ParameterTexts[0]);
    Control.DriverIdentText.resize(
        std::min(Control.DriverIdentText.size(), kMaxDriverIdentTextLength));
  }
  SetControlMessage(Control.ConfiguredControlMessage);
  NotifySupervisor(kAvailableCode, 0);
  LogControlEvent(kLogAvailableSent);
}

void ResetControlChannel() noexcept {
  SetControlMessage(0);
  Control = ControlState{};
  // The count of printer commands belongs to the driver's state but starts over with the
  // channel's counters.
  Driver.TransactionCount = DriverState{}.TransactionCount;
}

}  // namespace driver
