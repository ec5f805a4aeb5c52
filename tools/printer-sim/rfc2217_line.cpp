// The printer's line as a serial device server offers it: a Telnet server on a loopback address
// with the COM-PORT-OPTION, one client at a time. The client's data bytes are the line's bytes
// (IAC doubled on the wire both ways); its COM-PORT commands set the line and are answered
// with the value in force, as a device server that took them does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/linux/unique_fd.h"
#include "tools/printer-sim/line.h"
#include "tools/simulator_program/loopback_address.h"

namespace printersim {
namespace {

using Clock = std::chrono::steady_clock;

// Telnet (RFC 854, 856, 858) and its COM-PORT-OPTION (RFC 2217).
constexpr std::uint8_t kIac = 255;
constexpr std::uint8_t kDont = 254;
constexpr std::uint8_t kDo = 253;
constexpr std::uint8_t kWont = 252;
constexpr std::uint8_t kWill = 251;
constexpr std::uint8_t kSb = 250;
constexpr std::uint8_t kSe = 240;
constexpr std::uint8_t kOptionBinary = 0;
constexpr std::uint8_t kOptionSuppressGoAhead = 3;
constexpr std::uint8_t kOptionComPort = 44;
constexpr std::size_t kOptionCount = 256;

// COM-PORT commands as the client sends them; the server answers with the code plus 100.
constexpr std::uint8_t kSignature = 0;
constexpr std::uint8_t kSetBaudRate = 1;
constexpr std::uint8_t kSetDataSize = 2;
constexpr std::uint8_t kSetParity = 3;
constexpr std::uint8_t kSetStopSize = 4;
constexpr std::uint8_t kSetControl = 5;
constexpr std::uint8_t kNotifyModemState = 7;
constexpr std::uint8_t kFlowControlSuspend = 8;
constexpr std::uint8_t kFlowControlResume = 9;
constexpr std::uint8_t kSetLineStateMask = 10;
constexpr std::uint8_t kSetModemStateMask = 11;
constexpr std::uint8_t kPurgeData = 12;
constexpr std::uint8_t kServerAnswer = 100;

// A value of 0 asks for the setting in force instead of changing it.
constexpr std::uint8_t kAskCurrent = 0;
// The values a line takes: data bits, parity (none, odd, even, mark, space) and stop bits
// (1, 2, 1.5).
struct Range {
  std::uint8_t low;
  std::uint8_t high;
};
constexpr Range kDataSizes{5, 8};
constexpr Range kParities{1, 5};
constexpr Range kStopSizes{1, 3};
constexpr std::uint8_t kPurgeReceive = 1;
constexpr std::uint8_t kPurgeTransmit = 2;
constexpr std::uint8_t kPurgeBoth = 3;

// The printer holds carrier, DSR and CTS on while it is powered, as on its pseudo-terminal.
constexpr std::uint8_t kModemCarrier = 0x80;
constexpr std::uint8_t kModemDsr = 0x20;
constexpr std::uint8_t kModemCts = 0x10;
constexpr std::uint8_t kModemState = kModemCarrier | kModemDsr | kModemCts;
constexpr std::uint8_t kAllMasked = 0xFF;  // the modem mask until the client sets it

constexpr char kServerSignature[] = "kesta-printer-sim";
constexpr std::size_t kReceiveChunk = 4096;
constexpr int kListenBacklog = 4;

// SET-CONTROL: each group is a question and the values that set it.
struct ControlGroup {
  std::uint8_t ask;
  std::uint8_t first;
  std::uint8_t last;
  std::uint8_t extra[2];  // values outside the run (the flow controls added later to the RFC)
  std::uint8_t initial;
};
enum ControlIndex : std::size_t { kOutboundFlow, kBreak, kDtr, kRts, kInboundFlow, kControlCount };
constexpr std::array<ControlGroup, kControlCount> kControls = {{
    {0, 1, 3, {17, 19}, 1},     // outbound flow: none, XON/XOFF, hardware; DCD, DSR
    {4, 5, 6, {0, 0}, 6},       // break on, off
    {7, 8, 9, {0, 0}, 8},       // DTR on, off
    {10, 11, 12, {0, 0}, 11},   // RTS on, off
    {13, 14, 16, {18, 0}, 14},  // inbound flow: none, XON/XOFF, hardware; DTR
}};

bool InGroup(const ControlGroup& group, std::uint8_t value) {
  return (value >= group.first && value <= group.last) ||
         (value != 0 && (value == group.extra[0] || value == group.extra[1]));
}

const char* ParityName(std::uint8_t parity) {
  static constexpr const char* kNames[] = {"?", "none", "odd", "even", "mark", "space"};
  return parity < std::size(kNames) ? kNames[parity] : "?";
}

const char* StopName(std::uint8_t stop) {
  static constexpr const char* kNames[] = {"?", "1", "2", "1.5"};
  return stop < std::size(kNames) ? kNames[stop] : "?";
}

const char* FlowName(std::uint8_t flow) {
  switch (flow) {
    case 1:
      return "none";
    case 2:
      return "xon/xoff";
    case 3:
      return "hardware";
    case 17:
      return "dcd";
    case 19:
      return "dsr";
    default:
      return "?";
  }
}

std::string SocketError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Settings a line starts with: those of a serial port nobody has set yet.
struct Settings {
  std::uint32_t speed = 9600;
  std::uint8_t dataSize = 8;
  std::uint8_t parity = 1;
  std::uint8_t stopSize = 1;
  std::array<std::uint8_t, kControlCount> control{};
};

std::string Describe(const Settings& s) {
  return "line: speed " + std::to_string(s.speed) + ", data " + std::to_string(s.dataSize) +
         ", parity " + ParityName(s.parity) + ", stop " + StopName(s.stopSize) + ", flow " +
         FlowName(s.control[kOutboundFlow]);
}

// Which side of an option is on and whether our side has asked for it (so that the peer's
// agreement is not answered again: RFC 1143's rule against negotiation loops, in short).
struct OptionState {
  bool ours = false;
  bool oursAsked = false;
  bool theirs = false;
  bool theirsAsked = false;
};

bool Supported(std::uint8_t option) {
  return option == kOptionBinary || option == kOptionSuppressGoAhead || option == kOptionComPort;
}

class Rfc2217Line final : public Line {
 public:
  Rfc2217Line(platform::UniqueFd listener, SettingsReport report,
              std::shared_ptr<std::atomic<bool>> connected)
      : listener_(std::move(listener)),
        report_(std::move(report)),
        connected_(std::move(connected)) {
    for (std::size_t i = 0; i < kControlCount; ++i) settings_.control[i] = kControls[i].initial;
    shown_ = Describe(settings_);
  }

