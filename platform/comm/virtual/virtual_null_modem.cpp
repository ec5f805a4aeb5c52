// The in-process virtual null-modem pair: the shared state of the cable, the ports that open
// its ends, and the process-wide table of COM numbers bound to ends.
//
// Both ends of a pair share one lock, so a byte written on one end is delivered to the other in
// the writer's thread and can complete a pending read there without a hand-over. Each end has a
// wire queue of the bytes it has sent; without pacing they are due at once, with pacing each
// takes one frame time after the one before. Bytes whose receiver is not open are lost, as on a
// real line; bytes whose receiver's input queue is full wait on the wire (and the sender's
// writes then wait for room), so nothing is lost between two open ends.
#include "platform/comm/virtual/virtual_null_modem.h"

#include <array>
#include <charconv>
#include <map>

#include "platform/comm/comm_device.h"
#include "platform/comm/virtual_port_hook.h"
#include "platform/last_error.h"

namespace platform {
namespace detail {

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

class VirtualPort;

struct WireByte {
  std::uint8_t value;
  TimePoint due;
};

struct NullModemEnd {
  VirtualPort* port = nullptr;  // the open port of this end, set and cleared under the lock
  bool rts = false;
  bool dtr = false;
  std::array<std::optional<bool>, 4> overrides;  // lines as this end sees them, by kLineBits
  std::uint32_t pendingErrors = 0;               // carried by the next byte this end receives
  std::deque<WireByte> wire;                     // sent by this end, on the way to the other
  TimePoint lastDue{};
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

}  // namespace

class VirtualPort final : public CommPort {
 public:
  VirtualPort(std::shared_ptr<NullModemState> state, int end, bool overlapped)
      : CommPort(state->lock, overlapped), state_(std::move(state)), end_(end) {
    LineSettings settings;
    settings.baudRate = kDefaultBaud;
    settings.flags = kOpenPortFlags;
    InitSettings(settings);
  }
  ~VirtualPort() override { Close(); }

  // With the pair lock held.
  void Attach() {
    const std::uint32_t before = LinesSeenBy(*state_, Peer());
    Self().port = this;
    Self().rts = true;  // an opened port raises its lines, as a Linux tty does
    Self().dtr = true;
    Self().wire.clear();
    NotifyPeer(before);
  }
  void LinesChanged(std::uint32_t before) { NoteModemChange(before, ModemLines()); }
  void ReceiveBreak() { NoteLineErrors(CE_BREAK); }
  void PairGone() { Invalidate(); }

 protected:
  bool ApplyLine(const LineSettings&) override { return true; }
  std::size_t Send(const std::uint8_t* data, std::size_t count, std::uint32_t& error) override;
  std::uint32_t DeviceOutputCount() override {
    return static_cast<std::uint32_t>(Self().wire.size());
  }
  std::uint32_t ModemLines() override { return LinesSeenBy(*state_, end_); }
  bool DriveLine(std::uint32_t function) override;
  void DiscardDeviceOutput() override { Self().wire.clear(); }
  void InputConsumed() override;
  void WaitDeviceDrained(Lock& lock) override {
    WaitChange(lock, [this] { return !IsUsable() || Self().wire.empty(); });
  }
  ServiceWait ServiceRequest() override;
  void ServiceEvents(short, TimePoint now) override { Pump(now); }
  void ReleaseDevice() override;

 private:
  NullModemEnd& Self() const { return state_->ends[end_]; }
  int Peer() const { return 1 - end_; }
  VirtualPort* PeerPort() const { return state_->ends[Peer()].port; }
  void NotifyPeer(std::uint32_t peerLinesBefore) {
    if (VirtualPort* peer = PeerPort()) peer->LinesChanged(peerLinesBefore);
  }
  bool Deliver(TimePoint now);
  void Pump(TimePoint now);

