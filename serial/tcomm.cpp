// TComm: opening, configuring and closing one port, its time-outs and purges, and the handling
// of the comm events that the watcher hands to the main thread.
#include "serial/tcomm.h"

#include <exception>
#include <string>
#include <string_view>

#include "platform/last_error.h"
#include "platform/priority.h"
#include "platform/tick_count.h"
#include "serial/com_name.h"
#include "serial/error_record.h"
#include "serial/event_watcher.h"
#include "serial/transfer_worker.h"
#include "serial/unit_state.h"
#include "serial/unit_texts.h"

namespace winseria {
namespace {

// The device settles for this long after being opened and after the port is set up.
constexpr std::uint32_t kOpenPauseMs = 100;

// A DOS device target naming this is a port that a remote-desktop client redirects.
constexpr const char* kRemoteDesktopMarker = "tsclient";

// The text is held by reference, so an entry must be built from a text that outlives the table, as
// the constants of unit_texts.h do.
struct LineErrorText {
  std::uint32_t flag;
  const Cp1250Text& text;
};

// In the order in which they are reported: the last flag present leaves its text.
const LineErrorText kLineErrorTexts[] = {
    {platform::CE_BREAK, kTextBreak},       {platform::CE_FRAME, kTextFrame},
    {platform::CE_OVERRUN, kTextOverrun},   {platform::CE_RXOVER, kTextRxOver},
    {platform::CE_RXPARITY, kTextRxParity}, {platform::CE_TXFULL, kTextTxFull},
};

// Chooses the text only. OpenDevice reports the raw error code beside it, so codes that share the
// default text can still be told apart.
const Cp1250Text& OpenFailureText(std::uint32_t error) {
  switch (error) {
    case platform::kErrorFileNotFound:
      return kTextDeviceNotFound;
    case platform::kErrorAccessDenied:
      return kTextAccessDenied;
    case platform::kErrorInvalidHandle:
      return kTextInvalidHandle;
    default:
      return kTextBadDevice;
  }
}

}  // namespace

bool IsOpen(const TComm* port) { return port != nullptr && port->IsOpen(); }

// Anything but none and odd becomes even, so mark parity (3) and space parity (4) both give even
// (2).
std::uint32_t ParityFromDefault(std::uint8_t defaultParity) {
  if (defaultParity == platform::kNoParity || defaultParity == platform::kOddParity) {
    return defaultParity;
  }
  return platform::kEvenParity;
}

void RestoreSavedPriorityClass() {
  const std::uint32_t current = platform::GetProcessPriorityClass();
  if (current == 0) SetLastErrorCode(static_cast<std::int32_t>(platform::LastError()));
  // A saved class of 0 means that none was saved. If the query above failed, current is 0 and
  // differs from any saved class, so the write is still attempted.
  if (Unit.SavedPriorityClass != 0 && Unit.SavedPriorityClass != current) {
    platform::SetProcessPriorityClass(Unit.SavedPriorityClass);
  }
}

TComm::TComm() : Parity(ParityFromDefault(Unit.DefaultParity)) {}

// Any derived part is already gone here, so a hand-off carried out while Close waits for the
// watcher reaches TComm's own HandleCommEvent. A class that overrides it has to call Close in its
// own destructor to get the last events.
TComm::~TComm() { Close(); }

// Only stores the values. An open port keeps its speed until ApplySettings and its time-outs until
// the next Open or an explicit time-out call.
std::int32_t TComm::Configure(std::uint8_t portNumber, std::uint32_t baudRate,
                              std::uint16_t writeSeconds, std::uint16_t readSeconds) {
  BaudRate = static_cast<std::int32_t>(baudRate);
  try {
    PortName = ComName(portNumber);
  } catch (const std::exception&) {
    return ReportSystemError(kTextControlBlock);
  }
  ComNumber = portNumber;
  WriteTimeoutSeconds = writeSeconds;
  ReadTimeoutSeconds = readSeconds;
  return 0;
}

bool TComm::IsOpen() const { return Handle != platform::kInvalidDevice; }

std::int32_t TComm::OpenDevice() {
  std::string target;
  platform::QueryDosDeviceTarget(PortName, target);  // no target: the local prefix
  const bool remote = target.find(kRemoteDesktopMarker) != std::string::npos;
  const std::string_view prefix =
      remote ? platform::kRedirectedDevicePrefix : platform::kLocalDevicePrefix;
  Handle = platform::OpenCommDevice(std::string(prefix) + PortName, true);
  if (Handle == platform::kInvalidDevice) {
    // Read first, because the calls that follow could replace the thread's last error.
    const std::uint32_t error = platform::LastError();
    ReportError(OpenFailureText(error), static_cast<std::int32_t>(error));
    return static_cast<std::int32_t>(error);
  }
  // A name can open something that is not a character device. It is closed again, which resets
  // Handle, so Open stops at its IsOpen check.
  if (platform::DeviceFileType(Handle) != platform::kFileTypeChar) {
    CloseDevice();
    ReportError(kTextInvalidHandle, static_cast<std::int32_t>(platform::kErrorInvalidHandle));
    return static_cast<std::int32_t>(platform::kErrorInvalidHandle);
  }
  return 0;
}

void TComm::CloseDevice() {
  platform::CloseDevice(Handle);
  // IsOpen looks at Handle alone, so this reset is what turns a second Close into a near no-op.
  Handle = platform::kInvalidDevice;
}

// Needs a valid Handle, which both threads receive. The transfer worker signals its start after
// publishing its events, so once the waits return a byte request finds this worker's set and not
// the one before.
void TComm::StartThreads() {
  EventThread = std::make_unique<TZdarzeniaCommThread>(
      Handle, Events, [this](TZdarzeniaCommThread& sender, std::uint32_t mask) {
        ProcessCommEvents(sender, mask);
      });
  TransferThread = std::make_unique<TZapisOdczytThread>(Handle);
  EventThread->WaitStarted();
  TransferThread->WaitStarted();
}

// The device must still be open here: the worker aborts and collects a pending transfer on it, and
// a late watcher hand-off still clears line errors through Handle. Each thread is asked to stop
// and waited for before its object goes.
void TComm::StopThreads() {
  if (TransferThread) {
    TransferThread->Shutdown();
    TransferThread->WaitFor();
    TransferThread.reset();
  }
  if (EventThread) {
    EventThread->Shutdown();
    EventThread->WaitFor();  // carries out the watcher's pending hand-off meanwhile
    EventThread.reset();
  }
}

std::int32_t TComm::Open() {
  Close();
  ClearError();
  std::int32_t result = OpenDevice();
  platform::SleepMs(kOpenPauseMs);
  if (!IsOpen()) return result;
  StartThreads();
  platform::GetDeviceConfig(Handle, CommConfig);
  result = ApplySettings();
  // From here on a failure returns with the device open and both threads running; they last until
  // Close.
  if (result != 0) return result;
  if (!platform::SetQueueSizes(Handle, InQueueSize, OutQueueSize)) {
    return ReportSystemError(kTextQueues);
  }
  // A time-out failure does not end the opening: the stop event is still replaced, and this result
  // is returned unless creating the event fails too.
  result = SetTimeoutsSeconds(WriteTimeoutSeconds, ReadTimeoutSeconds);
  const platform::EventHandle stopIo = platform::CreateEvent(true, false);
  // Kept because replacing the event and sleeping may change the last error; it is put back before
  // the report.
  const std::uint32_t createError = platform::LastError();
  ReplaceStopIoEvent(stopIo);
  platform::SleepMs(kOpenPauseMs);
  if (stopIo.Empty()) {
    platform::SetLastError(createError);
    result = ReportSystemError(kTextStopEventNotCreated);
  }
  return result;
}

std::int32_t TComm::Close() {
  // Done even for a port that is not open, so each Open, which starts with Close, restores the
  // class as well.
  RestoreSavedPriorityClass();
  if (!IsOpen()) return 0;
  std::int32_t result = 0;
  if (!platform::SetTimeouts(Handle, SavedTimeouts)) ReportSystemError(kTextTimeoutsNotWritten);
  StopThreads();
  CloseDevice();
  if (!platform::SetEvent(CurrentStopIoEvent())) result = ReportSystemError(kTextEventNotSignalled);
  return result;
}

std::int32_t TComm::ApplySettings() {
  if (!IsOpen()) return 0;
  // The current settings are read first so that fields not assigned below go back to the driver
  // unchanged.
  if (!platform::GetLineSettings(Handle, Dcb)) return ReportSystemError(kTextControlBlock);
  Dcb.baudRate = static_cast<std::uint32_t>(BaudRate);
  Dcb.parity = static_cast<std::uint8_t>(Parity);
  Dcb.stopBits = static_cast<std::uint8_t>(StopBits);
  Dcb.byteSize = static_cast<std::uint8_t>(ByteSize);
  SetFlowControl(Dcb);
  if (!platform::SetLineSettings(Handle, Dcb)) return ReportSystemError(kTextControlBlock);
  return 0;
}

void TComm::SetFlowControl(platform::LineSettings& dcb) const {
  // The whole flag word is replaced, so flags the driver had set outside these constants are
  // dropped.
  dcb.flags = Unit.CtsFlowControl != 0 ? kFlowFlagsWithCts : kFlowFlagsWithoutCts;
}

std::int32_t TComm::SetTimeoutsSeconds(std::uint16_t writeSeconds, std::uint16_t readSeconds) {
  return SetTimeoutsMs(writeSeconds * platform::kMillisecondsPerSecond,
                       readSeconds * platform::kMillisecondsPerSecond);
}

// With writeMs 500 and readMs 2000, a read ends after a 2000 ms gap between bytes or 2000 ms in
// total, and a write after 500 ms. A writeMs of 0 sets no limit on writes.
std::int32_t TComm::SetTimeoutsMs(std::uint32_t writeMs, std::uint32_t readMs) {
  if (!platform::GetTimeouts(Handle, SavedTimeouts)) return ReportSystemError(kTextTimeoutsNotRead);
  if (!IsOpen()) return 0;
  Timeouts = platform::CommTimeouts{};
  // No read time-out: a read returns at once with what has been received.
  Timeouts.readInterval = readMs == 0 ? platform::kMaxTimeout : readMs;
  Timeouts.readTotalConstant = readMs;
  Timeouts.writeTotalConstant = writeMs;
  if (!platform::SetTimeouts(Handle, Timeouts)) return ReportSystemError(kTextTimeoutsNotWritten);
  return 0;
}

std::int32_t TComm::PurgeOutput() { return PurgeQueue(platform::PurgeFlags::TxClear); }

std::int32_t TComm::PurgeInput() { return PurgeQueue(platform::PurgeFlags::RxClear); }

// Empties the queue without aborting a pending transfer. A closed port counts as success.
std::int32_t TComm::PurgeQueue(platform::PurgeFlags purgeFlag) {
  if (!IsOpen()) return 0;
  if (!platform::Purge(Handle, purgeFlag)) return static_cast<std::int32_t>(platform::LastError());
  return 0;
}

void TComm::ProcessCommEvents(TZdarzeniaCommThread& /*sender*/, std::uint32_t eventMask) {
  // Clearing the line errors is what lets transfers go on after one (abort on error is set).
  if (!platform::ClearLineErrors(Handle, CommErrors, ComStat)) CommErrors = 0;
  // A hand-off for another event may clear errors whose EV_ERR comes only with the next wait;
  // they are kept until then, so that every line error is reported.
  if ((eventMask & platform::EV_ERR) == 0) {
    UnreportedErrors |= CommErrors;
  } else {
    // Example: an EV_RXCHAR hand-off clears CE_OVERRUN (0x02) and keeps it; the next EV_ERR
    // hand-off reads CE_FRAME (0x08), and CommErrors becomes 0x0A, so both are reported.
    CommErrors |= UnreportedErrors;
    UnreportedErrors = 0;
  }
  // One mask may carry several events; they are handled in table order, not in order of arrival.
  for (const std::uint32_t flag : CommEventTable) {
    if ((eventMask & flag) != 0) HandleCommEvent(flag);
  }
}

void TComm::HandleCommEvent(std::uint32_t eventFlag) {
  if (eventFlag != platform::EV_ERR) return;
  for (const LineErrorText& entry : kLineErrorTexts) {
    if ((CommErrors & entry.flag) != 0)
      ReportError(entry.text, static_cast<std::int32_t>(entry.flag));
  }
}

}  // namespace winseria
