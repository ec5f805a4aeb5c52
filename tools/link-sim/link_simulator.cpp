// The link simulator: its own frame codec, the frame reader with its preamble hunt, the replies
// and their faults, and the printers behind it, each on a virtual null-modem pair of its own
// that the simulator drives as the multiplexer's or network interface's printer port.
#include "tools/link-sim/link_simulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/comm/comm_device.h"
#include "platform/linux/pseudo_terminal.h"
#include "platform/linux/unique_fd.h"
#include "tools/printer-sim/line.h"
#include "tools/simulator_program/loopback_address.h"

namespace linksim {

namespace {

using Modem = platform::virtual_pair::VirtualNullModem;
using Clock = std::chrono::steady_clock;

const Bytes kPreamble{'V', 'A', 'R', 'N', 'O'};
constexpr std::size_t kGroup = 7;
constexpr std::uint8_t kMark = 0x80;
constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kNoiseByte = 0x55;
constexpr std::uint8_t kWrongPreambleByte = 'X';
// A byte of the multiplexer's line without parity: start bit, eight data bits, stop bit.
constexpr std::uint32_t kBitsPerLineByte = 10;
// The loopback network 127.0.0.0/8: the top eight bits of the address.
// Unpacked request: length, control, R, T, record length, then the code or service type.
constexpr std::size_t kControl = 1, kR = 2, kT = 3, kRecordLength = 4, kCodeField = 5;
constexpr std::uint8_t kCommandFrame = 0x20;
constexpr std::uint8_t kStatusNotPlain = 0x40;
constexpr std::uint8_t kRecordEndMarker = 0xFF;
constexpr std::uint8_t kChannelBits = 0x07;
constexpr std::uint8_t kStatusOk = 0x00;
constexpr std::uint8_t kStatusMoreData = 0x08;
constexpr std::uint8_t kServiceRepeat = 6, kServiceNextPart = 8, kServiceLineSettings = 9;
// How long a byte of the printer's answer may take before the answer counts as ended, and how
// long the reader waits for a byte before it looks whether it must stop.
constexpr std::chrono::milliseconds kAnswerGap{300};
constexpr std::chrono::milliseconds kReadSlice{20};

std::uint8_t PackedSize(std::size_t count) {
  return static_cast<std::uint8_t>(count + count / kGroup + (count % kGroup != 0 ? 1 : 0));
}

std::string Hex(char direction, const Bytes& bytes) {
  std::string line(1, direction);
  for (std::uint8_t byte : bytes) {
    char text[4];
    std::snprintf(text, sizeof text, " %02X", byte);
    line += text;
  }
  return line;
}

// One end of a byte line: the TCP connection or the pair's end, read with a time limit.
class ByteLine {
 public:
  virtual ~ByteLine() = default;
  virtual bool Read(std::uint8_t& value, std::chrono::milliseconds limit) = 0;
  virtual void Write(const Bytes& bytes) = 0;
  virtual void Drop() = 0;
  // The line is gone for good and nothing more will come.
  virtual bool Gone() const { return false; }
};

class DeviceLine : public ByteLine {
 public:
  explicit DeviceLine(platform::DeviceHandle device) : device_(device) {
    platform::CommTimeouts timeouts;
    timeouts.readInterval = platform::kMaxTimeout;
    timeouts.readTotalMultiplier = platform::kMaxTimeout;
    timeouts.readTotalConstant = static_cast<std::uint32_t>(kReadSlice.count());
    platform::SetTimeouts(device_, timeouts);
  }
  ~DeviceLine() override { Drop(); }
  bool Read(std::uint8_t& value, std::chrono::milliseconds limit) override {
    const auto deadline = Clock::now() + limit;
    while (device_ != platform::kInvalidDevice) {
      platform::AsyncTransfer transfer;
      transfer.completion = platform::CreateEvent(true, false);
      std::uint32_t got = 0;
      if (!platform::StartRead(device_, &value, 1, got, transfer)) {
        Drop();  // the line failed: this end serves no more
        return false;
      }
      if (got == 1) {
        return true;
      }
      if (Clock::now() >= deadline) {
        return false;
      }
    }
    return false;
  }
  void Write(const Bytes& bytes) override {
    if (device_ == platform::kInvalidDevice || bytes.empty()) {
      return;
    }
    platform::AsyncTransfer transfer;
    transfer.completion = platform::CreateEvent(true, false);
    std::uint32_t written = 0;
    platform::StartWrite(device_, bytes.data(), static_cast<std::uint32_t>(bytes.size()), written,
                         transfer);
  }
  bool Gone() const override { return device_ == platform::kInvalidDevice; }
  void Drop() override {
    if (device_ != platform::kInvalidDevice) {
      platform::CloseDevice(device_);
      device_ = platform::kInvalidDevice;
    }
  }

