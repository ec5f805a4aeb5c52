// The in-process virtual null-modem pair: the shared state of the cable, the backends of its
// ends, and the process-wide table of COM numbers bound to ends.
//
// Both ends of a pair share one lock, so a byte written on one end reaches the other in the
// writer's thread and can complete a pending read there without a hand-over. Each end has a
// wire queue of the bytes it has sent; without pacing they are due at once, with pacing each
// takes one frame time after the one before. The sending end hands its due bytes over by waking
// the receiving port, which takes as many as its input queue has room for (ReadInput takes
// bytes only while the sender hands them over, so every byte that leaves a wire is seen by its
// sender). Bytes whose receiver is not open are lost, as on a real line; bytes whose receiver's
// input queue is full wait on the wire (and the sender's writes then wait for room), so nothing
// is lost between two open ends. The receiver looks for paced bytes that have come due while it
// has room; a receiver that reads again asks the sender for what waits.
#include "platform/comm/virtual/virtual_null_modem.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <map>

#include "platform/comm/comm_backend.h"
#include "platform/comm/comm_device.h"
#include "platform/last_error.h"

namespace platform::virtual_pair {

using detail::Clock;
using detail::PortLock;
using detail::PortWake;
using detail::TimePoint;
using Wake = PortWake::What;

namespace {

constexpr std::string_view kPathPrefix = "\\\\.\\KestaNullModem";
constexpr std::uint32_t kLineBits[] = {MS_CTS_ON, MS_DSR_ON, MS_RING_ON, MS_RLSD_ON};
constexpr std::uint32_t kDefaultBaud = 9600;
constexpr std::size_t kDeliveryChunk = 256;

int LineIndex(std::uint32_t msBit) {
  for (int i = 0; i < 4; ++i)
    if (kLineBits[i] == msBit) return i;
  return -1;
}

}  // namespace

struct WireByte {
  std::uint8_t value;
  TimePoint due;
};

struct NullModemEnd {
  PortWake* port = nullptr;  // the open port of this end, set and cleared under the lock
  bool rts = false;
  bool dtr = false;
  std::array<std::optional<bool>, 4> overrides;  // lines as this end sees them, by kLineBits
  std::uint32_t pendingErrors = 0;               // carried by the next byte this end receives
  bool breakPending = false;                     // a break this end's port has yet to see
  bool silentLines = false;                      // overrides are not told to this end's port
  std::optional<std::uint8_t> keptParity;        // a parity the device keeps whatever it is asked
  LineSettings line;                             // the line as the device has it
  std::deque<WireByte> wire;                     // sent by this end, on the way to the other
  TimePoint lastDue{};
  bool handingOver = false;  // waking the other end to take the bytes due by handOverAt
  TimePoint handOverAt{};
};

struct NullModemState {
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  int id = 0;
  std::array<NullModemEnd, 2> ends;
  std::chrono::nanoseconds frameTime{0};
  bool gone = false;
};

namespace {

std::uint32_t LinesSeenBy(const NullModemState& state, int end) {
  if (state.gone) return 0;
  const NullModemEnd& peer = state.ends[1 - end];
  std::uint32_t bits = 0;
  if (peer.rts) bits |= MS_CTS_ON;
  if (peer.dtr) bits |= MS_DSR_ON | MS_RLSD_ON;
  const NullModemEnd& self = state.ends[end];
  for (int i = 0; i < 4; ++i) {
    if (!self.overrides[i]) continue;
    bits = *self.overrides[i] ? (bits | kLineBits[i]) : (bits & ~kLineBits[i]);
  }
  return bits;
}

bool DueBy(const std::deque<WireByte>& wire, TimePoint when) {
  return !wire.empty() && wire.front().due <= when;
}

// The table of live pairs and bound COM numbers of this process.
struct Binding {
  std::weak_ptr<NullModemState> state;
  int end = 0;
};
struct Registry {
  std::mutex lock;
  int nextId = 1;
  std::map<int, std::weak_ptr<NullModemState>> pairs;
  std::map<int, Binding> bindings;
};
// Never destroyed, as the device table: threads may still open or close ends at exit.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

std::string PathOf(int id, int end) {
  return std::string(kPathPrefix) + std::to_string(id) + (end == 0 ? "A" : "B");
}

bool ParsePath(std::string_view path, int& id, int& end) {
  if (path.size() <= kPathPrefix.size() + 1 || path.substr(0, kPathPrefix.size()) != kPathPrefix)
    return false;
  const char last = path.back();
  if (last != 'A' && last != 'B') return false;
  const std::string_view digits =
      path.substr(kPathPrefix.size(), path.size() - kPathPrefix.size() - 1);
  const auto [rest, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (error != std::errc() || rest != digits.data() + digits.size()) return false;
  end = last == 'A' ? 0 : 1;
  return true;
}

class EndBackend final : public detail::CommBackend {
 public:
  EndBackend(std::shared_ptr<NullModemState> state, int end)
      : state_(std::move(state)), end_(end) {}

  std::shared_ptr<std::mutex> SharedLock() const override { return state_->lock; }
  LineSettings InitialSettings() const override {
    LineSettings settings;
    settings.baudRate = kDefaultBaud;
    settings.flags = kOpenPortFlags;
    return settings;
  }
  bool Attach(PortWake& port) override;
  void SetQueueSizes(std::uint32_t, std::uint32_t outQueue) override { outLimit_ = outQueue; }
  bool ApplyLine(const LineSettings& settings) override {
    Self().line = settings;
    if (Self().keptParity) Self().line.parity = *Self().keptParity;
    return true;
  }
  std::optional<LineSettings> LineInForce() override { return Self().line; }
  detail::SendResult Send(const std::uint8_t* data, std::size_t count) override;
  void ReadInput(std::size_t room, detail::DeviceInput& input) override;
  void InputConsumed() override { WakePeer(Wake::kDue); }
  std::uint32_t OutputCount() override { return static_cast<std::uint32_t>(Self().wire.size()); }
  std::uint32_t ModemLines() override { return LinesSeenBy(*state_, end_); }
  bool ReportsLineChanges() override { return !Self().silentLines; }
  bool DriveLine(std::uint32_t function) override;
  void DiscardOutput() override { Self().wire.clear(); }
  detail::DrainWait HowDrainWaits() override { return detail::DrainWait::kOutputCount; }
  detail::ServiceWait ServiceRequest(const detail::PortNeeds& needs) override;
  detail::DeviceTick Tick(TimePoint now, const detail::PortNeeds& needs) override;
  void Release() override;

 private:
  NullModemEnd& Self() const { return state_->ends[end_]; }
  NullModemEnd& PeerEnd() const { return state_->ends[1 - end_]; }
  PortWake* PeerPort() const { return PeerEnd().port; }
  void WakePeer(Wake what) const {
    if (PortWake* peer = PeerPort()) peer->Wake(what);
  }
  bool HandOver(TimePoint now);

  std::shared_ptr<NullModemState> state_;
  const int end_;
  bool attached_ = false;
  std::size_t outLimit_ = 0;
};

bool EndBackend::Attach(PortWake& port) {
  if (state_->gone) return Fail(kErrorFileNotFound);
  if (Self().port) return Fail(kErrorAccessDenied);
  Self().port = &port;
  attached_ = true;
  Self().rts = true;  // an opened port raises its lines, as a Linux tty does
  Self().dtr = true;
  Self().wire.clear();
  Self().breakPending = false;
  WakePeer(Wake::kLines);
  return true;
}

detail::SendResult EndBackend::Send(const std::uint8_t* data, std::size_t count) {
  const TimePoint now = Clock::now();
  std::size_t sent = 0;
  for (;;) {
    const std::size_t room = Self().wire.size() >= outLimit_ ? 0 : outLimit_ - Self().wire.size();
    const std::size_t take = std::min(room, count - sent);
    if (take == 0) break;
    for (std::size_t i = 0; i < take; ++i) {
      TimePoint due = now;
      if (state_->frameTime.count() != 0) {
        due = std::max(now, Self().lastDue) + state_->frameTime;
        Self().lastDue = due;
      }
      Self().wire.push_back({data[sent + i], due});
    }
    sent += take;
    if (!HandOver(now)) break;
  }
  return {sent, kErrorSuccess};
}

// Hands the bytes due by `now` to the other end (or loses them if it is not open); the other
// end is woken even when none are due, so that it looks out for paced ones. True when any left.
bool EndBackend::HandOver(TimePoint now) {
  NullModemEnd& self = Self();
  const std::size_t before = self.wire.size();
  PortWake* peer = PeerPort();
  if (!peer) {
    while (DueBy(self.wire, now)) self.wire.pop_front();
    return self.wire.size() < before;
  }
  self.handingOver = true;
  self.handOverAt = now;
  peer->Wake(Wake::kInput);
  self.handingOver = false;
  return self.wire.size() < before;
}

void EndBackend::ReadInput(std::size_t room, detail::DeviceInput& input) {
  NullModemEnd& self = Self();
  if (self.breakPending) {
    self.breakPending = false;
    input.errors.push_back({input.bytes.size(), CE_BREAK});
  }
  NullModemEnd& sender = PeerEnd();
  if (!sender.handingOver || room == 0) return;
  const std::size_t start = input.bytes.size();
  const std::size_t take = std::min(room, kDeliveryChunk);
  while (input.bytes.size() - start < take && DueBy(sender.wire, sender.handOverAt)) {
    input.bytes.push_back(sender.wire.front().value);
    sender.wire.pop_front();
  }
  if (input.bytes.size() == start) return;
  if (self.pendingErrors != 0) {
    input.errors.push_back({start, self.pendingErrors});
    self.pendingErrors = 0;
  }
  input.more = DueBy(sender.wire, sender.handOverAt);
}

detail::ServiceWait EndBackend::ServiceRequest(const detail::PortNeeds& needs) {
  detail::ServiceWait wait;
  // As the sender: the bytes of an end that is not open are lost when they are due.
  if (!PeerPort() && !Self().wire.empty()) wait.deadline = Self().wire.front().due;
  // As the receiver: the other end's paced bytes, while the input queue has room for them. A
  // full receiver asks for them when it reads (InputConsumed), so no time-out is needed then.
  const std::deque<WireByte>& incoming = PeerEnd().wire;
  if (PeerPort() && needs.input && !incoming.empty()) {
    const TimePoint due = incoming.front().due;
    wait.deadline = wait.deadline ? std::min(*wait.deadline, due) : due;
  }
  return wait;
}

detail::DeviceTick EndBackend::Tick(TimePoint now, const detail::PortNeeds& needs) {
  detail::DeviceTick tick;
  if (DueBy(Self().wire, now)) tick.ran = HandOver(now);
  if (needs.input && DueBy(PeerEnd().wire, now)) WakePeer(Wake::kDue);
  return tick;
}

bool EndBackend::DriveLine(std::uint32_t function) {
  switch (function) {
    case kSetRts:
    case kClearRts:
      Self().rts = function == kSetRts;
      break;
    case kSetDtr:
    case kClearDtr:
      Self().dtr = function == kSetDtr;
      break;
    case kSetBreak:
      if (PeerPort()) {
        PeerEnd().breakPending = true;
        WakePeer(Wake::kInput);
      }
      return true;
    case kClearBreak:
      return true;
    default:
      return Fail(kErrorInvalidParameter);
  }
  WakePeer(Wake::kLines);
  return true;
}

void EndBackend::Release() {
  if (!attached_) return;
  PortLock guard(*state_->lock);
  Self().port = nullptr;
  Self().rts = false;
  Self().dtr = false;
  Self().wire.clear();
  WakePeer(Wake::kLines);
}

bool OpenEnd(std::string_view path, int comNumber, std::unique_ptr<detail::CommBackend>& backend) {
  std::shared_ptr<NullModemState> state;
  int end = 0;
  {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    int id = 0;
    if (comNumber > 0) {
      auto found = registry.bindings.find(comNumber);
      if (found == registry.bindings.end()) return false;
      state = found->second.state.lock();
      end = found->second.end;
    } else if (ParsePath(path, id, end)) {
      auto found = registry.pairs.find(id);
      if (found == registry.pairs.end()) return false;
      state = found->second.lock();
    }
  }
  if (!state) return false;
  backend = std::make_unique<EndBackend>(std::move(state), end);
  return true;
}

bool BoundPath(int comNumber, std::string& path) {
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  auto found = registry.bindings.find(comNumber);
  if (found == registry.bindings.end()) return false;
  std::shared_ptr<NullModemState> state = found->second.state.lock();
  if (!state) return false;
  path = PathOf(state->id, found->second.end);
  return true;
}

// Before the first cable there is no end a name could reach, so registering then is in time.
void RegisterWithComNames() {
  static constexpr detail::VirtualPortOpener kOpener{&OpenEnd, &BoundPath};
  [[maybe_unused]] static const bool registered = [] {
    detail::RegisterVirtualPortOpener(kOpener);
    return true;
  }();
}

int EndIndex(VirtualNullModem::End end) { return end == VirtualNullModem::End::A ? 0 : 1; }

}  // namespace

VirtualNullModem::VirtualNullModem() : state_(std::make_shared<NullModemState>()) {
  RegisterWithComNames();
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  state_->id = registry.nextId++;
  registry.pairs[state_->id] = state_;
}

VirtualNullModem::~VirtualNullModem() {
  {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    registry.pairs.erase(state_->id);
    std::erase_if(registry.bindings,
                  [this](const auto& entry) { return entry.second.state.lock() == state_; });
  }
  PortLock guard(*state_->lock);
  state_->gone = true;
  for (NullModemEnd& end : state_->ends)
    if (end.port) end.port->Wake(Wake::kGone);
}

std::string VirtualNullModem::DevicePath(End end) const {
  return PathOf(state_->id, EndIndex(end));
}

void VirtualNullModem::BindCom(int comNumber, End end) {
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  registry.bindings[comNumber] = {state_, EndIndex(end)};
}

void VirtualNullModem::Unbind(int comNumber) {
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  auto found = registry.bindings.find(comNumber);
  if (found != registry.bindings.end() && found->second.state.lock() == state_)
    registry.bindings.erase(found);
}

void VirtualNullModem::InjectLineError(End receiver, std::uint32_t errors) {
  PortLock guard(*state_->lock);
  state_->ends[EndIndex(receiver)].pendingErrors |= errors;
}

void VirtualNullModem::InjectBreak(End receiver) {
  PortLock guard(*state_->lock);
  NullModemEnd& end = state_->ends[EndIndex(receiver)];
  if (!end.port) return;
  end.breakPending = true;
  end.port->Wake(Wake::kInput);
}

void VirtualNullModem::KeepParity(End end, std::optional<std::uint8_t> parity) {
  PortLock guard(*state_->lock);
  state_->ends[EndIndex(end)].keptParity = parity;
}

void VirtualNullModem::OverrideLine(End end, std::uint32_t msBit, std::optional<bool> on) {
  const int line = LineIndex(msBit);
  if (line < 0) return;
  PortLock guard(*state_->lock);
  NullModemEnd& seen = state_->ends[EndIndex(end)];
  seen.overrides[line] = on;
  if (seen.port && !seen.silentLines) seen.port->Wake(Wake::kLines);
}

void VirtualNullModem::ReportLineChanges(End end, bool reports) {
  PortLock guard(*state_->lock);
  state_->ends[EndIndex(end)].silentLines = !reports;
}

bool VirtualNullModem::RtsOf(End end) const {
  PortLock guard(*state_->lock);
  return state_->ends[EndIndex(end)].rts;
}

bool VirtualNullModem::DtrOf(End end) const {
  PortLock guard(*state_->lock);
  return state_->ends[EndIndex(end)].dtr;
}

void VirtualNullModem::SetPacing(std::uint32_t baudRate, std::uint32_t bitsPerFrame) {
  PortLock guard(*state_->lock);
  state_->frameTime =
      baudRate == 0
          ? std::chrono::nanoseconds(0)
          : std::chrono::nanoseconds(std::uint64_t{bitsPerFrame} * 1'000'000'000ULL / baudRate);
}

}  // namespace platform::virtual_pair