  long Read(std::uint8_t* buffer, std::size_t count, int timeoutMs) override {
    const auto deadline = timeoutMs < 0 ? Clock::time_point::max()
                                        : Clock::now() + std::chrono::milliseconds(timeoutMs);
    return ReadUntil(buffer, count, deadline);
  }

  long ReadUntil(std::uint8_t* buffer, std::size_t count, Clock::time_point deadline) override {
    while (true) {
      if (gone_) return -1;
      if (woken_.load()) return 0;
      if (!input_.empty()) return Deliver(buffer, count);
      if (!Pump(deadline)) return 0;
    }
  }

  bool Write(const std::uint8_t* data, std::size_t count) override {
    if (gone_) return false;
    // A client that asked the device to hold its output is served until it resumes.
    while (suspended_ && client_.Valid() && !woken_.load()) Pump(Clock::time_point::max());
    std::vector<std::uint8_t> escaped;
    for (std::size_t i = 0; i < count; ++i) {
      escaped.push_back(data[i]);
      if (data[i] == kIac) escaped.push_back(kIac);
    }
    // Bytes sent with no client connected go nowhere, as on a line with nobody at its end.
    SendToClient(escaped);
    return true;
  }

  void Hangup() override {
    DropClient();
    listener_.Reset();
    gone_ = true;
  }

  void Wake() override {
    woken_.store(true);
    wake_.Signal();
  }

  std::optional<std::uint32_t> ProgramSpeed() const override {
    if (!speedSet_) return std::nullopt;
    return settings_.speed;
  }

 private:
  long Deliver(std::uint8_t* buffer, std::size_t count) {
    const std::size_t n = std::min(count, input_.size());
    std::copy_n(input_.begin(), n, buffer);
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<long>(n);
  }

  static int PollMs(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
  }

  // Waits until `deadline` for the client, a new connection or a wake-up and handles what
  // came; false when nothing came.
  bool Pump(Clock::time_point deadline) {
    std::array<pollfd, 3> fds{
        {{wake_.Get(), POLLIN, 0}, {listener_.Get(), POLLIN, 0}, {client_.Get(), POLLIN, 0}}};
    const nfds_t count = client_.Valid() ? 3 : 2;
    const int ready = ::poll(fds.data(), count, PollMs(deadline));
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    if (fds[0].revents != 0) return false;  // woken: the caller sees woken_
    // The client's close before a new connection, so that the next program finds the port free.
    if (count == 3 && fds[2].revents != 0) ReceiveFromClient();
    if (fds[1].revents != 0) Accept();
    return true;
  }

