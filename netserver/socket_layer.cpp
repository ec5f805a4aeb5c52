// The socket layer over the platform's sockets: the library's use count, the slot table and
// the operations on the current slot. Receiving takes a waiting byte with one
// non-blocking receive and otherwise sleeps on the socket itself, bounded by the slot's
// time-out; sending hands the whole buffer to one send call. With the trace on, the connect
// and its outcome, every byte both ways and the close go to it under the peer's address.
#include "netserver/socket_layer.h"

#include <algorithm>
#include <string>

#include "driver/state/driver_state.h"
#include "platform/socket_library.h"
#include "platform/tick_count.h"
#include "platform/trace.h"

namespace netserver {

namespace {

// Bytes thrown away per receive when what has arrived is discarded.
constexpr std::size_t kDiscardChunk = 512;

platform::Socket& CurrentSocket() noexcept {
  return Sockets.SocketSlots[Sockets.CurrentSocketSlot];
}

constexpr const char* kSentTrace = "tx";
constexpr const char* kReceivedTrace = "rx";
constexpr const char* kDiscardedTrace = "rx (discarded)";
constexpr const char* kCutDatagramTrace = "rx (cut to its first byte of a longer datagram)";

bool IsDatagram(std::uint8_t kind) noexcept { return kind == SocketKindUdp; }

std::string PeerText(std::uint8_t kind, std::string_view address, std::uint16_t port) {
  return (IsDatagram(kind) ? "udp " : "tcp ") + std::string(address) + ":" + std::to_string(port);
}

// A datagram goes to the trace whole, one line per datagram; a stream's bytes are gathered.
void TraceTransfer(const char* direction, const std::uint8_t* data, std::size_t count) {
  if (Sockets.TraceSource.empty() || !platform::TraceOn()) return;
  if (IsDatagram(Sockets.SocketKinds[Sockets.CurrentSocketSlot])) {
    platform::TraceBytes(Sockets.TraceSource, direction, data, count);
    return;
  }
  Sockets.TraceStreamBytes.Add(Sockets.TraceSource, direction, data, count);
}

// A line of its own about the connection, after the bytes that came before it.
void TraceEvent(const std::string& source, std::string_view text) {
  if (!platform::TraceOn()) return;
  Sockets.TraceStreamBytes.Flush(source);
  platform::TraceLine(source, text);
}

// Parses a dotted-decimal IPv4 address; 0.0.0.0 is refused because a connect to it would
// reach any local process instead of failing.
bool ParseAddress(std::string_view text, std::uint32_t& address) noexcept {
  constexpr std::uint32_t kAnyAddress = 0;
  return platform::ParseIpv4Address(text, address) && address != kAnyAddress;
}

platform::Socket CreateSocket(std::uint8_t kind) noexcept {
  switch (kind) {
    case SocketKindTcp:
      return platform::Socket::Open(platform::SocketKind::kStream);
    case SocketKindUdp:
      return platform::Socket::Open(platform::SocketKind::kDatagram);
    default:
      return platform::Socket();
  }
}

void FailWith(driver::ErrorIndex index) noexcept { driver::RaiseError(index); }

enum class ReceiveResult { Byte, Nothing, Ended, Failed };

// What a receive that brought no byte means. Nothing: no byte is waiting yet (an empty
// datagram, or an error report of the network on a datagram socket, is taken off with it and
// the wait goes on). Ended: the peer closed or reset the stream, so nothing can come any more.
ReceiveResult NoByte(long result, platform::SocketFailure failure) noexcept {
  const bool stream = Sockets.SocketKinds[Sockets.CurrentSocketSlot] != SocketKindUdp;
  if (result == 0) {
    return stream ? ReceiveResult::Ended : ReceiveResult::Nothing;
  }
  if (failure == platform::SocketFailure::kNothingYet) {
    return ReceiveResult::Nothing;
  }
  if (failure == platform::SocketFailure::kNoSocket) {
    return ReceiveResult::Failed;
  }
  return stream ? ReceiveResult::Ended : ReceiveResult::Nothing;
}

// One receive of at most one byte on the non-blocking socket; the byte goes into `value` only
// when one came. A datagram socket reports the datagram's whole length, so a longer reply is
// seen and fails.
ReceiveResult ReceiveOne(platform::Socket& socket, std::uint8_t& value) noexcept {
  const bool datagram = Sockets.SocketKinds[Sockets.CurrentSocketSlot] == SocketKindUdp;
  std::uint8_t received = 0;
  platform::SocketFailure failure = platform::SocketFailure::kNone;
  const long result = socket.Receive(&received, 1, datagram, failure);
  if (result <= 0) {
    return NoByte(result, failure);
  }
  TraceTransfer(result > 1 ? kCutDatagramTrace : kReceivedTrace, &received, 1);
  if (result > 1) {
    return ReceiveResult::Failed;
  }
  value = received;
  return ReceiveResult::Byte;
}

// Keeps why the connect to `address`:`port` failed, and traces it.
void RememberFailure(std::uint8_t kind, std::string_view address, std::uint16_t port,
                     const std::string& reason) {
  Sockets.LastFailure = ConnectFailure{std::string(address), port, reason};
  TraceEvent(PeerText(kind, address, port), "connect: " + reason);
}

// Closes a socket that never became usable and gives back the library reference.
bool AbandonConnect(platform::Socket& socket) noexcept {
  socket.Close();
  NetCleanup();
  FailWith(driver::kErrorNetworkOther);
  return false;
}

}  // namespace

SocketLayerState Sockets;

bool NetStartup() noexcept {
  if (Sockets.NetUserCount > 0) {
    ++Sockets.NetUserCount;
    return true;
  }
  if (platform::SocketLibraryStartup()) {
    Sockets.NetUserCount = 1;
  }
  return Sockets.NetUserCount > 0;
}

void NetCleanup() noexcept {
  if (Sockets.NetUserCount == 0) {
    return;
  }
  --Sockets.NetUserCount;
  if (Sockets.NetUserCount == 0) {
    platform::SocketLibraryCleanup();
  }
}

bool NetConnect(std::uint8_t kind, std::string_view address, std::uint16_t port,
                std::int32_t timeoutSeconds) noexcept {
  if (!NetStartup()) {
    RememberFailure(kind, address, port, "the system's sockets could not be started");
    FailWith(driver::kErrorNetworkOther);
    return false;
  }
  platform::Socket& socket = CurrentSocket();
  // The new socket is made before a former one of the slot is closed, as the slot has always
  // handed them out.
  if (!Sockets.TraceSource.empty()) TraceEvent(Sockets.TraceSource, "closed");
  Sockets.TraceSource.clear();
  socket = CreateSocket(kind);
  if (!socket.Valid()) {
    RememberFailure(kind, address, port, "no socket could be made");
    NetCleanup();
    FailWith(driver::kErrorNetworkOther);
    return false;
  }
  platform::Ipv4Endpoint peer{.port = port};
  if (!ParseAddress(address, peer.address)) {
    RememberFailure(kind, address, port, "not an IPv4 address a connection can go to");
    return AbandonConnect(socket);
  }
  // Blocking connect: a stream connect lasts as long as the system's own attempt.
  std::string failure;
  if (!socket.Connect(peer, failure)) {
    RememberFailure(kind, address, port, failure);
    return AbandonConnect(socket);
  }
  Sockets.LastFailure.reset();
  Sockets.TraceSource = PeerText(kind, address, port);
  TraceEvent(Sockets.TraceSource, "connect: ok");
  if (!socket.SetNonBlocking()) {
    NetDisconnect();
    if (driver::DriverOk()) {
      FailWith(driver::kErrorNetworkOther);
    }
    return false;
  }
  Sockets.SocketKinds[Sockets.CurrentSocketSlot] = kind;
  Sockets.SocketTimeouts[Sockets.CurrentSocketSlot] = timeoutSeconds;
  return true;
}

bool NetDisconnect() noexcept {
  platform::Socket& socket = CurrentSocket();
  const bool closed = socket.Valid() && socket.Close();
  if (!Sockets.TraceSource.empty()) {
    TraceEvent(Sockets.TraceSource, closed ? "closed" : "close failed");
    Sockets.TraceSource.clear();
  }
  NetCleanup();
  if (!closed) {
    FailWith(driver::kErrorNetworkOther);
    return false;
  }
  return true;
}

bool LastConnectFailure(ConnectFailure& failure) {
  if (!Sockets.LastFailure) return false;
  failure = *Sockets.LastFailure;
  return true;
}

bool NetSend(const std::uint8_t* data, std::uint8_t length) noexcept {
  platform::Socket& socket = CurrentSocket();
  int pending = 0;
  if (!socket.PendingBytes(pending)) {
    FailWith(driver::kErrorNetworkOther);
    return false;
  }
  const long sent = socket.Send(data, length);
  TraceTransfer(kSentTrace, data, sent > 0 ? static_cast<std::size_t>(sent) : 0);
  if (sent != static_cast<long>(length)) {
    FailWith(driver::kErrorNetworkSend);
    return false;
  }
  return true;
}

bool NetReceiveByte(std::uint8_t& value) noexcept {
  const std::uint32_t start = platform::TickCount();
  const std::int32_t timeoutSeconds = Sockets.SocketTimeouts[Sockets.CurrentSocketSlot];
  if (timeoutSeconds <= 0) {
    FailWith(driver::kErrorNetworkReceiveTimeout);
    return false;
  }
  const auto allowance = static_cast<std::uint32_t>(std::min<std::int64_t>(
      std::int64_t{timeoutSeconds} * platform::kMillisecondsPerSecond, INT32_MAX));
  platform::Socket& socket = CurrentSocket();
  for (;;) {
    switch (ReceiveOne(socket, value)) {
      case ReceiveResult::Byte:
        return true;
      case ReceiveResult::Failed:
        FailWith(driver::kErrorNetworkOther);
        return false;
      case ReceiveResult::Ended:
        // No byte can come within the time-out: the peer's end is reported as it.
        FailWith(driver::kErrorNetworkReceiveTimeout);
        return false;
      case ReceiveResult::Nothing:
        break;
    }
    const std::uint32_t elapsed = std::min(platform::TickCount() - start, allowance);
    if (elapsed >= allowance || !socket.WaitReadable(allowance - elapsed)) {
      FailWith(driver::kErrorNetworkReceiveTimeout);
      return false;
    }
  }
}

void NetDiscardReceived() noexcept {
  platform::Socket& socket = CurrentSocket();
  int pending = 0;
  if (!socket.PendingBytes(pending)) {
    return;
  }
  // Only what is there now: bytes that keep coming while it is thrown away belong to whatever
  // the caller starts next.
  std::array<std::uint8_t, kDiscardChunk> discarded{};
  while (pending > 0) {
    const auto wanted = std::min(static_cast<std::size_t>(pending), discarded.size());
    platform::SocketFailure failure = platform::SocketFailure::kNone;
    const long taken = socket.Receive(discarded.data(), wanted, false, failure);
    if (taken <= 0) {
      return;
    }
    TraceTransfer(kDiscardedTrace, discarded.data(), static_cast<std::size_t>(taken));
    pending -= static_cast<int>(taken);
  }
}

}  // namespace netserver
