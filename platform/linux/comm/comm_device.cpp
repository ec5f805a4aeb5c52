// The COM device API: opening by Windows path, the handle table, and the calls that forward to
// the open port (overlapped_port.h). Handles are numbers that are never reused in a process, so
// a handle closed by one thread fails another thread's later calls instead of reaching a new
// port. The ends of the virtual null-modem pair are reached through the opener that the pair's
// own library registers (comm_backend.h); a process without that library never has one.
#include "platform/comm/comm_device.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/comm/comm_backend.h"
#include "platform/last_error.h"
#include "platform/linux/comm/dos_devices.h"
#include "platform/linux/comm/overlapped_port.h"
#include "platform/linux/comm/rfc2217_backend.h"
#include "platform/linux/comm/traced_backend.h"
#include "platform/linux/comm/tty_backend.h"
#include "platform/linux/errno_error.h"
#include "platform/trace.h"

namespace platform {
namespace {

using detail::CommBackend;
using detail::CommPort;

constexpr DeviceHandle kFirstHandle = 0x100;

struct HandleTable {
  std::mutex lock;
  DeviceHandle next = kFirstHandle;
  std::unordered_map<DeviceHandle, std::shared_ptr<CommPort>> ports;
};

// Never destroyed: at the end of the program other threads (a watcher waiting on its device)
// may still use the table and the ports it holds, so tearing it down at exit would drop ports
// under their feet and run a port's destructor on whichever thread let go last.
HandleTable& Table() {
  static HandleTable* table = new HandleTable;
  return *table;
}

DeviceHandle Register(std::shared_ptr<CommPort> port) {
  HandleTable& table = Table();
  std::lock_guard guard(table.lock);
  const DeviceHandle handle = table.next++;
  table.ports.emplace(handle, std::move(port));
  return handle;
}

std::shared_ptr<CommPort> Find(DeviceHandle device) {
  HandleTable& table = Table();
  std::lock_guard guard(table.lock);
  auto found = table.ports.find(device);
  if (found == table.ports.end()) {
    Fail(kErrorInvalidHandle);
    return nullptr;
  }
  return found->second;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

std::atomic<const detail::VirtualPortOpener*> virtualOpener{nullptr};

// The last COM open's report (LastComOpen), process-wide as the user's view of it is.
struct OpenRecord {
  std::mutex lock;
  std::optional<ComOpenReport> last;
};

OpenRecord& LastOpen() {
  static OpenRecord* record = new OpenRecord;  // never destroyed, like the handle table
  return *record;
}

void Remember(const ComOpenReport& report) {
  OpenRecord& record = LastOpen();
  std::lock_guard guard(record.lock);
  record.last = report;
}

std::string ComSource(int comNumber, bool redirected) {
  return (redirected ? "tsclient-COM" : "COM") + std::to_string(comNumber);
}

std::string FileKind(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "a file";
  if (S_ISREG(info.st_mode)) return "a regular file";
  if (S_ISFIFO(info.st_mode)) return "a FIFO";
  if (S_ISDIR(info.st_mode)) return "a directory";
  if (S_ISSOCK(info.st_mode)) return "a socket";
  if (S_ISBLK(info.st_mode)) return "a block device";
  return "no character device";
}

std::shared_ptr<CommPort> StartTracedPort(std::unique_ptr<CommBackend> backend, bool overlapped,
                                          const std::string& source) {
  if (TraceOn()) backend = detail::TraceBackend(std::move(backend), source);
  return detail::StartPort(std::move(backend), overlapped);
}

// True when `path` or `comNumber` names an end of a virtual pair; `port` is then that end
// opened, or nullptr with the last error set.
bool OpenVirtualPort(std::string_view path, int comNumber, bool overlapped,
                     std::shared_ptr<CommPort>& port) {
  const detail::VirtualPortOpener* opener = virtualOpener.load(std::memory_order_acquire);
  std::unique_ptr<CommBackend> backend;
  if (!opener || !opener->open(path, comNumber, backend)) return false;
  const std::string source = comNumber != 0 ? ComSource(comNumber, false) : std::string(path);
  if (TraceOn()) TraceLine(source, "open virtual end " + std::string(path));
  port = StartTracedPort(std::move(backend), overlapped, source);
  return true;
}

bool BoundVirtualPath(int comNumber, std::string& path) {
  const detail::VirtualPortOpener* opener = virtualOpener.load(std::memory_order_acquire);
  return opener && opener->boundPath(comNumber, path);
}

void TraceResolution(const std::string& source, const detail::ComResolution& r) {
  if (r.linkFound) {
    TraceLine(source,
              "resolve " + r.link + (r.target.empty() ? " (a node, no link)" : " -> " + r.target));
    return;
  }
  std::string text = "resolve no link " + r.link + ": " + ErrnoText(r.linkErrno);
  if (r.directoryErrno != 0)
    text += "; the directory " + r.directory + ": " + ErrnoText(r.directoryErrno);
  if (r.fallback)
    text += "; falls back to " + r.path;
  else if (r.fromEnvironment)
    text += std::string("; ") + "KESTA_DOSDEVICES is set: no fallback device";
  TraceLine(source, text);
}

// Opens `path` and fills the failure's reason into `report`, with its errno in `openErrno`.
std::shared_ptr<CommPort> OpenTtyPort(const std::string& path, bool overlapped,
                                      const std::string& source, ComOpenReport& report,
                                      int& openErrno) {
  std::unique_ptr<CommBackend> backend = detail::OpenTtyBackend(path);
  openErrno = errno;  // the backend's failing call's; nothing ran since
  if (!backend) {
    report.error = LastError();
    report.reason = ErrnoText(openErrno);
    if (TraceOn())
      TraceLine(source, "open " + path + ": failed, " + report.reason + ", system error " +
                            std::to_string(report.error));
    return nullptr;
  }
  report.opened = true;
  report.characterDevice = backend->FileType() == kFileTypeChar;
  if (!report.characterDevice) report.reason = "not a serial device but " + FileKind(path);
  if (TraceOn())
    TraceLine(source,
              "open " + path + ": ok" + (report.characterDevice ? "" : ", " + report.reason));
  return StartTracedPort(std::move(backend), overlapped, source);
}

// The route of a device the user gave for the run: the link made for it is the process's own.
constexpr const char* kBoundRoute = "given for this run";

// Connects to the serial server that `url` names and fills the failure's reason into `report`.
std::shared_ptr<CommPort> OpenNetworkPort(const std::string& url, bool overlapped,
                                          const std::string& source, ComOpenReport& report) {
  std::unique_ptr<CommBackend> backend = detail::OpenRfc2217Backend(url, source, report.reason);
  if (!backend) {
    report.error = LastError();
    report.remedy = "check that the serial server runs there and offers the line over RFC 2217";
    if (TraceOn())
      TraceLine(source, "open " + url + ": failed, " + report.reason + ", system error " +
                            std::to_string(report.error));
    return nullptr;
  }
  report.opened = true;
  report.characterDevice = true;
  report.cause = ComOpenCause::kOpened;
  if (TraceOn()) TraceLine(source, "open " + url + ": ok");
  return StartTracedPort(std::move(backend), overlapped, source);
}

// How COMn reached its device, in the dosdevices directory's terms.
std::string Route(const std::string& device, const detail::ComResolution& r) {
  if (r.bound) return kBoundRoute;
  if (device.empty()) return "no link " + r.link;
  if (!r.linkFound) return "no link " + r.link + ", the fallback device";
  return device != r.link ? "link " + r.link : std::string();
}

ComOpenReport NewReport(int comNumber, const detail::ComResolution& r) {
  ComOpenReport report;
  report.comNumber = comNumber;
  report.device = r.bound ? r.boundDevice : r.linkFound && !r.target.empty() ? r.target : r.path;
  report.route = Route(report.device, r);
  return report;
}

std::string AddLinkExample(const detail::ComResolution& r) {
  return "ln -s /dev/ttyUSB0 " + r.link;
}

// COMn named no device: the link to add, and the directory first when it is missing.
void ExplainNoDevice(ComOpenReport& report, const detail::ComResolution& r) {
  report.cause = ComOpenCause::kNoDevice;
  if (r.directoryErrno != 0) {
    report.remedy =
        "create the directory and add a link that names the printer's serial "
        "device, for example: mkdir -p " +
        r.directory + " && " + AddLinkExample(r);
    return;
  }
  report.remedy =
      "add one that names the printer's serial device, for example: " + AddLinkExample(r);
}

// What mends a device that is not there: the device itself when the user gave it, else the
// link that names it.
std::string MissingDeviceRemedy(const detail::ComResolution& r) {
  if (r.bound)
    return "the device is not there: plug it in or give the path of the printer's "
           "serial device";
  if (r.linkFound)
    return "the link names a device that is not there: plug it in or correct the link (ln -sf "
           "DEVICE " +
           r.link + ")";
  return "add a link that names the printer's serial device: " + AddLinkExample(r);
}

// Why the device that COMn named did not open as a serial line, and what mends the usual
// causes.
void ExplainOpen(ComOpenReport& report, const detail::ComResolution& r, int openErrno) {
  if (report.opened) {
    report.cause = report.characterDevice ? ComOpenCause::kOpened : ComOpenCause::kNotSerial;
    if (!report.characterDevice)
      report.remedy = r.bound
                          ? "give the path of a serial device"
                          : "link COM" + std::to_string(report.comNumber) + " to a serial device";
    return;
  }
  switch (openErrno) {
    case EACCES:
    case EPERM:
      report.cause = ComOpenCause::kNoAccess;
      report.remedy =
          "the user needs read and write access to the device: add the user to the "
          "dialout group (sudo usermod -aG dialout $USER, then log in again)";
      return;
    case EWOULDBLOCK:
    case EBUSY:
      report.cause = ComOpenCause::kHeld;
      report.remedy = "another program holds the port (flock or TIOCEXCL): end it first";
      return;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      report.cause = ComOpenCause::kDeviceMissing;
      report.remedy = MissingDeviceRemedy(r);
      return;
    default:
      report.cause = ComOpenCause::kOther;
  }
}

// Opens COMn: a virtual end bound to it first, then its dosdevices link or fallback.
std::shared_ptr<CommPort> OpenCom(int comNumber, bool redirected, bool overlapped) {
  std::shared_ptr<CommPort> port;
  if (!redirected && OpenVirtualPort({}, comNumber, overlapped, port)) return port;
  const std::string source = ComSource(comNumber, redirected);
  const detail::ComResolution resolution = detail::ResolveCom(comNumber, redirected);
  if (TraceOn()) TraceResolution(source, resolution);
  ComOpenReport report = NewReport(comNumber, resolution);
  if (resolution.path.empty()) {
    report.error = kErrorFileNotFound;
    ExplainNoDevice(report, resolution);
    report.reason = resolution.directoryErrno != 0 ? "the directory " + resolution.directory +
                                                         ": " + ErrnoText(resolution.directoryErrno)
                                                   : ErrnoText(resolution.linkErrno);
    Remember(report);
    if (TraceOn()) TraceLine(source, "open: failed, no device, system error 2");
    Fail(kErrorFileNotFound);
    return nullptr;
  }
  if (resolution.linkFound && detail::IsNetworkLineUrl(resolution.target)) {
    port = OpenNetworkPort(resolution.target, overlapped, source, report);
    Remember(report);
    return port;
  }
  int openErrno = 0;
  port = OpenTtyPort(resolution.path, overlapped, source, report, openErrno);
  ExplainOpen(report, resolution, openErrno);
  Remember(report);
  return port;
}

std::shared_ptr<CommPort> OpenByPath(std::string_view windowsPath, bool overlapped) {
  std::shared_ptr<CommPort> port;
  if (OpenVirtualPort(windowsPath, 0, overlapped, port)) return port;
  if (StartsWithNoCase(windowsPath, kRedirectedDevicePrefix)) {
    const auto number = detail::ParseComName(windowsPath.substr(kRedirectedDevicePrefix.size()));
    if (number) return OpenCom(*number, true, overlapped);
  } else {
    std::string_view name = windowsPath;
    if (StartsWithNoCase(name, kLocalDevicePrefix)) name.remove_prefix(kLocalDevicePrefix.size());
    if (const auto number = detail::ParseComName(name)) return OpenCom(*number, false, overlapped);
    if (detail::IsNetworkLineUrl(windowsPath)) {
      const std::string url(windowsPath);
      ComOpenReport unrecorded;
      return OpenNetworkPort(url, overlapped, url, unrecorded);
    }
    // An absolute path names a device directly (tools and tests that hold a device path).
    if (!windowsPath.empty() && windowsPath.front() == '/') {
      const std::string path(windowsPath);
      ComOpenReport unrecorded;
      int unrecordedErrno = 0;
      return OpenTtyPort(path, overlapped, path, unrecorded, unrecordedErrno);
    }
  }
  if (TraceOn()) TraceLine(std::string(windowsPath), "open: no such COM name, system error 2");
  Fail(kErrorFileNotFound);
  return nullptr;
}

template <typename Call>
bool OnPort(DeviceHandle device, Call call) {
  std::shared_ptr<CommPort> port = Find(device);
  if (!port) return false;
  try {
    return call(*port);
  } catch (const std::exception&) {
    return Fail(kErrorInvalidFunction);
  }
}

}  // namespace

// The opener is a static of the pair's library: it lives as long as the program.
void detail::RegisterVirtualPortOpener(const VirtualPortOpener& opener) {
  virtualOpener.store(&opener, std::memory_order_release);
}

DeviceHandle OpenCommDevice(std::string_view windowsPath, bool overlapped) {
  try {
    std::shared_ptr<CommPort> port = OpenByPath(windowsPath, overlapped);
    if (!port) return kInvalidDevice;
    SetLastError(kErrorSuccess);
    return Register(std::move(port));
  } catch (const std::exception&) {
    Fail(kErrorInvalidFunction);
    return kInvalidDevice;
  }
}

bool CloseDevice(DeviceHandle device) {
  std::shared_ptr<CommPort> port;
  {
    HandleTable& table = Table();
    std::lock_guard guard(table.lock);
    auto found = table.ports.find(device);
    if (found == table.ports.end()) return Fail(kErrorInvalidHandle);
    port = std::move(found->second);
    table.ports.erase(found);
  }
  port->Close();
  return true;
}

std::uint32_t DeviceFileType(DeviceHandle device) {
  std::shared_ptr<CommPort> port = Find(device);
  return port ? port->FileType() : kFileTypeUnknown;
}

bool LastComOpen(ComOpenReport& report) {
  OpenRecord& record = LastOpen();
  std::lock_guard guard(record.lock);
  if (!record.last) return false;
  report = *record.last;
  return true;
}

std::string ExplainComOpen(const ComOpenReport& r) {
  const std::string com = "COM" + std::to_string(r.comNumber);
  if (r.device.empty()) return com + ": " + r.route + " (" + r.reason + "); " + r.remedy;
  std::string line = com + ": " + r.device;
  if (!r.route.empty()) line += " (" + r.route + ")";
  line += ": ";
  if (r.opened && r.characterDevice) return line + "opened, but the port could not be set up";
  line += r.reason;
  return r.remedy.empty() ? line : line + "; " + r.remedy;
}

std::string ExplainComFailure(int comNumber) {
  ComOpenReport report;
  if (LastComOpen(report) && report.comNumber == comNumber) return ExplainComOpen(report);
  return "COM" + std::to_string(comNumber) + ": the port could not be opened";
}

bool QueryDosDeviceTarget(std::string_view dosName, std::string& target) {
  const auto number = detail::ParseComName(dosName);
  if (!number) return Fail(kErrorFileNotFound);
  if (BoundVirtualPath(*number, target)) return true;
  return detail::ComTarget(*number, target) ? true : Fail(kErrorFileNotFound);
}

bool GetLineSettings(DeviceHandle device, LineSettings& settings) {
  return OnPort(device, [&](CommPort& port) { return port.GetLineSettings(settings); });
}

bool SetLineSettings(DeviceHandle device, const LineSettings& settings) {
  return OnPort(device, [&](CommPort& port) { return port.SetLineSettings(settings); });
}

bool SetQueueSizes(DeviceHandle device, std::uint32_t inQueue, std::uint32_t outQueue) {
  return OnPort(device, [&](CommPort& port) { return port.SetQueueSizes(inQueue, outQueue); });
}

bool GetTimeouts(DeviceHandle device, CommTimeouts& timeouts) {
  return OnPort(device, [&](CommPort& port) { return port.GetTimeouts(timeouts); });
}

bool SetTimeouts(DeviceHandle device, const CommTimeouts& timeouts) {
  return OnPort(device, [&](CommPort& port) { return port.SetTimeouts(timeouts); });
}

bool StartRead(DeviceHandle device, void* buffer, std::uint32_t count, std::uint32_t& transferred,
               AsyncTransfer& transfer) {
  return OnPort(
      device, [&](CommPort& port) { return port.StartRead(buffer, count, transferred, transfer); });
}

bool StartWrite(DeviceHandle device, const void* buffer, std::uint32_t count,
                std::uint32_t& transferred, AsyncTransfer& transfer) {
  return OnPort(device, [&](CommPort& port) {
    return port.StartWrite(buffer, count, transferred, transfer);
  });
}

bool GetTransferResult(DeviceHandle device, AsyncTransfer& transfer, std::uint32_t& transferred,
                       bool wait) {
  return OnPort(device,
                [&](CommPort& port) { return port.GetResult(transfer, transferred, wait); });
}

bool CancelTransfers(DeviceHandle device) {
  return OnPort(device, [](CommPort& port) { return port.CancelAll(); });
}

bool SetEventMask(DeviceHandle device, std::uint32_t mask) {
  return OnPort(device, [&](CommPort& port) { return port.SetEventMask(mask); });
}

bool GetEventMask(DeviceHandle device, std::uint32_t& mask) {
  return OnPort(device, [&](CommPort& port) { return port.GetEventMask(mask); });
}

bool StartEventWait(DeviceHandle device, std::uint32_t& events, AsyncTransfer& transfer) {
  return OnPort(device, [&](CommPort& port) { return port.StartEventWait(events, transfer); });
}

bool ClearLineErrors(DeviceHandle device, std::uint32_t& errors, QueueStatus& status) {
  return OnPort(device, [&](CommPort& port) { return port.ClearLineErrors(errors, status); });
}

bool Purge(DeviceHandle device, PurgeFlags flags) {
  return OnPort(device, [&](CommPort& port) { return port.Purge(flags); });
}

bool LineFunction(DeviceHandle device, std::uint32_t function) {
  return OnPort(device, [&](CommPort& port) { return port.LineFunction(function); });
}

bool GetModemStatus(DeviceHandle device, std::uint32_t& status) {
  return OnPort(device, [&](CommPort& port) { return port.GetModemStatus(status); });
}

bool FlushOutput(DeviceHandle device) {
  return OnPort(device, [](CommPort& port) { return port.FlushOutput(); });
}

bool GetDeviceConfig(DeviceHandle device, LineSettings& settings) {
  return GetLineSettings(device, settings);
}

}  // namespace platform