 private:
  platform::DeviceHandle device_;
};

class TcpLine : public ByteLine {
 public:
  TcpLine(platform::UniqueFd& listener, std::atomic<int>& accepted)
      : listener_(listener), accepted_(accepted) {}
  bool Read(std::uint8_t& value, std::chrono::milliseconds limit) override {
    if (!connection_.Valid()) {
      pollfd waiting{listener_.Get(), POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(limit.count())) != 1) {
        return false;
      }
      connection_ = platform::UniqueFd(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      ++accepted_;
    }
    pollfd waiting{connection_.Get(), POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) != 1) {
      return false;
    }
    if (::recv(connection_.Get(), &value, 1, 0) != 1) {
      connection_.Reset();  // the driver closed: the next opening is a new connection
      return false;
    }
    return true;
  }
  void Write(const Bytes& bytes) override {
    if (connection_.Valid()) {
      ::send(connection_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
  }
  void Drop() override { connection_.Reset(); }

 private:
  platform::UniqueFd& listener_;
  std::atomic<int>& accepted_;
  platform::UniqueFd connection_;
};

// The multiplexer's end of a pseudo-terminal: the program opens the subordinate as its COM
// port, through the dosdevices link; the pair keeps the line up while no program holds it.
// Paced, each byte both ways takes its wire time, one after the other on a steady schedule.
class PseudoTerminalLine : public ByteLine {
 public:
  PseudoTerminalLine(std::unique_ptr<platform::PseudoTerminal> pty, std::chrono::nanoseconds byte)
      : pty_(std::move(pty)), byteTime_(byte) {}
  bool Read(std::uint8_t& value, std::chrono::milliseconds limit) override {
    if (pty_->Read(&value, 1, static_cast<int>(limit.count())) != 1) {
      return false;
    }
    WaitWireTime(received_);
    return true;
  }
  void Write(const Bytes& bytes) override {
    for (std::uint8_t byte : bytes) {
      WaitWireTime(sent_);
      if (!pty_->Write(&byte, 1)) {
        return;
      }
    }
  }
  void Drop() override { pty_->Hangup(); }
  bool Gone() const override { return pty_->HungUp(); }
  std::string Path() const { return pty_->SubordinatePath(); }

 private:
  // A byte is through one byte time after the one before it, and never before it began.
  void WaitWireTime(Clock::time_point& done) {
    if (byteTime_.count() == 0) {
      return;
    }
    done = std::max(done, Clock::now()) + byteTime_;
    std::this_thread::sleep_until(done);
  }

  std::unique_ptr<platform::PseudoTerminal> pty_;
  std::chrono::nanoseconds byteTime_;
  Clock::time_point received_;
  Clock::time_point sent_;
};

printersim::SimulatorOptions OptionsWith(const printersim::DeviceProfile& profile) {
  printersim::SimulatorOptions options;
  options.profile = profile;
  return options;
}

// A printer behind the link: the printer simulator on its own pair, whose other end this side
// drives as the printer's port.
struct BackPrinter {
  Modem modem;
  printersim::PrinterSimulator printer;
  std::unique_ptr<DeviceLine> port;

  explicit BackPrinter(const printersim::DeviceProfile& profile) : printer(OptionsWith(profile)) {
    std::string error;
    printer.AttachVirtualEnd(modem, Modem::End::B, error);
    printer.Start();
    port = std::make_unique<DeviceLine>(
        platform::OpenCommDevice(modem.DevicePath(Modem::End::A), false));
  }

  // Up to `count` answer bytes; the answer ends early when it is complete by its own form, or
  // when the printer stops sending.
  Bytes ReadAnswer(std::size_t count, std::uint8_t recordLength, bool plainStatus) {
    Bytes answer;
    std::uint8_t value = 0;
    while (answer.size() < count && !AnswerComplete(answer, recordLength, plainStatus) &&
           port->Read(value, kAnswerGap)) {
      answer.push_back(value);
    }
    return answer;
  }

  // Runs a command frame's printer command: prefix, first answer, data, final answer. A frame
  // that starts a command has ESC where a continuation has its first data byte.
  Bytes Run(const Bytes& request) {
    const std::uint8_t r = request[kR];
    const std::uint8_t t = request[kT];
    const std::uint8_t recordLength = request[kRecordLength];
    const bool plainStatus = (request[kControl] & kStatusNotPlain) == 0;
    std::size_t dataStart = kCodeField;
    if (request.size() >= kCodeField + 4 && request[kCodeField] == kEsc) {
      port->Write({kEsc, request[kCodeField + 1]});
      dataStart += 2;
    }
    Bytes answer = ReadAnswer(r, recordLength, false);
    port->Write(Bytes(request.begin() + dataStart, request.end() - 2));
    const Bytes final = ReadAnswer(t, recordLength, plainStatus);
    answer.insert(answer.end(), final.begin(), final.end());
    return answer;
  }
};

}  // namespace

bool AnswerComplete(const Bytes& answer, std::uint8_t recordLength, bool plainStatus) {
  if (plainStatus && answer.size() == 1 && answer[0] != kStatusOk) {
    return true;
  }
  // Byte k of the answer (from 1) stands on a record boundary when (k - 1) mod length is 1.
  return recordLength != 0 && answer.size() >= 2 && answer.back() == kRecordEndMarker &&
         (answer.size() - 1) % recordLength == 1;
}

Bytes PackFields(const Bytes& fields) {
  Bytes packed;
  for (std::size_t start = 0; start < fields.size(); start += kGroup) {
    std::uint8_t header = kMark;
    const std::size_t end = std::min(fields.size(), start + kGroup);
    for (std::size_t k = start; k < end; ++k) {
      header |= static_cast<std::uint8_t>((fields[k] & kMark) >> (k - start + 1));
    }
    packed.push_back(header);
    for (std::size_t k = start; k < end; ++k) {
      packed.push_back(static_cast<std::uint8_t>(fields[k] | kMark));
    }
  }
  return packed;
}

Bytes UnpackFields(const Bytes& packed) {
  Bytes fields;
  std::uint8_t header = 0;
  std::size_t inGroup = kGroup;
  for (std::uint8_t byte : packed) {
    if (inGroup == kGroup) {
      header = byte;
      inGroup = 0;
      continue;
    }
    const auto top = static_cast<std::uint8_t>((header << (inGroup + 1)) & kMark);
    fields.push_back(static_cast<std::uint8_t>((byte & ~kMark) | top));
    ++inGroup;
  }
  return fields;
}

namespace {

// The frame on the wire of unpacked fields: their CRC appended (low byte first), packed behind
// the preamble. A damaged CRC is the right one inverted.
Bytes WireFrame(Bytes fields, bool damageCrc) {
  std::uint16_t crc = printersim::Crc16Arc(fields.data(), fields.size());
  if (damageCrc) {
    crc = static_cast<std::uint16_t>(~crc);
  }
  fields.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  fields.push_back(static_cast<std::uint8_t>(crc >> 8));
  Bytes frame = kPreamble;
  const Bytes packed = PackFields(fields);
  frame.insert(frame.end(), packed.begin(), packed.end());
  return frame;
}

// Fields behind a length byte that counts the packed length byte, fields and CRC.
Bytes WithLength(const Bytes& fields) {
  // Made at its full size and filled: an optimised g++ 12 sees a false out-of-bounds copy in
  // an insert behind a one-byte vector.
  Bytes all(fields.size() + 1);
  all[0] = PackedSize(fields.size() + 3);
  std::copy(fields.begin(), fields.end(), all.begin() + 1);
  return all;
}

}  // namespace

Bytes BuildReply(std::uint8_t status, const Bytes& data, bool damageCrc) {
  Bytes fields{status};
  fields.insert(fields.end(), data.begin(), data.end());
  return WireFrame(WithLength(fields), damageCrc);
}

Bytes BuildRequest(const Bytes& fields) { return WireFrame(WithLength(fields), false); }

struct LinkSimulator::Impl {
  LinkOptions options;
  platform::UniqueFd listener;
  std::uint16_t port = 0;
  std::atomic<int> accepted{0};
  std::unique_ptr<ByteLine> line;
  std::vector<std::unique_ptr<BackPrinter>> printers;
  std::atomic<bool> stop{false};
  std::thread worker;