  void Accept() {
    platform::UniqueFd peer(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    // One program holds a serial port at a time: a second one is turned away at once rather
    // than left waiting behind the first.
    if (!peer.Valid() || client_.Valid()) return;
    const int on = 1;
    // Each answer goes out as the device sends it, not gathered behind an unacknowledged one.
    ::setsockopt(peer.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    client_ = std::move(peer);
    options_ = {};
    parse_ = Parse::Data;
    suspended_ = false;
    connected_->store(true);
    Offer(kWill, kOptionBinary);
    Offer(kDo, kOptionBinary);
    Offer(kWill, kOptionSuppressGoAhead);
    Offer(kDo, kOptionComPort);
  }

  void DropClient() {
    client_.Reset();
    suspended_ = false;
    connected_->store(false);
  }

  void ReceiveFromClient() {
    std::uint8_t chunk[kReceiveChunk];
    const ssize_t got = ::recv(client_.Get(), chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) return;
    // The client closed its connection: the port is free for the next one.
    if (got <= 0) {
      DropClient();
      return;
    }
    for (ssize_t i = 0; i < got; ++i) Take(chunk[i]);
  }

  void SendToClient(const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (client_.Valid() && sent < bytes.size()) {
      const ssize_t n =
          ::send(client_.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        DropClient();
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }

  enum class Parse { Data, Command, Option, Sub, SubCommand };

  // One byte from the client through the Telnet state machine.
  void Take(std::uint8_t byte) {
    switch (parse_) {
      case Parse::Data:
        if (byte == kIac) {
          parse_ = Parse::Command;
        } else {
          input_.push_back(byte);
        }
        return;
      case Parse::Command:
        TakeCommand(byte);
        return;
      case Parse::Option:
        Negotiate(verb_, byte);
        parse_ = Parse::Data;
        return;
      case Parse::Sub:
        if (byte == kIac) {
          parse_ = Parse::SubCommand;
        } else {
          sub_.push_back(byte);
        }
        return;
      case Parse::SubCommand:
        TakeSubCommand(byte);
        return;
    }
  }

  void TakeCommand(std::uint8_t byte) {
    parse_ = Parse::Data;
    if (byte == kIac) {
      input_.push_back(kIac);
    } else if (byte >= kWill && byte <= kDont) {
      verb_ = byte;
      parse_ = Parse::Option;
    } else if (byte == kSb) {
      sub_.clear();
      parse_ = Parse::Sub;
    }
    // Any other command (NOP, go-ahead, ...) means nothing to a serial line.
  }

  void TakeSubCommand(std::uint8_t byte) {
    if (byte == kIac) {
      sub_.push_back(kIac);
      parse_ = Parse::Sub;
      return;
    }
    parse_ = Parse::Data;
    if (byte == kSe) Subnegotiation();
  }

  void SendVerb(std::uint8_t verb, std::uint8_t option) { SendToClient({kIac, verb, option}); }

  void Offer(std::uint8_t verb, std::uint8_t option) {
    OptionState& state = options_[option];
    (verb == kWill ? state.oursAsked : state.theirsAsked) = true;
    SendVerb(verb, option);
  }

  void Negotiate(std::uint8_t verb, std::uint8_t option) {
    OptionState& state = options_[option];
    const bool ours = verb == kDo || verb == kDont;
    bool& on = ours ? state.ours : state.theirs;
    bool& asked = ours ? state.oursAsked : state.theirsAsked;
    const std::uint8_t yes = ours ? kWill : kDo;
    const std::uint8_t no = ours ? kWont : kDont;
    const bool wanted = verb == kDo || verb == kWill;
    const bool wasAsked = std::exchange(asked, false);
    if (wanted && !Supported(option)) {
      SendVerb(no, option);
      return;
    }
    if (wanted == on) return;
    on = wanted;
    // An agreement to what we asked for needs no answer; anything else is answered.
    if (!wasAsked) SendVerb(wanted ? yes : no, option);
    // The client learns the lines once, when the option first holds in either direction.
    const bool otherWay = ours ? state.theirs : state.ours;
    if (wanted && option == kOptionComPort && !otherWay) NotifyModemState();
  }

  void Answer(std::uint8_t command, const std::vector<std::uint8_t>& value) {
    std::vector<std::uint8_t> bytes = {kIac, kSb, kOptionComPort,
                                       static_cast<std::uint8_t>(command + kServerAnswer)};
    for (const std::uint8_t byte : value) {
      bytes.push_back(byte);
      if (byte == kIac) bytes.push_back(kIac);
    }
    bytes.insert(bytes.end(), {kIac, kSe});
    SendToClient(bytes);
  }

  void NotifyModemState() {
    if (modemMask_ == 0) return;
    Answer(kNotifyModemState, {static_cast<std::uint8_t>(kModemState & modemMask_)});
  }

  void Subnegotiation() {
    if (sub_.size() < 2 || sub_[0] != kOptionComPort) return;
    const std::uint8_t command = sub_[1];
    const std::vector<std::uint8_t> value(sub_.begin() + 2, sub_.end());
    if (command == kSetBaudRate) {
      SetBaudRate(value);
    } else if (command == kSetControl) {
      if (value.size() == 1) SetControl(value[0]);
    } else if (command == kSignature) {
      if (value.empty())
        Answer(kSignature, {std::begin(kServerSignature), std::end(kServerSignature) - 1});
    } else if (command == kFlowControlSuspend || command == kFlowControlResume) {
      suspended_ = command == kFlowControlSuspend;
    } else if (value.size() == 1) {
      OneByteCommand(command, value[0]);
    }
  }

  void OneByteCommand(std::uint8_t command, std::uint8_t value) {
    switch (command) {
      case kSetDataSize:
        return SetByte(command, settings_.dataSize, value, kDataSizes);
      case kSetParity:
        return SetByte(command, settings_.parity, value, kParities);
      case kSetStopSize:
        return SetByte(command, settings_.stopSize, value, kStopSizes);
      case kSetLineStateMask:
        // The simulated line has no line errors to tell, whatever the mask lets through.
        return Answer(command, {value});
      case kSetModemStateMask:
        modemMask_ = value;
        Answer(command, {value});
        return NotifyModemState();
      case kPurgeData:
        return Purge(value);
      default:
        return;
    }
  }

  void SetBaudRate(const std::vector<std::uint8_t>& value) {
    if (value.size() != sizeof(std::uint32_t)) return;
    const std::uint32_t asked = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) |
                                (std::uint32_t{value[2]} << 8) | value[3];
    if (asked != kAskCurrent) {
      Change(settings_.speed, asked);
      speedSet_ = true;
    }
    const std::uint32_t speed = settings_.speed;
    Answer(kSetBaudRate,
           {static_cast<std::uint8_t>(speed >> 24), static_cast<std::uint8_t>(speed >> 16),
            static_cast<std::uint8_t>(speed >> 8), static_cast<std::uint8_t>(speed)});
  }

  // A value in the range is taken; the answer is the setting in force, so that a value the
  // line cannot take is answered with another one, which the client reads as a refusal.
  void SetByte(std::uint8_t command, std::uint8_t& setting, std::uint8_t value, Range takes) {
    if (value >= takes.low && value <= takes.high) Change(setting, value);
    Answer(command, {setting});
  }

  void SetControl(std::uint8_t value) {
    for (std::size_t i = 0; i < kControlCount; ++i) {
      const ControlGroup& group = kControls[i];
      if (value != group.ask && !InGroup(group, value)) continue;
      if (value != group.ask) Change(settings_.control[i], value);
      Answer(kSetControl, {settings_.control[i]});
      return;
    }
  }

  void Purge(std::uint8_t value) {
    if (value < kPurgeReceive || value > kPurgeBoth) return;
    // Bytes from the client that the device has not read yet; the device's own output is
    // never held back here, so there is nothing of it to drop.
    if (value != kPurgeTransmit) input_.clear();
    Answer(kPurgeData, {value});
  }

  // Sets one value; the settings are told when what they show has changed (DTR, RTS and break
  // are not shown).
  template <typename T>
  void Change(T& setting, T value) {
    setting = value;
    std::string shown = Describe(settings_);
    if (shown == shown_) return;
    shown_ = std::move(shown);
    if (report_) report_(shown_);
  }

  platform::UniqueFd listener_;
  platform::UniqueFd client_;
  platform::WakeFd wake_;
  SettingsReport report_;
  std::shared_ptr<std::atomic<bool>> connected_;
  std::atomic<bool> woken_{false};
  bool gone_ = false;
  bool suspended_ = false;  // FLOWCONTROL-SUSPEND: the device's output waits
  bool speedSet_ = false;

  Parse parse_ = Parse::Data;
  std::uint8_t verb_ = 0;
  std::vector<std::uint8_t> sub_;
  std::array<OptionState, kOptionCount> options_{};
  std::vector<std::uint8_t> input_;  // the client's data bytes not read yet

  Settings settings_;
  std::string shown_;  // the settings as last told
  std::uint8_t modemMask_ = kAllMasked;
};

}  // namespace

NetworkLineEnd OpenRfc2217Line(const std::string& address, std::uint16_t port,
                               SettingsReport report, std::string& error) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (!toolcli::ParseLoopbackAddress(address, local.sin_addr)) {
    error = "not a loopback address: " + address;
    return {};
  }
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  if (!listener.Valid() ||
      ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(listener.Get(), kListenBacklog) != 0) {
    error = SocketError("cannot listen on " + address + ":" + std::to_string(port));
    return {};
  }
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
    error = SocketError("cannot read the listening port");
    return {};
  }
  NetworkLineEnd end;
  end.port = ntohs(bound.sin_port);
  end.connected = std::make_shared<std::atomic<bool>>(false);
  end.line = std::make_unique<Rfc2217Line>(std::move(listener), std::move(report), end.connected);
  return end;
}

}  // namespace printersim