  std::shared_ptr<NullModemState> state_;
  const int end_;
};

std::size_t VirtualPort::Send(const std::uint8_t* data, std::size_t count, std::uint32_t&) {
  const TimePoint now = Clock::now();
  std::size_t sent = 0;
  for (;;) {
    const std::size_t room =
        Self().wire.size() >= OutQueueLimit() ? 0 : OutQueueLimit() - Self().wire.size();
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
    if (!Deliver(now)) break;
  }
  RefreshService();  // paced bytes are due later: the service thread delivers them
  return sent;
}

// Moves the bytes that are due from this end's wire to the other end; true when any moved.
bool VirtualPort::Deliver(TimePoint now) {
  NullModemEnd& receiver = state_->ends[Peer()];
  bool moved = false;
  while (!Self().wire.empty() && Self().wire.front().due <= now) {
    VirtualPort* peer = receiver.port;
    if (!peer) {
      Self().wire.pop_front();
      moved = true;
      continue;
    }
    const std::size_t room = std::min(peer->InputRoom(), kDeliveryChunk);
    if (room == 0) break;
    std::uint8_t run[kDeliveryChunk];
    std::size_t n = 0;
    while (n < room && !Self().wire.empty() && Self().wire.front().due <= now) {
      run[n++] = Self().wire.front().value;
      Self().wire.pop_front();
    }
    if (receiver.pendingErrors != 0) {
      const std::uint32_t errors = receiver.pendingErrors;
      receiver.pendingErrors = 0;
      peer->NoteLineErrors(errors);
    }
    peer->DeliverInput(run, n);
    moved = true;
  }
  return moved;
}

void VirtualPort::Pump(TimePoint now) {
  if (!Deliver(now)) return;
  ProgressWrites();
  CheckOutputDrained();
}

void VirtualPort::InputConsumed() {
  VirtualPort* peer = PeerPort();
  if (!peer) return;
  peer->Pump(Clock::now());
  peer->RefreshService();
}

CommPort::ServiceWait VirtualPort::ServiceRequest() {
  ServiceWait wait;
  if (Self().wire.empty()) return wait;
  VirtualPort* peer = PeerPort();
  // A full receiver wakes this end when it reads (InputConsumed), so no time-out is needed.
  if (!peer || peer->InputRoom() > 0) wait.deadline = Self().wire.front().due;
  return wait;
}

bool VirtualPort::DriveLine(std::uint32_t function) {
  const std::uint32_t before = LinesSeenBy(*state_, Peer());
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
      if (VirtualPort* peer = PeerPort()) peer->ReceiveBreak();
      return true;
    case kClearBreak:
      return true;
    default:
      return Fail(kErrorInvalidParameter);
  }
  NotifyPeer(before);
  return true;
}

void VirtualPort::ReleaseDevice() {
  PortLock guard(*state_->lock);
  const std::uint32_t before = LinesSeenBy(*state_, Peer());
  Self().port = nullptr;
  Self().rts = false;
  Self().dtr = false;
  Self().wire.clear();
  NotifyPeer(before);
}

bool OpenVirtualPort(std::string_view path, int comNumber, bool overlapped,
                     std::shared_ptr<CommPort>& port) {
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
  auto opened = std::make_shared<VirtualPort>(state, end, overlapped);
  {
    PortLock guard(*state->lock);
    if (state->gone) {
      port = nullptr;
      Fail(kErrorFileNotFound);
      return true;
    }
    if (state->ends[end].port) {
      port = nullptr;
      Fail(kErrorAccessDenied);
      return true;
    }
    opened->Attach();
  }
  if (!opened->StartService()) {
    port = nullptr;
    return true;
  }
  port = std::move(opened);
  return true;
}

bool BoundVirtualPath(int comNumber, std::string& path) {
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  auto found = registry.bindings.find(comNumber);
  if (found == registry.bindings.end()) return false;
  std::shared_ptr<NullModemState> state = found->second.state.lock();
  if (!state) return false;
  path = PathOf(state->id, found->second.end);
  return true;
}

}  // namespace detail

namespace {
int EndIndex(VirtualNullModem::End end) { return end == VirtualNullModem::End::A ? 0 : 1; }
}  // namespace

VirtualNullModem::VirtualNullModem() : state_(std::make_shared<detail::NullModemState>()) {
  detail::Registry& registry = detail::TheRegistry();
  std::lock_guard guard(registry.lock);
  state_->id = registry.nextId++;
  registry.pairs[state_->id] = state_;
}

VirtualNullModem::~VirtualNullModem() {
  {
    detail::Registry& registry = detail::TheRegistry();
    std::lock_guard guard(registry.lock);
    registry.pairs.erase(state_->id);
    std::erase_if(registry.bindings,
                  [this](const auto& entry) { return entry.second.state.lock() == state_; });
  }
  detail::PortLock guard(*state_->lock);
  state_->gone = true;
  for (detail::NullModemEnd& end : state_->ends)
    if (end.port) end.port->PairGone();
}

std::string VirtualNullModem::DevicePath(End end) const {
  return detail::PathOf(state_->id, EndIndex(end));
}

void VirtualNullModem::BindCom(int comNumber, End end) {
  detail::Registry& registry = detail::TheRegistry();
  std::lock_guard guard(registry.lock);
  registry.bindings[comNumber] = {state_, EndIndex(end)};
}

void VirtualNullModem::Unbind(int comNumber) {
  detail::Registry& registry = detail::TheRegistry();
  std::lock_guard guard(registry.lock);
  auto found = registry.bindings.find(comNumber);
  if (found != registry.bindings.end() && found->second.state.lock() == state_)
    registry.bindings.erase(found);
}

void VirtualNullModem::InjectLineError(End receiver, std::uint32_t errors) {
  detail::PortLock guard(*state_->lock);
  state_->ends[EndIndex(receiver)].pendingErrors |= errors;
}

void VirtualNullModem::InjectBreak(End receiver) {
  detail::PortLock guard(*state_->lock);
  if (detail::VirtualPort* port = state_->ends[EndIndex(receiver)].port) port->ReceiveBreak();
}

void VirtualNullModem::OverrideLine(End end, std::uint32_t msBit, std::optional<bool> on) {
  const int line = detail::LineIndex(msBit);
  if (line < 0) return;
  detail::PortLock guard(*state_->lock);
  const int index = EndIndex(end);
  const std::uint32_t before = detail::LinesSeenBy(*state_, index);
  state_->ends[index].overrides[line] = on;
  if (detail::VirtualPort* port = state_->ends[index].port) port->LinesChanged(before);
}

bool VirtualNullModem::RtsOf(End end) const {
  detail::PortLock guard(*state_->lock);
  return state_->ends[EndIndex(end)].rts;
}

bool VirtualNullModem::DtrOf(End end) const {
  detail::PortLock guard(*state_->lock);
  return state_->ends[EndIndex(end)].dtr;
}

void VirtualNullModem::SetPacing(std::uint32_t baudRate, std::uint32_t bitsPerFrame) {
  detail::PortLock guard(*state_->lock);
  state_->frameTime =
      baudRate == 0
          ? std::chrono::nanoseconds(0)
          : std::chrono::nanoseconds(std::uint64_t{bitsPerFrame} * 1'000'000'000ULL / baudRate);
}

}  // namespace platform