  mutable std::mutex mutex;
  std::vector<std::string> log;
  std::vector<Bytes> requests;
  std::vector<Bytes> requestFrames;
  std::array<std::uint8_t, 2> lineSettings{};

  Bytes lastReply;
  Bytes pendingRest;
  std::string subordinatePath;

  void AddChannelPrinters() {
    for (int channel = 0; channel < kChannelCount; ++channel) {
      printers.push_back(std::make_unique<BackPrinter>(options.profile));
    }
  }

  // Reads one request frame, hunting for the preamble; false when told to stop.
  bool ReadFrame(Bytes& raw) {
    raw.clear();
    std::size_t length = 2;
    while (raw.size() < kPreamble.size() + length) {
      std::uint8_t value = 0;
      if (!line->Read(value, kReadSlice)) {
        if (stop || line->Gone()) {
          return false;
        }
        continue;
      }
      const std::size_t i = raw.size();
      if (i < kPreamble.size() && value != kPreamble[i]) {
        raw.assign(value == kPreamble[0] ? 1 : 0, value);
        continue;
      }
      raw.push_back(value);
      if (raw.size() == kPreamble.size() + 2) {
        length = UnpackFields({raw[5], raw[6]}).at(0);
      }
    }
    return true;
  }

  LinkFault* NextFault() {
    for (LinkFault& fault : options.faults) {
      if (fault.times != 0) {
        if (fault.times > 0) {
          --fault.times;
        }
        return &fault;
      }
    }
    return nullptr;
  }

