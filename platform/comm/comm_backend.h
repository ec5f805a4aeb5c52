// What a COM device backend is to the port above it. The port (overlapped_port.h) keeps the
// input queue, the transfers with their time-outs, the comm events and the line errors; a
// backend only answers what the port asks of the device (what it has received, how many bytes
// it takes, its modem lines, its output count, what the service thread should wait for) and
// keeps no queue, event or time-out of its own.
//
// Every member runs with the port lock held unless it says otherwise. A backend whose device
// changes outside the port's own calls (an end of the virtual null-modem pair, which the other
// end writes to) tells its port through PortWake, with that lock held.
//
// The in-process virtual pair links this header from its own library and hands its opener to
// the COM names here (RegisterVirtualPortOpener), so that products never carry it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/comm/comm_device.h"
#include "platform/last_error.h"

namespace platform::detail {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Completion events are set once the port lock has been let go, not while it is held: a thread
// woken by its event then never runs straight into the lock of the thread that woke it. The
// events of transfers finished under the lock wait in a list of the finishing thread, which
// SignalFinishedTransfers empties; PortLock does so whenever it lets go of the lock, and every
// wait that lets go of it meanwhile does so first.
void SignalFinishedTransfers();

class PortLock : public std::unique_lock<std::mutex> {
 public:
  explicit PortLock(std::mutex& lock) : std::unique_lock<std::mutex>(lock) {}
  ~PortLock() {
    if (owns_lock()) unlock();
    SignalFinishedTransfers();
  }
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;
  // Lets go of the lock for a wait outside it; the caller takes it again with lock().
  void UnlockForWait() {
    unlock();
    SignalFinishedTransfers();
  }
};

// What one read of the device gave: bytes in arrival order, and the line errors (CE_* flags)
// that came before bytes[before] (before == bytes.size(): after the last byte).
struct DeviceInput {
  struct LineErrors {
    std::size_t before = 0;
    std::uint32_t flags = 0;
  };
  std::vector<std::uint8_t> bytes;
  std::vector<LineErrors> errors;
  bool more = false;    // the read took all it was allowed: the device may hold more
  bool hungUp = false;  // the line hung up: the device will give nothing more

  void Clear() {
    bytes.clear();
    errors.clear();
    more = false;
    hungUp = false;
  }
};

// What sending took: the count of bytes the device accepted, or the error that stopped it.
struct SendResult {
  std::size_t taken = 0;
  std::uint32_t error = kErrorSuccess;
};

// What the port needs from its device now, from which a backend decides what to wait for.
struct PortNeeds {
  bool input = false;        // the input queue has room
  bool output = false;       // writes wait and nothing holds them
  bool heldOutput = false;   // writes wait, held back by CTS or DSR
  bool txEmptyOwed = false;  // bytes went out since the last EV_TXEMPTY
  std::uint32_t eventMask = 0;
};

// The system's own object for a device that the service thread can sleep on until the device
// is ready (a descriptor or a handle), and the value that names none.
using DeviceWaitable = std::intptr_t;
inline constexpr DeviceWaitable kNoDeviceWaitable = -1;

// What the service thread waits for on the backend's behalf: the device's waitable and what it
// should be ready for, and the time of the backend's next timed look at the device.
struct ServiceWait {
  DeviceWaitable device = kNoDeviceWaitable;
  bool input = false;   // wake when the device has bytes to read
  bool output = false;  // wake when the device takes bytes again
  std::optional<TimePoint> deadline;

  // The same wait on the device (the deadline aside).
  bool SameDeviceWait(const ServiceWait& other) const {
    return device == other.device && input == other.input && output == other.output;
  }
};

// How the device's waitable was found when the service thread woke.
struct DeviceReadiness {
  bool readable = false;
  bool writable = false;
  bool hungUp = false;  // the other side has gone
  bool failed = false;  // the device reports an error, or the waitable is no longer valid
};

// What the device's readiness means for the port.
struct DeviceEvents {
  bool input = false;   // the device has bytes to read
  bool output = false;  // the device takes bytes again
  bool hangUp = false;  // the line has gone
};

// What a timed look at the device found: whether it ran (the port then looks at the modem
// lines, lets waiting writes go on and checks for drained output) and the line errors the
// device counted meanwhile.
struct DeviceTick {
  bool ran = false;
  std::uint32_t errors = 0;
};

// How a flush waits for the bytes the device has accepted.
enum class DrainWait {
  kNone,          // nothing waits in the device
  kOutputCount,   // the port waits until OutputCount() is 0, told by PortWake::kDue
  kBlockingCall,  // WaitDrained() blocks in the kernel, without the port lock
};

// The port as its backend wakes it for a change at the device that came from outside the
// port's own calls. Called with the port lock held.
class PortWake {
 public:
  enum class What {
    kInput,  // the device has input to read (or a break to report)
    kLines,  // the modem lines may have changed
    kDue,    // the device has timed work due, or room for bytes that wait to go
    kGone,   // the device has gone: transfers end, later calls fail with kErrorInvalidHandle
  };
  virtual void Wake(What what) = 0;

