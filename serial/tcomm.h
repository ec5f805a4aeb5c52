// TComm: one serial port of the unit. It opens the COM device, writes speed, framing, flow
// control, queue sizes and time-outs into it, runs the port's two threads (the event watcher,
// event_watcher.h, and the transfer worker, transfer_worker.h) while it is open, and stops and
// closes it again.
//
// All operations run on the thread that calls the unit's exported functions (the main thread);
// ProcessCommEvents is handed to that thread by the watcher. No field is locked: the worker
// reads Handle and the two transfer records only while a transfer runs, and Close ends the
// worker before it closes the device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/comm/comm_device.h"

namespace winseria {

class TZdarzeniaCommThread;
class TZapisOdczytThread;

// Positions 0 to 8 of an event set and the comm-event flag each stands for.
inline constexpr std::uint32_t CommEventTable[9] = {
    platform::EV_BREAK,  platform::EV_CTS,    platform::EV_DSR,
    platform::EV_ERR,    platform::EV_RING,   platform::EV_RLSD,
    platform::EV_RXCHAR, platform::EV_RXFLAG, platform::EV_TXEMPTY};
inline constexpr std::uint16_t kAllCommEvents = 0x1FF;

// The flag word that SetFlowControl writes, without and with CTS output flow control.
inline constexpr std::uint32_t kFlowFlagsWithoutCts =
    platform::kFlagBinary | platform::kFlagParityCheck | platform::kFlagAbortOnError;
inline constexpr std::uint32_t kFlowFlagsWithCts =
    kFlowFlagsWithoutCts | platform::kFlagOutxCtsFlow;

inline constexpr std::uint32_t kDefaultInQueueSize = 4096;
inline constexpr std::uint32_t kDefaultOutQueueSize = 2048;
inline constexpr std::uint32_t kDefaultByteSize = 8;

class TComm {
 public:
  TComm();
  virtual ~TComm();  // closes the port
  TComm(const TComm&) = delete;
  TComm& operator=(const TComm&) = delete;

  std::int32_t Configure(std::uint8_t portNumber, std::uint32_t baudRate,
                         std::uint16_t writeSeconds, std::uint16_t readSeconds);
  std::int32_t Open();
  std::int32_t Close();
  bool IsOpen() const;
  virtual std::int32_t OpenDevice();
  void CloseDevice();
  std::int32_t ApplySettings();
  void SetFlowControl(platform::LineSettings& dcb) const;
  std::int32_t SetTimeoutsSeconds(std::uint16_t writeSeconds, std::uint16_t readSeconds);
  std::int32_t SetTimeoutsMs(std::uint32_t writeMs, std::uint32_t readMs);
  std::int32_t PurgeOutput();
  std::int32_t PurgeInput();
  void ProcessCommEvents(TZdarzeniaCommThread& sender, std::uint32_t eventMask);
  virtual void HandleCommEvent(std::uint32_t eventFlag);
  platform::DeviceHandle GetHandle() const { return Handle; }

  platform::DeviceHandle Handle = platform::kInvalidDevice;
  platform::AsyncTransfer WriteOverlapped;
  platform::AsyncTransfer ReadOverlapped;
  platform::LineSettings Dcb;
  platform::QueueStatus ComStat;
  std::string PortName = "Comm2";
  std::uint8_t ComNumber = 0;
  platform::LineSettings CommConfig;
  platform::CommTimeouts SavedTimeouts;
  platform::CommTimeouts Timeouts;
  std::unique_ptr<TZdarzeniaCommThread> EventThread;
  std::unique_ptr<TZapisOdczytThread> TransferThread;
  std::uint16_t Events = kAllCommEvents;
  std::uint32_t CommErrors = 0;
  std::int32_t BaudRate = 0;
  std::uint32_t Parity;
  std::uint32_t StopBits = platform::kOneStopBit;
  std::uint32_t ByteSize = kDefaultByteSize;
  std::uint32_t InQueueSize = kDefaultInQueueSize;
  std::uint32_t OutQueueSize = kDefaultOutQueueSize;
  std::uint16_t WriteTimeoutSeconds = 0;
  std::uint16_t ReadTimeoutSeconds = 0;

 private:
  std::int32_t PurgeQueue(platform::PurgeFlags purgeFlag);  // a purge that reports no text

  std::uint32_t UnreportedErrors = 0;  // cleared by a hand-off without EV_ERR, not yet reported
  void StartThreads();
  void StopThreads();
};

// IsOpen that also answers false for a missing object.
bool IsOpen(const TComm* port);

// The parity that a new port object takes from the unit's default parity.
std::uint32_t ParityFromDefault(std::uint8_t defaultParity);

// The process priority class is put back to the saved one when it differs; shared by Close and
// by the unit's bookkeeping.
void RestoreSavedPriorityClass();

}  // namespace winseria
