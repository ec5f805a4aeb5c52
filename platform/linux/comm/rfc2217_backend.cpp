// The RFC 2217 client: a non-blocking TCP socket to the serial server, Telnet in binary mode
// both ways and the COM-PORT-OPTION's client side.
//
// Settings are asked and answered: the server's answer to SET-BAUDRATE, -DATASIZE, -PARITY and
// -STOPSIZE must carry the value asked within kAnswerTime, or the change is refused as a real
// port refuses it. SET-CONTROL (DTR, RTS, break, hardware flow control) is taken as done when
// the server leaves it unanswered: a server in front of a line without modem control does, so
// after one such silence the port no longer waits for SET-CONTROL answers. Every wait for an
// answer is a poll() on the socket under the port lock, which is how a real port's settings
// call holds its caller; whatever else arrives meanwhile (data, line states) is kept and handed
// on by the service thread.
//
// The server reports the modem lines (NOTIFY-MODEMSTATE, whose bits are the MS_* bits) and the
// line errors (NOTIFY-LINESTATE, whose bits are the CE_* bits, placed in the data where they
// came). Until its first report the lines count as wired on, as on a pseudo-terminal. What the
// server cannot tell, the output still to go, is the modelled wire's (modelled_wire.h).
// A connection that ends is a hang-up.
#include "platform/linux/comm/rfc2217_backend.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "platform/last_error.h"
#include "platform/linux/comm/modelled_wire.h"
#include "platform/linux/comm/telnet_stream.h"
#include "platform/linux/errno_error.h"
#include "platform/linux/terminal_line.h"
#include "platform/linux/unique_fd.h"
#include "platform/trace.h"

