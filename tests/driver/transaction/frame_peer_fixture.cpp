// The framed link's test peer: its frame reading and its transports, over the link simulator's
// codec.
#include "frame_peer_fixture.h"

#include "tools/link-sim/link_simulator.h"
#include "tools/printer-sim/printer_simulator.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace drivertest {

namespace {

const Bytes kPreamble{'V', 'A', 'R', 'N', 'O'};
// Preamble, the first group's header and the length byte.
constexpr std::size_t kHeadBytes = 7;
// How long one read of the peer waits before it looks whether it must stop.
constexpr std::chrono::milliseconds kReadSlice{20};

}  // namespace

std::uint16_t ReferenceCrc(const Bytes& bytes) {
  return printersim::Crc16Arc(bytes.data(), bytes.size());
}

Bytes Pack(const Bytes& data) { return linksim::PackFields(data); }

Bytes Unpack(const Bytes& packed) { return linksim::UnpackFields(packed); }

Bytes ReplyFrame(std::uint8_t status, const Bytes& data, bool damageCrc) {
  return linksim::BuildReply(status, data, damageCrc);
}

// Builds the preamble and a single packed group that holds just the length: for 4 that is 80 84
// behind the preamble, for 251, whose top bit moves into the header, C0 FB.
Bytes ReplyHeadWithLength(std::uint8_t length) {
  Bytes frame = kPreamble;
  const Bytes packed = Pack({length});
  frame.insert(frame.end(), packed.begin(), packed.end());
  return frame;
}

// The size is tested first, since a short request has no byte at position 5. The control bit must
// be looked at as well: in a continuation frame that position holds data, which could equal a
// service type.
bool IsService(const Bytes& request, std::uint8_t type) {
  return request.size() > kRequestCodeStart && (request[kRequestControl] & kCommandFrameBit) == 0 &&
         request[kRequestCodeStart] == type;
}

bool IsCommand(const Bytes& request) {
  return request.size() > kRequestControl && (request[kRequestControl] & kCommandFrameBit) != 0;
}

Bytes LineTransport::Read(std::size_t count, std::chrono::milliseconds limit) {
  return line_.Read(count, limit);
}

void LineTransport::Write(const Bytes& bytes) { line_.Write(bytes); }

// ListenOnLoopback sets port_ while listener_ is being built. Were port_ declared after listener_,
// its initial 0 would overwrite the port.
TcpTransport::TcpTransport(const std::string& address)
    : listener_(ListenOnLoopback(address, port_)) {}

// Keeps a connection in hand as long as it is valid and otherwise waits up to `limit` for the next
// one. A time-out and a failed poll both return false, and accepted_ counts just the connections
// really taken.
bool TcpTransport::EnsureConnection(std::chrono::milliseconds limit) {
  if (connection_.Valid()) {
    return true;
  }
  pollfd waiting{listener_.Get(), POLLIN, 0};
  if (::poll(&waiting, 1, static_cast<int>(limit.count())) != 1) {
    return false;
  }
  connection_ = platform::UniqueFd(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (connection_.Valid()) {
    ++accepted_;
  }
  return connection_.Valid();
}

// Returns what has arrived when the time is up or the connection ends, so a short result is
// normal. No more than `count` bytes are taken from the socket; the start of a following frame
// stays there for the next read.
Bytes TcpTransport::Read(std::size_t count, std::chrono::milliseconds limit) {
  Bytes received;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (received.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !EnsureConnection(left)) {
      break;
    }
    pollfd waiting{connection_.Get(), POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) != 1) {
      break;
    }
    std::uint8_t buffer[512];
    const ssize_t got =
        ::recv(connection_.Get(), buffer, std::min(count - received.size(), sizeof buffer), 0);
    if (got <= 0) {
      // The driver closed its end: the next connection is a new opening.
      connection_.Reset();
      break;
    }
    received.insert(received.end(), buffer, buffer + got);
  }
  return received;
}

void TcpTransport::Write(const Bytes& bytes) {
  // Without a connection the bytes are dropped. MSG_NOSIGNAL keeps a send to an end already closed
  // from raising SIGPIPE, which would end the test program.
  if (connection_.Valid()) {
    ::send(connection_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
}

void TcpTransport::Drop() { connection_.Reset(); }

FramePeer::FramePeer(PeerTransport& transport, Responder responder)
    : transport_(transport), responder_(std::move(responder)) {
  // Started in the body, when the members that Run uses are all built.
  worker_ = std::thread([this] { Run(); });
}

FramePeer::~FramePeer() { Finish(); }

// Reads exactly `count` bytes unless the peer is told to stop first.
static bool ReadExactly(PeerTransport& transport, std::atomic<bool>& stop, std::size_t count,
                        Bytes& into) {
  // `count` is the size `into` shall reach, not the number of bytes to add, so a second call can
  // carry on from the head. The stop flag is looked at between reads of 20 ms; a frame cut off by
  // it is not recorded.
  while (into.size() < count) {
    if (stop) {
      return false;
    }
    const Bytes got = transport.Read(count - into.size(), kReadSlice);
    into.insert(into.end(), got.begin(), got.end());
  }
  return true;
}

void FramePeer::Run() {
  for (std::size_t index = 0;; ++index) {
    Bytes raw;
    if (!ReadExactly(transport_, stop_, kHeadBytes, raw)) {
      return;
    }
    // raw[5] is the header of the first packed group and raw[6] the length. The length counts from
    // that header, so 12 means 17 bytes with the preamble, ten more than the head already read.
    const std::size_t length = Unpack({raw[5], raw[6]}).at(0);
    if (!ReadExactly(transport_, stop_, kPreamble.size() + length, raw)) {
      return;
    }
    const Bytes request = Unpack(Bytes(raw.begin() + kPreamble.size(), raw.end()));
    {
      // Stored before the answer goes out, so a driver call that got its reply finds its request
      // recorded. The lock is released before the responder, which is the test's code, is run.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      raw_.push_back(raw);
    }
    const Bytes answer = responder_(index, request);
    if (!answer.empty()) {
      transport_.Write(answer);
    }
  }
}

// Can be called again, as the destructor does after a test has called it: the thread is joined
// once and the requests are kept.
std::vector<Bytes> FramePeer::Finish() {
  stop_ = true;
  if (worker_.joinable()) {
    worker_.join();
  }
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<Bytes> FramePeer::RawRequests() {
  std::lock_guard lock(mutex_);
  return raw_;
}

JunkDripper::JunkDripper(PeerTransport& transport, std::chrono::milliseconds interval,
                         std::chrono::milliseconds longest)
    : transport_(transport) {
  worker_ = std::thread([this, interval, longest] { Run(interval, longest); });
}

JunkDripper::~JunkDripper() {
  // The flag is seen after the read in progress and one more junk byte, so the join takes about
  // one interval.
  stop_ = true;
  worker_.join();
}

void JunkDripper::Run(std::chrono::milliseconds interval, std::chrono::milliseconds longest) {
  // Any byte but the preamble's first, so that no reply can ever begin.
  constexpr std::uint8_t kJunk = 0xA5;
  constexpr std::size_t kTakenAtOnce = 512;
  const auto end = std::chrono::steady_clock::now() + longest;
  while (!stop_ && std::chrono::steady_clock::now() < end) {
    // The read paces the drip and keeps the driver's requests from filling the line.
    transport_.Read(kTakenAtOnce, interval);
    transport_.Write({kJunk});
  }
}

}  // namespace drivertest