  // A damaged reply that acts always is also what a request to repeat the reply gets.
  Bytes Kept(const LinkFault& fault, Bytes wire) {
    if (fault.times == kForever) {
      lastReply = wire;
    }
    return wire;
  }

  // The reply to a command frame, with the fault that acts on it.
  Bytes CommandReply(const Bytes& request) {
    const int channel = (request[kControl] & kChannelBits);
    BackPrinter& printer = *printers.at(static_cast<std::size_t>(channel) % printers.size());
    const LinkFault* fault = NextFault();
    // A status that refuses the frame comes before the printer is asked anything, so the
    // command frame that the driver sends again runs the command once.
    if (fault != nullptr && fault->kind == LinkFault::Kind::Status) {
      lastReply = BuildReply(fault->value, {});
      return lastReply;
    }
    const Bytes answer = printer.Run(request);
    lastReply = BuildReply(kStatusOk, answer);
    if (fault == nullptr) {
      return lastReply;
    }
    Bytes wire = lastReply;
    switch (fault->kind) {
      case LinkFault::Kind::DamagedCrc:
        return Kept(*fault, BuildReply(kStatusOk, answer, true));
      case LinkFault::Kind::Noise:
        wire.insert(wire.begin(), fault->value, kNoiseByte);
        return wire;
      case LinkFault::Kind::DamagedPreamble:
        wire[0] = kWrongPreambleByte;
        return wire;
      case LinkFault::Kind::MissingPreamble:
        wire.erase(wire.begin());
        return wire;
      case LinkFault::Kind::TwoParts: {
        const std::size_t half = answer.size() / 2;
        pendingRest.assign(answer.begin() + static_cast<std::ptrdiff_t>(half), answer.end());
        lastReply = BuildReply(kStatusMoreData, Bytes(answer.begin(), answer.begin() + half));
        return lastReply;
      }
      case LinkFault::Kind::Length: {
        Bytes head = kPreamble;
        const Bytes packed = PackFields({fault->value});
        head.insert(head.end(), packed.begin(), packed.end());
        return Kept(*fault, head);
      }
      case LinkFault::Kind::Silence:
        return {};
      case LinkFault::Kind::Status:  // answered above
        return lastReply;
      case LinkFault::Kind::CloseMidReply:
        line->Write(
            Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(wire.size() / 2)));
        line->Drop();
        return {};
    }
    return wire;
  }

  Bytes ServiceReply(const Bytes& request) {
    const std::uint8_t type = request[kCodeField];
    if (type == kServiceRepeat) {
      return lastReply;
    }
    if (type == kServiceNextPart) {
      lastReply = BuildReply(kStatusOk, pendingRest);
      pendingRest.clear();
      return lastReply;
    }
    if (type == kServiceLineSettings && request.size() >= kCodeField + 5) {
      std::lock_guard lock(mutex);
      lineSettings = {request[kCodeField + 1], request[kCodeField + 2]};
    }
    lastReply = BuildReply(kStatusOk, {});
    return lastReply;
  }