namespace platform::detail {
namespace {

namespace tn = telnet;

constexpr auto kConnectTime = std::chrono::seconds(5);
constexpr auto kAnswerTime = std::chrono::seconds(2);
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kMaxReceived = 64 * 1024;  // kept for the port; beyond, TCP holds the rest
constexpr std::size_t kMaxUnsent = 4096;         // encoded bytes the socket has not yet taken
constexpr std::uint32_t kWiredOnLines = MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON;

// The COM-PORT-OPTION's commands as the client sends them; the server answers with +100.
enum Command : std::uint8_t {
  kSetBaudRate = 1,
  kSetDataSize = 2,
  kSetParity = 3,
  kSetStopSize = 4,
  kSetControl = 5,
  kNotifyLineState = 6,
  kNotifyModemState = 7,
  kFlowControlSuspend = 8,
  kFlowControlResume = 9,
  kSetLineStateMask = 10,
  kSetModemStateMask = 11,
  kPurgeData = 12,
};
constexpr std::uint8_t kServerOffset = 100;
constexpr std::size_t kCommandCount = kPurgeData + 1;

// SET-CONTROL values.
constexpr std::uint8_t kControlNoFlow = 1;
constexpr std::uint8_t kControlAskDtr = 7;
constexpr std::uint8_t kControlHardwareFlow = 3;
constexpr std::uint8_t kControlBreakOn = 5;
constexpr std::uint8_t kControlBreakOff = 6;
constexpr std::uint8_t kControlDtrOn = 8;
constexpr std::uint8_t kControlDtrOff = 9;
constexpr std::uint8_t kControlRtsOn = 11;
constexpr std::uint8_t kControlRtsOff = 12;
// PURGE-DATA values: the server's receive buffer, its transmit buffer.
constexpr std::uint8_t kPurgeReceive = 1;
constexpr std::uint8_t kPurgeTransmit = 2;
// The reports asked for: CTS, DSR and DCD with their deltas; overrun, parity, framing, break.
constexpr std::uint8_t kModemStateMask = 0xBB;
constexpr std::uint8_t kLineStateMask = 0x1E;
constexpr std::uint8_t kModemLineBits = 0xF0;
// The stop-size codes in the order of the line settings' codes (1, 1.5, 2).
constexpr std::array<std::uint8_t, 3> kStopSizeCodes = {1, 3, 2};

std::vector<std::uint8_t> BigEndian(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// "SET-PARITY 3": a command and its value as the trace shows them.
std::string Describe(std::uint8_t command, const std::vector<std::uint8_t>& value) {
  static constexpr const char* kNames[] = {
      "SIGNATURE",           "SET-BAUDRATE",       "SET-DATASIZE",       "SET-PARITY",
      "SET-STOPSIZE",        "SET-CONTROL",        "NOTIFY-LINESTATE",   "NOTIFY-MODEMSTATE",
      "FLOWCONTROL-SUSPEND", "FLOWCONTROL-RESUME", "SET-LINESTATE-MASK", "SET-MODEMSTATE-MASK",
      "PURGE-DATA"};
  std::uint32_t number = 0;
  for (std::uint8_t byte : value) number = (number << 8) | byte;
  return std::string(command < kCommandCount ? kNames[command] : "command") + " " +
         std::to_string(number);
}

std::optional<std::uint8_t> ControlFor(std::uint32_t function) {
  switch (function) {
    case kSetRts:
      return kControlRtsOn;
    case kClearRts:
      return kControlRtsOff;
    case kSetDtr:
      return kControlDtrOn;
    case kClearDtr:
      return kControlDtrOff;
    case kSetBreak:
      return kControlBreakOn;
    case kClearBreak:
      return kControlBreakOff;
    default:
      return std::nullopt;
  }
}

int RemainingMs(TimePoint deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

// How far an option is agreed, one side of it.
enum class Agreement { kNo, kAsked, kYes };

class Rfc2217Backend final : public CommBackend, private tn::Sink {
 public:
  Rfc2217Backend(UniqueFd socket, std::string source)
      : socket_(std::move(socket)), source_(std::move(source)) {}

  bool Negotiate(std::string& reason);

  LineSettings InitialSettings() const override { return inForce_; }
  bool ApplyLine(const LineSettings& settings) override;
  std::optional<LineSettings> LineInForce() override { return inForce_; }
  SendResult Send(const std::uint8_t* data, std::size_t count) override;
  void ReadInput(std::size_t room, DeviceInput& input) override;
  std::uint32_t InputCount() override { return static_cast<std::uint32_t>(received_.size()); }
  std::uint32_t OutputCount() override { return Gone() ? 0 : wire_.OnWire(Clock::now()); }
  std::uint32_t ModemLines() override { return hungUp_ ? 0 : lines_; }
  bool ReportsLineChanges() override { return true; }
  bool DriveLine(std::uint32_t function) override;
  void DiscardOutput() override;
  void DiscardInput() override;
  ServiceWait ServiceRequest(const PortNeeds& needs) override;
  DeviceEvents Events(const DeviceReadiness& ready) override;
  bool HangUp() override;
  DeviceTick Tick(TimePoint now, const PortNeeds& needs) override;
  void Release() override;

 private:
  // tn::Sink
  void Data(std::uint8_t byte) override { received_.push_back(byte); }
  void Option(std::uint8_t verb, std::uint8_t option) override;
  void Subnegotiation(std::uint8_t option, const std::vector<std::uint8_t>& payload) override;

  bool Gone() const { return lost_ || hungUp_; }
  void Trace(const std::string& text) const {
    if (TraceOn()) TraceLine(source_, "rfc2217 " + text);
  }
  void Ask(std::uint8_t command, const std::vector<std::uint8_t>& value);
  void Tell(std::uint8_t command, const std::vector<std::uint8_t>& value);
  bool AwaitAnswers(std::initializer_list<std::uint8_t> commands);
  bool AskAndCheck(std::uint8_t command, const std::vector<std::uint8_t>& value);
  bool SetControl(std::uint8_t value);
  void ProbeModemControl();
  void QueryLine();
  bool ApplyFlow(std::uint32_t flags);
  void Pump();
  void Flush();
  void Lost(int errnoValue);
  bool OptionsSettled() const;
  void Answer(std::uint8_t verb, std::uint8_t option);

  UniqueFd socket_;
  const std::string source_;
  tn::Decoder decoder_;
  std::vector<std::uint8_t> unsent_;    // encoded, for the socket
  std::vector<std::uint8_t> received_;  // data for the port
  std::vector<DeviceInput::LineErrors> errors_;
  std::array<std::optional<std::vector<std::uint8_t>>, kCommandCount> answers_;
  std::array<Agreement, 256> local_{};   // what we do
  std::array<Agreement, 256> remote_{};  // what the server does
  LineSettings inForce_;                 // what the server confirmed
  std::optional<std::uint8_t> flow_;     // the flow control set at the server
  std::uint32_t lines_ = kWiredOnLines;
  bool linesChanged_ = false;
  bool suspended_ = false;  // the server asked us to stop sending
  bool resumed_ = false;
  bool inputSuspended_ = false;  // we asked the server to stop sending
  bool controlUnanswered_ = false;
  bool modemControl_ = true;  // the server's line has modem lines (see ProbeModemControl)
  bool purgeOwed_ = false;    // the server's transmit buffer is to be purged
  bool lost_ = false;
  bool hungUp_ = false;
  ModelledWire wire_;
};

// ---- Telnet options -------------------------------------------------------------------------

bool WeDo(std::uint8_t option) {
  return option == tn::kOptionBinary || option == tn::kOptionComPort;
}
bool ServerMayDo(std::uint8_t option) {
  return option == tn::kOptionBinary || option == tn::kOptionSuppressGoAhead;
}

void Rfc2217Backend::Answer(std::uint8_t verb, std::uint8_t option) {
  tn::AppendOption(verb, option, unsent_);
  Trace("send " +
        std::string(verb == tn::kWill   ? "WILL"
                    : verb == tn::kWont ? "WONT"
                    : verb == tn::kDo   ? "DO"
                                        : "DONT") +
        " " + std::to_string(option));
}

// Options are agreed once each way (RFC 1143's rule without its queue): an answer is sent only
// when the state changes, so that two sides never loop.
void Rfc2217Backend::Option(std::uint8_t verb, std::uint8_t option) {
  const bool local = verb == tn::kDo || verb == tn::kDont;
  const bool yes = verb == tn::kDo || verb == tn::kWill;
  Agreement& state = local ? local_[option] : remote_[option];
  const bool wanted = local ? WeDo(option) : ServerMayDo(option);
  const Agreement before = state;
  if (yes && wanted) {
    state = Agreement::kYes;
    if (before == Agreement::kNo) Answer(local ? tn::kWill : tn::kDo, option);
  } else {
    state = Agreement::kNo;
    if (before != Agreement::kNo || yes) Answer(local ? tn::kWont : tn::kDont, option);
  }
  if (!yes && wanted) Trace("the server refuses option " + std::to_string(option));
}

bool Rfc2217Backend::OptionsSettled() const {
  return local_[tn::kOptionBinary] != Agreement::kAsked &&
         remote_[tn::kOptionBinary] != Agreement::kAsked &&
         local_[tn::kOptionComPort] != Agreement::kAsked;
}

// ---- COM-PORT-OPTION ------------------------------------------------------------------------

void Rfc2217Backend::Subnegotiation(std::uint8_t option, const std::vector<std::uint8_t>& payload) {
  if (option != tn::kOptionComPort || payload.empty() || payload[0] < kServerOffset) return;
  const std::uint8_t command = payload[0] - kServerOffset;
  const std::vector<std::uint8_t> value(payload.begin() + 1, payload.end());
  switch (command) {
    case kNotifyModemState:
      if (value.empty()) return;
      Trace("the server's modem state " + std::to_string(value[0]));
      if (!modemControl_) return;
      if ((value[0] & kModemLineBits) != lines_) linesChanged_ = true;
      lines_ = value[0] & kModemLineBits;
      return;
    case kNotifyLineState:
      if (!value.empty() && (value[0] & kLineStateMask))
        errors_.push_back(
            {received_.size(), static_cast<std::uint32_t>(value[0] & kLineStateMask)});
      return;
    case kFlowControlSuspend:
      suspended_ = true;
      return;
    case kFlowControlResume:
      resumed_ = suspended_;
      suspended_ = false;
      return;
    default:
      if (command < kCommandCount) answers_[command] = value;
  }
}

void Rfc2217Backend::Tell(std::uint8_t command, const std::vector<std::uint8_t>& value) {
  std::vector<std::uint8_t> payload(value.size() + 1);
  payload[0] = command;
  std::copy(value.begin(), value.end(), payload.begin() + 1);
  tn::AppendSubnegotiation(tn::kOptionComPort, payload, unsent_);
  Flush();
}

void Rfc2217Backend::Ask(std::uint8_t command, const std::vector<std::uint8_t>& value) {
  answers_[command].reset();
  Tell(command, value);
}

// Waits until every command has its answer, the time is up or the connection has gone.
bool Rfc2217Backend::AwaitAnswers(std::initializer_list<std::uint8_t> commands) {
  const TimePoint deadline = Clock::now() + kAnswerTime;
  const auto answered = [&] {
    for (std::uint8_t command : commands)
      if (!answers_[command]) return false;
    return true;
  };
  while (!answered() && !lost_) {
    const int wait = RemainingMs(deadline);
    if (wait == 0) return false;
    pollfd fd{socket_.Get(), static_cast<short>(POLLIN | (unsent_.empty() ? 0 : POLLOUT)), 0};
    const int ready = ::poll(&fd, 1, wait);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    if (fd.revents & POLLOUT) Flush();
    if (fd.revents & (POLLIN | POLLHUP | POLLERR)) Pump();
  }
  return answered();
}

bool Rfc2217Backend::AskAndCheck(std::uint8_t command, const std::vector<std::uint8_t>& value) {
  Ask(command, value);
  if (!AwaitAnswers({command})) {
    Trace(Describe(command, value) + ": no answer, refused");
    return Fail(lost_ ? kErrorInvalidHandle : kErrorInvalidParameter);
  }
  if (*answers_[command] == value) {
    Trace(Describe(command, value) + ": confirmed");
    return true;
  }
  Trace(Describe(command, value) + ": refused, the server answered " +
        Describe(command, *answers_[command]));
  return Fail(kErrorInvalidParameter);
}

bool Rfc2217Backend::SetControl(std::uint8_t value) {
  if (Gone()) return Fail(kErrorInvalidHandle);
  if (controlUnanswered_ || (!modemControl_ && value >= kControlBreakOn)) {
    Tell(kSetControl, {value});
    return true;
  }
  Ask(kSetControl, {value});
  if (AwaitAnswers({kSetControl})) {
    if (*answers_[kSetControl] == std::vector<std::uint8_t>{value}) {
      Trace(Describe(kSetControl, {value}) + ": confirmed");
      return true;
    }
    Trace(Describe(kSetControl, {value}) + ": refused");
    return Fail(kErrorInvalidParameter);
  }
  if (lost_) return Fail(kErrorInvalidHandle);
  controlUnanswered_ = true;
  Trace(Describe(kSetControl, {value}) +
        ": no answer, taken as done (later SET-CONTROL commands are not waited for)");
  return true;
}

// A server whose line has no modem control (ser2net in front of a pseudo-terminal) answers
// the question for DTR with the question itself, reports all lines off and leaves DTR, RTS
// and break commands unanswered. Its line then counts as wired on, as a pseudo-terminal does,
// and those commands are sent without waiting.
void Rfc2217Backend::ProbeModemControl() {
  Ask(kSetControl, {kControlAskDtr});
  AwaitAnswers({kSetControl});
  const auto& answer = answers_[kSetControl];
  modemControl_ = answer && answer->size() == 1 &&
                  ((*answer)[0] == kControlDtrOn || (*answer)[0] == kControlDtrOff);
  if (modemControl_) return;
  lines_ = kWiredOnLines;
  linesChanged_ = false;
  Trace(
      "the server's line has no modem control: its lines count as on, and DTR, RTS and "
      "break are set without waiting for answers");
}

// The server's line as it has it (a value 0 asks), so that only what differs is set later.
void Rfc2217Backend::QueryLine() {
  inForce_.flags = kOpenPortFlags;
  for (std::uint8_t command : {kSetBaudRate, kSetDataSize, kSetParity, kSetStopSize})
    Ask(command, command == kSetBaudRate ? BigEndian(0) : std::vector<std::uint8_t>{0});
  AwaitAnswers({kSetBaudRate, kSetDataSize, kSetParity, kSetStopSize});
  const auto& baud = answers_[kSetBaudRate];
  if (baud && baud->size() == 4)
    inForce_.baudRate = (std::uint32_t{(*baud)[0]} << 24) | (std::uint32_t{(*baud)[1]} << 16) |
                        (std::uint32_t{(*baud)[2]} << 8) | (*baud)[3];
  const auto one = [&](std::uint8_t command) -> std::optional<std::uint8_t> {
    const auto& answer = answers_[command];
    if (!answer || answer->size() != 1 || (*answer)[0] == 0) return std::nullopt;
    return (*answer)[0];
  };
  if (const auto size = one(kSetDataSize)) inForce_.byteSize = *size;
  if (const auto parity = one(kSetParity); parity && *parity <= kSpaceParity + 1)
    inForce_.parity = *parity - 1;
  if (const auto stop = one(kSetStopSize)) {
    for (std::size_t code = 0; code < kStopSizeCodes.size(); ++code)
      if (kStopSizeCodes[code] == *stop) inForce_.stopBits = static_cast<std::uint8_t>(code);
  }
  const TtyLine line{inForce_.baudRate, inForce_.byteSize, inForce_.parity, inForce_.stopBits};
  wire_.SetFrameTime(FrameTime(line));
  Trace("the server's line: " + std::to_string(inForce_.baudRate) + " baud");
}

bool Rfc2217Backend::Negotiate(std::string& reason) {
  local_[tn::kOptionBinary] = Agreement::kAsked;
  remote_[tn::kOptionBinary] = Agreement::kAsked;
  local_[tn::kOptionComPort] = Agreement::kAsked;
  tn::AppendOption(tn::kWill, tn::kOptionBinary, unsent_);
  tn::AppendOption(tn::kDo, tn::kOptionBinary, unsent_);
  tn::AppendOption(tn::kWill, tn::kOptionComPort, unsent_);
  Flush();
  const TimePoint deadline = Clock::now() + kAnswerTime;
  while (!OptionsSettled() && !lost_ && RemainingMs(deadline) > 0) {
    pollfd fd{socket_.Get(), static_cast<short>(POLLIN | (unsent_.empty() ? 0 : POLLOUT)), 0};
    if (::poll(&fd, 1, RemainingMs(deadline)) <= 0) continue;
    if (fd.revents & POLLOUT) Flush();
    if (fd.revents & (POLLIN | POLLHUP | POLLERR)) Pump();
  }
  if (lost_) {
    reason = "the server closed the connection during the Telnet negotiation";
  } else if (!OptionsSettled()) {
    reason = "the server did not answer the Telnet negotiation within 2 s";
  } else if (local_[tn::kOptionBinary] != Agreement::kYes ||
             remote_[tn::kOptionBinary] != Agreement::kYes) {
    reason = "the server refuses Telnet binary mode";
  } else if (local_[tn::kOptionComPort] != Agreement::kYes) {
    reason = "the server offers no COM port control (RFC 2217)";
  } else {
    Tell(kSetModemStateMask, {kModemStateMask});
    Tell(kSetLineStateMask, {kLineStateMask});
    QueryLine();
    ProbeModemControl();
    return true;
  }
  Trace(reason);
  return Fail(kErrorInvalidFunction);
}

// ---- the port's calls -----------------------------------------------------------------------

bool Rfc2217Backend::ApplyFlow(std::uint32_t flags) {
  const std::uint8_t flow = (flags & kFlagOutxCtsFlow) ? kControlHardwareFlow : kControlNoFlow;
  if (flow_ == flow) return true;
  if (!SetControl(flow)) return false;
  flow_ = flow;
  return true;
}

bool Rfc2217Backend::ApplyLine(const LineSettings& settings) {
  if (Gone()) return Fail(kErrorInvalidHandle);
  if (settings.stopBits >= kStopSizeCodes.size()) return Fail(kErrorInvalidParameter);
  if (settings.baudRate != inForce_.baudRate) {
    if (!AskAndCheck(kSetBaudRate, BigEndian(settings.baudRate))) return false;
    inForce_.baudRate = settings.baudRate;
  }
  if (settings.byteSize != inForce_.byteSize) {
    if (!AskAndCheck(kSetDataSize, {settings.byteSize})) return false;
    inForce_.byteSize = settings.byteSize;
  }
  if (settings.parity != inForce_.parity) {
    if (!AskAndCheck(kSetParity, {static_cast<std::uint8_t>(settings.parity + 1)})) return false;
    inForce_.parity = settings.parity;
  }
  if (settings.stopBits != inForce_.stopBits) {
    if (!AskAndCheck(kSetStopSize, {kStopSizeCodes[settings.stopBits]})) return false;
    inForce_.stopBits = settings.stopBits;
  }
  if (!ApplyFlow(settings.flags)) return false;
  const TtyLine line{settings.baudRate, settings.byteSize, settings.parity, settings.stopBits};
  wire_.SetFrameTime(FrameTime(line));
  return true;
}

bool Rfc2217Backend::DriveLine(std::uint32_t function) {
  const std::optional<std::uint8_t> control = ControlFor(function);
  if (!control) return Fail(kErrorInvalidParameter);
  return SetControl(*control);
}

SendResult Rfc2217Backend::Send(const std::uint8_t* data, std::size_t count) {
  if (Gone()) return {0, kErrorInvalidFunction};
  Flush();
  if (suspended_ || unsent_.size() >= kMaxUnsent) return {};
  const std::size_t taken = std::min(count, kMaxUnsent - unsent_.size());
  tn::AppendData(data, taken, unsent_);
  Flush();
  wire_.Sent(taken, Clock::now());
  return {taken, kErrorSuccess};
}

void Rfc2217Backend::ReadInput(std::size_t room, DeviceInput& input) {
  if (received_.empty() && !hungUp_) Pump();
  const std::size_t moved = std::min(room, received_.size());
  input.bytes.insert(input.bytes.end(), received_.begin(), received_.begin() + moved);
  std::size_t kept = 0;
  for (const DeviceInput::LineErrors& error : errors_) {
    if (error.before <= moved) {
      input.errors.push_back(error);
    } else {
      errors_[kept++] = {error.before - moved, error.flags};
    }
  }
  errors_.resize(kept);
  received_.erase(received_.begin(), received_.begin() + moved);
  input.more = !received_.empty();
  input.hungUp = lost_ && received_.empty();
}

// The server's transmit buffer is purged by the port's next look at the device, which a purge
// makes and a close does not: at close the bytes the server holds still go out, as a
// pseudo-terminal's written bytes reach the other side.
void Rfc2217Backend::DiscardOutput() {
  wire_.Discard();
  purgeOwed_ = true;
}

void Rfc2217Backend::DiscardInput() {
  received_.clear();
  errors_.clear();
  if (!Gone()) Tell(kPurgeData, {kPurgeReceive});
}

// Besides telling the service thread what to wait for, this is the port's look at the device
// after each change, where what the port's state owes the server goes out: a purge of its
// transmit buffer, and FLOWCONTROL-SUSPEND or -RESUME as the input queue fills and empties.
ServiceWait Rfc2217Backend::ServiceRequest(const PortNeeds& needs) {
  ServiceWait wait;
  if (hungUp_) return wait;
  if (purgeOwed_ && !lost_) Tell(kPurgeData, {kPurgeTransmit});
  purgeOwed_ = false;
  const TimePoint now = Clock::now();
  if (lost_ || linesChanged_ || resumed_ || (needs.input && !received_.empty())) {
    wait.deadline = now;
    return wait;
  }
  if (needs.input == inputSuspended_) {
    inputSuspended_ = !needs.input;
    Tell(inputSuspended_ ? kFlowControlSuspend : kFlowControlResume, {});
  }
  wait.device = socket_.Get();
  wait.input = received_.size() < kMaxReceived;
  wait.output = !unsent_.empty() || (needs.output && !suspended_);
  if (needs.txEmptyOwed && wire_.FreeAt() > now) wait.deadline = wire_.FreeAt();
  return wait;
}

DeviceEvents Rfc2217Backend::Events(const DeviceReadiness& ready) {
  if (hungUp_) return {};
  if (ready.writable) Flush();
  if (ready.readable || ready.hungUp || ready.failed) Pump();
  DeviceEvents events;
  events.input = !received_.empty() || !errors_.empty() || lost_;
  events.output = ready.writable && unsent_.empty() && !suspended_;
  events.hangUp = lost_;
  return events;
}

bool Rfc2217Backend::HangUp() {
  if (hungUp_) return false;
  hungUp_ = true;
  Trace("the connection has ended");
  return true;
}

DeviceTick Rfc2217Backend::Tick(TimePoint now, const PortNeeds& needs) {
  const bool ran = linesChanged_ || resumed_ || (needs.txEmptyOwed && now >= wire_.FreeAt());
  linesChanged_ = false;
  resumed_ = false;
  return {ran, 0};
}

// ---- the socket -----------------------------------------------------------------------------

void Rfc2217Backend::Lost(int errnoValue) {
  if (lost_) return;
  lost_ = true;
  Trace("connection lost: " + (errnoValue != 0 ? ErrnoText(errnoValue) : "closed by the server"));
}

void Rfc2217Backend::Pump() {
  std::uint8_t chunk[kReadChunk];
  while (!lost_ && received_.size() < kMaxReceived) {
    const ssize_t got = ::recv(socket_.Get(), chunk, sizeof chunk, 0);
    if (got > 0) {
      decoder_.Feed(chunk, static_cast<std::size_t>(got), *this);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    Lost(got == 0 ? 0 : errno);
  }
  if (!unsent_.empty()) Flush();  // option answers the decoder queued
}

void Rfc2217Backend::Flush() {
  while (!unsent_.empty() && !lost_) {
    const ssize_t sent = ::send(socket_.Get(), unsent_.data(), unsent_.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      unsent_.erase(unsent_.begin(), unsent_.begin() + sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    Lost(errno);
  }
}

// Hands the socket what it takes of the output still kept and reads away what arrived, so
// that the close ends the connection in order: a socket closed with unread input resets the
// connection, and the server may then drop the bytes it has not yet written to the line.
// Nothing here waits.
void Rfc2217Backend::Release() {
  if (!socket_.Valid()) return;
  Flush();
  std::uint8_t chunk[kReadChunk];
  while (::recv(socket_.Get(), chunk, sizeof chunk, 0) > 0) {
  }
  ::shutdown(socket_.Get(), SHUT_WR);
  socket_.Reset();
}

// ---- connecting -----------------------------------------------------------------------------

// One address tried within the time left; errno tells why it failed.
UniqueFd ConnectTo(const addrinfo& address, TimePoint deadline) {
  UniqueFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                       address.ai_protocol));
  if (!fd.Valid()) return fd;
  if (::connect(fd.Get(), address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return UniqueFd();
    pollfd wait{fd.Get(), POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&wait, 1, RemainingMs(deadline));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      errno = ETIMEDOUT;
      return UniqueFd();
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (ready < 0 || ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
      return UniqueFd();
    if (error != 0) {
      errno = error;
      return UniqueFd();
    }
  }
  const int on = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // answers are single bytes
  return fd;
}

UniqueFd Connect(const NetworkLineAddress& address, std::string& reason) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int lookup = ::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found);
  if (lookup != 0) {
    reason = "cannot find the host " + address.host + ": " + ::gai_strerror(lookup);
    Fail(kErrorFileNotFound);
    return UniqueFd();
  }
  const TimePoint deadline = Clock::now() + kConnectTime;
  int lastErrno = ECONNREFUSED;
  UniqueFd fd;
  for (const addrinfo* a = found; a != nullptr && !fd.Valid(); a = a->ai_next) {
    fd = ConnectTo(*a, deadline);
    if (!fd.Valid()) lastErrno = errno;
  }
  ::freeaddrinfo(found);
  if (!fd.Valid()) {
    reason =
        "cannot connect to " + address.host + " port " + address.port + ": " + ErrnoText(lastErrno);
    errno = lastErrno;
    FailFromErrno();
  }
  return fd;
}

}  // namespace

bool IsNetworkLineUrl(std::string_view text) {
  if (text.size() < kRfc2217Scheme.size()) return false;
  for (std::size_t i = 0; i < kRfc2217Scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != kRfc2217Scheme[i]) return false;
  return true;
}

std::optional<NetworkLineAddress> ParseNetworkLineUrl(std::string_view url) {
  if (!IsNetworkLineUrl(url)) return std::nullopt;
  std::string_view rest = url.substr(kRfc2217Scheme.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  NetworkLineAddress address;
  std::size_t colon = 0;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
      return std::nullopt;
    address.host = rest.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    address.host = rest.substr(0, colon);
    if (address.host.find(':') != std::string::npos) return std::nullopt;  // IPv6 needs []
  }
  address.port = rest.substr(colon + 1);
  if (address.host.empty() || address.port.empty() || address.port.size() > 5) return std::nullopt;
  for (char c : address.port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  if (std::stoi(address.port) == 0 || std::stoi(address.port) > 65535) return std::nullopt;
  return address;
}

std::unique_ptr<CommBackend> OpenRfc2217Backend(const std::string& url, const std::string& source,
                                                std::string& reason) {
  const std::optional<NetworkLineAddress> address = ParseNetworkLineUrl(url);
  if (!address) {
    reason = "not a network line URL (rfc2217://HOST:PORT): " + url;
    Fail(kErrorInvalidParameter);
    return nullptr;
  }
  UniqueFd socket = Connect(*address, reason);
  if (!socket.Valid()) return nullptr;
  auto backend = std::make_unique<Rfc2217Backend>(std::move(socket), source);
  if (!backend->Negotiate(reason)) return nullptr;
  return backend;
}

}  // namespace platform::detail