 protected:
  ~PortWake() = default;
};

class CommBackend {
 public:
  virtual ~CommBackend() = default;

  // The lock the port runs under; a backend shares one between ports (the ends of the virtual
  // pair) or with a thread of its own (the watch of a real port's lines), others leave it to
  // the port (nullptr).
  virtual std::shared_ptr<std::mutex> SharedLock() const { return nullptr; }
  virtual std::uint32_t FileType() const { return kFileTypeChar; }
  virtual LineSettings InitialSettings() const = 0;
  // Once, before anything else, with the lock held; false with the last error set when the
  // device cannot be taken (an end that is open elsewhere, a pair that is gone).
  virtual bool Attach(PortWake& /*port*/) { return true; }
  virtual void SetQueueSizes(std::uint32_t /*inQueue*/, std::uint32_t /*outQueue*/) {}

  virtual bool ApplyLine(const LineSettings& settings) = 0;  // false with last error set
  // The line the device has in force, read back from it after ApplyLine; nothing where the
  // device keeps only part of a line (a pseudo-terminal keeps only its speed), so that the
  // port cannot tell whether it took the rest.
  virtual std::optional<LineSettings> LineInForce() { return std::nullopt; }
  // Takes what fits now (0 when nothing fits) or fails with an error.
  virtual SendResult Send(const std::uint8_t* data, std::size_t count) = 0;
  // Appends to `input` up to `room` received bytes (none when room is 0) and their errors.
  virtual void ReadInput(std::size_t /*room*/, DeviceInput& /*input*/) {}
  virtual void InputConsumed() {}                   // the input queue has room again
  virtual std::uint32_t InputCount() { return 0; }  // received, not yet read by the port
  virtual std::uint32_t OutputCount() = 0;          // accepted, not yet on the line
  virtual std::uint32_t ModemLines() = 0;           // MS_* bits
  // True while the backend tells every change of its modem lines (PortWake::kLines, or its
  // HangUp answer), so that the port may go by the lines it was last told; false while the
  // device cannot report them, so that the port reads them whenever they count (before a
  // write goes under flow control).
  virtual bool ReportsLineChanges() { return false; }
  virtual bool DriveLine(std::uint32_t function) = 0;  // RTS, DTR, break; last error on failure
  virtual void DiscardOutput() {}
  virtual void DiscardInput() {}
  virtual DrainWait HowDrainWaits() { return DrainWait::kNone; }
  virtual void WaitDrained() {}  // without the lock; see DrainWait::kBlockingCall

  virtual ServiceWait ServiceRequest(const PortNeeds& /*needs*/) { return {}; }
  virtual DeviceEvents Events(const DeviceReadiness& /*ready*/) { return {}; }
  // The line went down, told by a read or by the device's readiness; called once by the port,
  // which then ends the transfers. True when the modem lines changed with it.
  virtual bool HangUp() { return false; }
  virtual DeviceTick Tick(TimePoint /*now*/, const PortNeeds& /*needs*/) { return {}; }

  virtual void Release() = 0;  // after the service has stopped, without the lock
};

// How the COM names reach the ends of the in-process virtual null-modem pair, which lives in a
// library of its own that only tests and tools link. The pair registers this when its first
// cable is made: a COM number or device path can name an end only once a cable exists.
struct VirtualPortOpener {
  // True when `path` names an end of a live pair or `comNumber` is bound to one (comNumber 0:
  // the path only); `backend` is then that end's backend.
  bool (*open)(std::string_view path, int comNumber, std::unique_ptr<CommBackend>& backend);
  // The device path of the end bound to `comNumber`; false when none is bound.
  bool (*boundPath)(int comNumber, std::string& path);
};

void RegisterVirtualPortOpener(const VirtualPortOpener& opener);

}  // namespace platform::detail