  void Record(char direction, const Bytes& bytes) {
    const std::string line = Hex(direction, bytes);
    {
      std::lock_guard lock(mutex);
      log.push_back(line);
    }
    if (options.log) {
      options.log(line);
    }
  }

  void Serve() {
    Bytes raw;
    while (ReadFrame(raw)) {
      Record('>', raw);
      const Bytes request = UnpackFields(Bytes(raw.begin() + 5, raw.end()));
      {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        requestFrames.push_back(raw);
      }
      if (printersim::Crc16Arc(request.data(), request.size()) != 0 ||
          request.size() <= kCodeField) {
        continue;  // a damaged request is not answered; the driver's time-out deals with it
      }
      const Bytes reply =
          (request[kControl] & kCommandFrame) != 0 ? CommandReply(request) : ServiceReply(request);
      if (!reply.empty()) {
        Record('<', reply);
        line->Write(reply);
      }
    }
  }
};

LinkSimulator::LinkSimulator(LinkOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

LinkSimulator::~LinkSimulator() { Stop(); }

bool LinkSimulator::ListenTcp(const std::string& address, std::string& error, std::uint16_t port) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (!toolcli::ParseLoopbackAddress(address, local.sin_addr)) {
    error = "not a loopback address: " + address;
    return false;
  }
  impl_->listener = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int reuse = 1;
  ::setsockopt(impl_->listener.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (::bind(impl_->listener.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(impl_->listener.Get(), 1) != 0) {
    error = "cannot listen on " + address + ":" + std::to_string(port);
    return false;
  }
  socklen_t length = sizeof local;
  ::getsockname(impl_->listener.Get(), reinterpret_cast<sockaddr*>(&local), &length);
  impl_->port = ntohs(local.sin_port);
  impl_->line = std::make_unique<TcpLine>(impl_->listener, impl_->accepted);
  impl_->printers.push_back(std::make_unique<BackPrinter>(impl_->options.profile));
  return true;
}

std::uint16_t LinkSimulator::Port() const { return impl_->port; }

bool LinkSimulator::AttachVirtualEnd(Modem& modem, Modem::End end, std::string& error) {
  const platform::DeviceHandle device = platform::OpenCommDevice(modem.DevicePath(end), false);
  if (device == platform::kInvalidDevice) {
    error = "cannot open the pair's end";
    return false;
  }
  impl_->line = std::make_unique<DeviceLine>(device);
  impl_->AddChannelPrinters();
  return true;
}

bool LinkSimulator::AttachPseudoTerminal(const std::string& dosdevicesDir, int comNumber,
                                         std::string& error) {
  auto pty = platform::PseudoTerminal::Create();
  if (!pty || !pty->LinkAs(dosdevicesDir, comNumber)) {
    error = std::string(pty ? "cannot link " : "cannot create a pseudo-terminal for ") +
            dosdevicesDir + "/com" + std::to_string(comNumber);
    return false;
  }
  const std::uint32_t baud = impl_->options.paceBaud;
  const auto byteTime =
      baud == 0 ? std::chrono::nanoseconds(0) : printersim::ByteTime(baud, kBitsPerLineByte);
  auto line = std::make_unique<PseudoTerminalLine>(std::move(pty), byteTime);
  impl_->subordinatePath = line->Path();
  impl_->line = std::move(line);
  impl_->AddChannelPrinters();
  return true;
}

std::string LinkSimulator::SubordinatePath() const { return impl_->subordinatePath; }

bool LinkSimulator::Start() {
  if (!impl_->line || impl_->worker.joinable()) {
    return false;
  }
  impl_->worker = std::thread([this] { impl_->Serve(); });
  return true;
}

void LinkSimulator::Stop() {
  impl_->stop = true;
  if (impl_->worker.joinable()) {
    impl_->worker.join();
  }
}

std::vector<std::string> LinkSimulator::Log() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<Bytes> LinkSimulator::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<Bytes> LinkSimulator::RequestFrames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requestFrames;
}

std::array<std::uint8_t, 2> LinkSimulator::LineSettings() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lineSettings;
}

int LinkSimulator::Connections() const { return impl_->accepted; }

const printersim::PrinterSimulator& LinkSimulator::Printer(int channel) const {
  return impl_->printers.at(static_cast<std::size_t>(channel - 1))->printer;
}

}  // namespace linksim
