// COM devices with Windows communications semantics, on the system's serial ports and
// pseudo-terminals and on the in-process virtual null-modem pair (virtual_null_modem.h).
//
// A device is reached through a DeviceHandle, a small number from the layer's handle table
// (kInvalidDevice while none). Every call reports failure by returning false (or
// kInvalidDevice) with the system error number as the calling thread's last error.
//
// Names: "\\.\COMn" (any case, n = 1..255) resolves to the device the system binds to COMn,
// and "\\tsclient\COMn" to the one a remote-desktop client redirects (on Linux through the
// dosdevices directory, platform/linux/comm/dos_devices.h; a link whose text is
// "rfc2217://HOST:PORT" names a serial server's line over the network, and such a URL opens as
// a path does). A COM number that a test has
// bound to a virtual port (virtual_null_modem.h) opens that port instead.
//
// Thread safety: every call may be made from any thread on the same handle; a transfer may be
// started, waited for and cancelled from different threads. A handle closed by one thread while
// another uses it fails the other's later calls with kErrorInvalidHandle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event.h"
#include "platform/line_framing.h"

namespace platform {

using DeviceHandle = std::intptr_t;
inline constexpr DeviceHandle kInvalidDevice = -1;

// File types as the system reports them.
inline constexpr std::uint32_t kFileTypeUnknown = 0;
inline constexpr std::uint32_t kFileTypeDisk = 1;
inline constexpr std::uint32_t kFileTypeChar = 2;

// Comm event flags.
inline constexpr std::uint32_t EV_RXCHAR = 0x0001;
inline constexpr std::uint32_t EV_RXFLAG = 0x0002;
inline constexpr std::uint32_t EV_TXEMPTY = 0x0004;
inline constexpr std::uint32_t EV_CTS = 0x0008;
inline constexpr std::uint32_t EV_DSR = 0x0010;
inline constexpr std::uint32_t EV_RLSD = 0x0020;
inline constexpr std::uint32_t EV_BREAK = 0x0040;
inline constexpr std::uint32_t EV_ERR = 0x0080;
inline constexpr std::uint32_t EV_RING = 0x0100;

// Line error flags.
inline constexpr std::uint32_t CE_RXOVER = 0x0001;
inline constexpr std::uint32_t CE_OVERRUN = 0x0002;
inline constexpr std::uint32_t CE_RXPARITY = 0x0004;
inline constexpr std::uint32_t CE_FRAME = 0x0008;
inline constexpr std::uint32_t CE_BREAK = 0x0010;
inline constexpr std::uint32_t CE_TXFULL = 0x0100;

// Modem status bits.
inline constexpr std::uint32_t MS_CTS_ON = 0x0010;
inline constexpr std::uint32_t MS_DSR_ON = 0x0020;
inline constexpr std::uint32_t MS_RING_ON = 0x0040;
inline constexpr std::uint32_t MS_RLSD_ON = 0x0080;

// What Purge does, as a set: end the pending writes or reads with kErrorOperationAborted, empty
// the output or the input queue. The values are Windows' purge flags.
enum class PurgeFlags : std::uint32_t {
  TxAbort = 0x0001,
  RxAbort = 0x0002,
  TxClear = 0x0004,
  RxClear = 0x0008,
};
constexpr PurgeFlags operator|(PurgeFlags a, PurgeFlags b) {
  return static_cast<PurgeFlags>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
// True when `set` holds any of `flags`.
constexpr bool HasAny(PurgeFlags set, PurgeFlags flags) {
  return (static_cast<std::uint32_t>(set) & static_cast<std::uint32_t>(flags)) != 0;
}
inline constexpr PurgeFlags kPurgeAll =
    PurgeFlags::TxAbort | PurgeFlags::RxAbort | PurgeFlags::TxClear | PurgeFlags::RxClear;

// Line functions.
inline constexpr std::uint32_t kSetXoff = 1;
inline constexpr std::uint32_t kSetXon = 2;
inline constexpr std::uint32_t kSetRts = 3;
inline constexpr std::uint32_t kClearRts = 4;
inline constexpr std::uint32_t kSetDtr = 5;
inline constexpr std::uint32_t kClearDtr = 6;
inline constexpr std::uint32_t kSetBreak = 8;
inline constexpr std::uint32_t kClearBreak = 9;

// The parity and stop-bit codes of the line settings are those of platform/line_framing.h.

// Bits of the flag word of the line settings (the device control block's bit field).
inline constexpr std::uint32_t kFlagBinary = 0x0001;
inline constexpr std::uint32_t kFlagParityCheck = 0x0002;
inline constexpr std::uint32_t kFlagOutxCtsFlow = 0x0004;
inline constexpr std::uint32_t kFlagOutxDsrFlow = 0x0008;
inline constexpr std::uint32_t kFlagDtrControlMask = 0x0030;
inline constexpr std::uint32_t kFlagDsrSensitivity = 0x0040;
inline constexpr std::uint32_t kFlagTxContinueOnXoff = 0x0080;
inline constexpr std::uint32_t kFlagOutX = 0x0100;
inline constexpr std::uint32_t kFlagInX = 0x0200;
inline constexpr std::uint32_t kFlagErrorChar = 0x0400;
inline constexpr std::uint32_t kFlagNull = 0x0800;
inline constexpr std::uint32_t kFlagRtsControlMask = 0x3000;
inline constexpr std::uint32_t kFlagAbortOnError = 0x4000;
// Values of the DTR and RTS control fields.
inline constexpr std::uint32_t kDtrControlDisable = 0x0000;
inline constexpr std::uint32_t kDtrControlEnable = 0x0010;
inline constexpr std::uint32_t kRtsControlDisable = 0x0000;
inline constexpr std::uint32_t kRtsControlEnable = 0x1000;
// The flag word of a freshly opened port: binary, DTR and RTS raised.
inline constexpr std::uint32_t kOpenPortFlags = kFlagBinary | kDtrControlEnable | kRtsControlEnable;

// The device control block, member for member, without its Windows layout.
struct LineSettings {
  std::uint32_t baudRate = 0;
  std::uint32_t flags = 0;
  std::uint16_t xonLimit = 0;
  std::uint16_t xoffLimit = 0;
  std::uint8_t byteSize = 8;
  std::uint8_t parity = kNoParity;
  std::uint8_t stopBits = kOneStopBit;
  char xonChar = 0x11;
  char xoffChar = 0x13;
  char errorChar = 0;
  char eofChar = 0;
  char eventChar = 0;
};

// Time-outs in milliseconds, with Windows' rules: a read ends when the interval between two
// bytes exceeds readInterval, or when multiplier * count + constant has passed since it began;
// 0 means "not used". readInterval kMaxTimeout with both read totals 0 returns at once with
// what is in the input queue. A write ends after writeMultiplier * count + writeConstant.
// A transfer that times out completes successfully with a short count.
inline constexpr std::uint32_t kMaxTimeout = 0xFFFFFFFF;
struct CommTimeouts {
  std::uint32_t readInterval = 0;
  std::uint32_t readTotalMultiplier = 0;
  std::uint32_t readTotalConstant = 0;
  std::uint32_t writeTotalMultiplier = 0;
  std::uint32_t writeTotalConstant = 0;
};

struct QueueStatus {
  std::uint32_t inQueue = 0;   // bytes received and not yet read
  std::uint32_t outQueue = 0;  // bytes written and not yet sent
  bool ctsHold = false;        // output waits for CTS
};

namespace detail {
struct TransferState;
}

// One asynchronous transfer or event wait, the layer's counterpart of an overlapped record.
// The caller puts a manual-reset completion event into `completion` before starting; starting
// resets it and completion (also an immediate one) signals it. A record may be reused once its
// transfer has been reported. Destroying a record of a pending transfer is allowed: the device
// then never touches the caller's buffer or counter again.
struct AsyncTransfer {
  EventHandle completion;
  std::shared_ptr<detail::TransferState> state;  // the layer's; empty while unused
};

// The prefixes of a COM device's Windows path: one of this machine ("\\.\COMn") and one that a
// remote-desktop client redirects ("\\tsclient\COMn").
inline constexpr std::string_view kLocalDevicePrefix = "\\\\.\\";
inline constexpr std::string_view kRedirectedDevicePrefix = "\\\\tsclient\\";

// Opens a COM device by its Windows path (exclusively: a device that any process holds fails
// with kErrorAccessDenied, a missing one with kErrorFileNotFound). `overlapped` selects
// asynchronous transfers; a non-overlapped handle completes every transfer before returning.
// A path that resolves to a file that is no character device opens, and DeviceFileType then
// reports it.
DeviceHandle OpenCommDevice(std::string_view windowsPath, bool overlapped);
bool CloseDevice(DeviceHandle device);  // ends every pending transfer with 995; never blocks
std::uint32_t DeviceFileType(DeviceHandle device);

// Why the last open of a COM number came out as it did, for a program to decide by.
enum class ComOpenCause : std::uint8_t {
  kOpened,         // it opened a serial device
  kNoDevice,       // the COM number names no device
  kNoAccess,       // the user may not use the device
  kHeld,           // another program holds the device
  kDeviceMissing,  // the device the COM number names is not there
  kNotSerial,      // the COM number names something that is no serial device
  kOther,          // any other reason (`reason` tells it)
};

// What the last open of a COM number in this process met, so that a program can tell its user
// why a port failed in the system's own words. The texts are the system's: how it took the
// number to a device, its reason and what the user can do about it.
struct ComOpenReport {
  int comNumber = 0;
  ComOpenCause cause = ComOpenCause::kOther;
  std::string device;            // what COMn opened or tried to open; empty when it named none
  std::string route;             // how COMn reached `device`, or why it reached none; may be empty
  bool opened = false;           // the open succeeded
  bool characterDevice = false;  // it opened a character device (a serial line)
  std::uint32_t error = 0;       // the system error number reported
  std::string reason;            // the system's text for the reason
  std::string remedy;            // what the user can do about it; empty when nothing is known
};
// The report of the last open of a COM name ("COMn", "\\.\COMn", "\\tsclient\COMn");
// false when none has been tried.
bool LastComOpen(ComOpenReport& report);
// One English line for a port that failed: the COM number, the device (or why there is none)
// and the reason, with the remedy for the usual causes (permissions, no device named, a port
// held).
std::string ExplainComOpen(const ComOpenReport& report);
// The line of ExplainComOpen for COM `comNumber`, whose presence check or opening has just
// failed; a port this layer did not open by its number (an end of the virtual pair in a test)
// gets a plain line that says only that it could not be opened.
std::string ExplainComFailure(int comNumber);

// Binds a COM number to a device for this process alone while the binding lives: the COM
// layer then resolves, opens and checks the device exactly as it would through an operator's
// binding, and no other COM number is reached by accident. After the release no COM number of
// the process resolves to another device (a device once opened stays open).
class ComDeviceBinding {
 public:
  ComDeviceBinding() = default;
  ~ComDeviceBinding();
  ComDeviceBinding(const ComDeviceBinding&) = delete;
  ComDeviceBinding& operator=(const ComDeviceBinding&) = delete;

  // Binds `comNumber` to `device` (a relative path is taken from the current directory, a
  // network line's URL as it is); false with the reason in `problem` otherwise.
  bool Bind(int comNumber, const std::string& device, std::string& problem);
  void Release() noexcept;

 private:
  std::string place_;  // where the system keeps the binding; empty while none
};

// How a COM number's device looks, found without opening it: opening a port changes its modem
// lines, and another program may be using it.
enum class ComPortState : std::uint8_t {
  kUsable,      // a serial device this user may read and write
  kMissing,     // nothing is at the target
  kNoAccess,    // the device is there, but this user may not read and write it
  kNotSerial,   // something is there, but no character device
  kNotChecked,  // the target is no local path (a network port's address): not looked at here
};

// One COM number that resolves on this machine.
struct ComPortListing {
  int comNumber = 0;
  bool redirected = false;  // a port that a remote-desktop client redirects
  std::string link;         // the dosdevices link; empty for the fallback device
  std::string target;       // the link's target text as it stands, or the fallback device
  std::string serialId;     // the device's /dev/serial/by-id name; empty when it has none
  ComPortState state = ComPortState::kMissing;
  int error = 0;       // the system error number of the look that failed; 0 when none did
  std::string reason;  // the system's text for `error`
};

// The COM numbers that resolve here, in the order COM1..COM255 and then the redirected ones,
// with the dosdevices directory they are read from.
struct ComPortList {
  std::string directory;
  std::string directoryReason;  // why the directory cannot be read; empty when it can
  std::vector<ComPortListing> ports;
};
ComPortList ListComPorts();

// The target of a DOS device name such as "COM3": the device the system binds to it, or the
// one it falls back to. Fails with kErrorFileNotFound for an unknown name.
bool QueryDosDeviceTarget(std::string_view dosName, std::string& target);

// Line settings and queues.
bool GetLineSettings(DeviceHandle device, LineSettings& settings);
bool SetLineSettings(DeviceHandle device, const LineSettings& settings);
bool SetQueueSizes(DeviceHandle device, std::uint32_t inQueue, std::uint32_t outQueue);
bool GetTimeouts(DeviceHandle device, CommTimeouts& timeouts);
bool SetTimeouts(DeviceHandle device, const CommTimeouts& timeouts);

// Transfers. A start returns true when the transfer finished at once (`transferred` set, event
// signalled); false with kErrorIoPending when it goes on, or false with another error when it
// was refused (kErrorOperationAborted while line errors stand uncleared with abort on error).
bool StartRead(DeviceHandle device, void* buffer, std::uint32_t count, std::uint32_t& transferred,
               AsyncTransfer& transfer);
bool StartWrite(DeviceHandle device, const void* buffer, std::uint32_t count,
                std::uint32_t& transferred, AsyncTransfer& transfer);
// The outcome of a transfer or an event wait. Without `wait`, a pending one fails with
// kErrorIoIncomplete; a cancelled or aborted one fails with kErrorOperationAborted.
bool GetTransferResult(DeviceHandle device, AsyncTransfer& transfer, std::uint32_t& transferred,
                       bool wait);
// Cancels every pending transfer and event wait of the device, from any thread; each then
// completes with kErrorOperationAborted.
bool CancelTransfers(DeviceHandle device);

// Comm events. Events that occur while no wait is pending are remembered and reported by the
// next wait. Changing the mask completes a pending wait with an empty mask.
bool SetEventMask(DeviceHandle device, std::uint32_t mask);
bool GetEventMask(DeviceHandle device, std::uint32_t& mask);
bool StartEventWait(DeviceHandle device, std::uint32_t& events, AsyncTransfer& transfer);

// Line errors: returns the CE_* flags gathered since the last call and clears them (which lets
// transfers go on after abort on error), with the queue counts.
bool ClearLineErrors(DeviceHandle device, std::uint32_t& errors, QueueStatus& status);
bool Purge(DeviceHandle device, PurgeFlags flags);
bool LineFunction(DeviceHandle device, std::uint32_t function);
bool GetModemStatus(DeviceHandle device, std::uint32_t& status);
// Returns when the output queue has gone out.
bool FlushOutput(DeviceHandle device);

// The device's configuration record, reduced to what a caller can use: its line settings.
bool GetDeviceConfig(DeviceHandle device, LineSettings& settings);

}  // namespace platform
