// The control channel to a supervising process (the "Serwer" of the log texts), which shares
// the printer line with other users: it suspends the driver (the connection is closed while it
// waits), resumes it, breaks off its next printer command and asks how far it has got; the
// driver answers each command and reports its progress on its own.
//
// The channel is the process's message queue (platform/message_queue.h) with one message
// number, ControlMessage; 0 means off, and then nothing is posted and no queue is made. Each
// message carries the driver's identifier in wParam, and in lParam the code (bits 0 to 7: a
// lower-case command letter from the supervisor, the upper-case letter from the driver) and a
// 24-bit value (bits 8 to 31; larger values are sent as 0xFFFFFF).
//
// While the channel is on, every printer command of the dispatch runs through
// RunSupervisedCommand, which looks at the channel before the command and counts it after.
//
// Everything here runs on the thread that makes the printer calls, whose message queue is the
// channel's receiving end; nothing is locked.
#pragma once

#include <cstdint>
#include <string>

namespace driver {

// ---- State and settings (the settings file sets them; ResetControlChannel clears them)

inline constexpr std::size_t kMaxDriverIdentTextLength = 255;
inline constexpr std::uint32_t kMaxReportInterval = 0xFFFFFF;

// The channel's settings and counters, each member with its value at program start.
struct ControlState {
  // The message number that AnnounceDriver puts into force.
  std::uint32_t ConfiguredControlMessage = 0;
  // The identifier in the driver's messages and in the commands meant for it; 0: the driver's
  // own process identifier.
  std::uint32_t DriverProcessId = 0;
  // The driver waits for "r" before its next printer command; the settings file may set it, so
  // that the driver starts suspended.
  bool Suspended = false;
  // A debug log line for every control event.
  bool VerboseLog = false;
  // The driver's name in its log lines, at most kMaxDriverIdentTextLength characters.
  std::string DriverIdentText;

  // Counters of the input and output files; they only grow until ResetControlChannel.
  std::uint32_t InputDataLineCount = 0;   // data lines read once more than two header lines were
  std::uint32_t OutputDataLineCount = 0;  // data lines written to the output file
  std::uint32_t InputLineCount = 0;       // all lines read from the input file (report only)
  std::uint32_t OutputLineCount = 0;      // all lines written to the output file (report only)

  // Report intervals, 0 = never, at most kMaxReportInterval: COUNTER after every
  // CounterInterval printer commands, LINES and OUTLINES after every so many data lines.
  std::uint32_t CounterInterval = 0;
  std::uint32_t InputLinesInterval = 0;
  std::uint32_t OutputLinesInterval = 0;
};

extern ControlState Control;

// The largest value a message carries; larger values are sent as this.
inline constexpr std::uint32_t kMaxControlValue = 0xFFFFFF;

// The texts of the log lines, behind "###DRIVER: ", DriverIdentText, ", PID=" and the process
// identifier.
inline constexpr const char* kLogAvailableSent = " poslal komunikat AVAILABLE do Serwera ###\n";
inline constexpr const char* kLogCounterSent = " poslal komunikat COUNTER do Serwera ###\n";
inline constexpr const char* kLogLinesSent = " poslal komunikat LINES do Serwera ###\n";
inline constexpr const char* kLogOutlinesSent = " poslal komunikat OUTLINES do Serwera ###\n";

// ---- The channel

enum class ControlRole : char { Driver = 'D', Supervisor = 'S' };

// Switches the channel to message number `number` (0: off). A number other than 0 makes the
// process's queue, so that the supervisor's commands reach it from now on, and puts
// RunSupervisedCommand into the dispatch; 0 puts the plain step back.
void SetControlMessage(std::uint32_t number) noexcept;
std::uint32_t GetControlMessage() noexcept;

// The identifier the driver uses: DriverProcessId, or its process identifier when that is 0.
std::uint32_t DriverIdentifier() noexcept;

// Posts one message with `code` and `value` (clamped to kMaxControlValue). In the driver role
// the driver's identifier replaces `wParam`. False without posting while the channel is off,
// and false when the system refuses the post.
bool PostControlMessage(ControlRole role, std::uint32_t wParam, std::uint8_t code,
                        std::uint32_t value) noexcept;
// Takes the next suitable message of the channel: in the driver role a lower-case letter with
// the driver's identifier, in the supervisor role an upper-case letter from any driver; others
// are dropped. First it dispatches at most one waiting message below and one above the
// channel's number, so that other traffic keeps moving. Returns the code, or 0 when none
// waits; `wParam` (supervisor role) and `value` are set to 0 first and then to the message's.
std::uint8_t ReceiveControlMessage(ControlRole role, std::uint32_t* wParam,
                                   std::uint32_t* value) noexcept;

// The driver's own message (code, value) to the supervisor; a lost message goes unnoticed.
void NotifySupervisor(std::uint8_t code, std::uint32_t value) noexcept;
// The supervisor's next command letter for this driver, or 0.
std::uint8_t PollSupervisor() noexcept;
// NotifySupervisor with `code` and `count`, and the log line `logText`, when the channel is on,
// `interval` is not 0 and `count` is a multiple of it (COUNTER, LINES, OUTLINES).
void NotifySupervisorAtInterval(std::uint8_t code, std::uint32_t count, std::uint32_t interval,
                                const char* logText) noexcept;
// The log line of a control event, while VerboseLog is set (DebugPrintf, "%s%s%s%d%s").
void LogControlEvent(const char* text) noexcept;

// The dispatch's run-and-count step under the channel (see the top of this file): at most one
// command of the supervisor before the printer command while running, every command while
// suspended, the thread sleeping in the message wait between them; then the printer command,
// counted whatever its outcome, and the COUNTER message at its interval. "b" ends the command
// with 56, a letter outside the command table with 54, a failed reopening on "r" with its code;
// none of them runs the printer command. A printer command that the handling of the
// supervisor's commands sends itself (the reopening's channel selection in channel mode 3)
// runs without looking at the channel, counted and reported as any other; an "r" that comes
// while the first opening of a driver that starts suspended waits in its channel selection
// lets that opening go on instead of opening again inside it. The outcome is DriverError.
void RunSupervisedCommand(std::uint8_t commandCode, std::uint8_t r, std::uint8_t s,
                          std::uint8_t t) noexcept;

// Once the configuration has been read: with VerboseLog, parameter text 0 joins
// DriverIdentText; ConfiguredControlMessage goes into force and the driver tells the
// supervisor "A" (AVAILABLE).
void AnnounceDriver() noexcept;

// The channel off, and the counters, report intervals, ConfiguredControlMessage,
// DriverProcessId, Suspended and VerboseLog 0, DriverIdentText empty.
void ResetControlChannel() noexcept;

}  // namespace driver
