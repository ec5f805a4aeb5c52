// The socket layer over BSD sockets: the library's use count, the slot table and the
// operations on the current slot. Receiving takes a waiting byte with one non-blocking receive
// and otherwise sleeps on the socket itself, bounded by the slot's time-out; sending hands the
// whole buffer to one send call.
#include "netserver/socket_layer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "driver/state/driver_state.h"
#include "platform/socket_library.h"
#include "platform/tick_count.h"
#include "platform/trace.h"

namespace netserver {

namespace {

constexpr std::int32_t kMillisecondsPerSecond = 1000;
// Bytes thrown away per receive when what has arrived is discarded.
constexpr std::size_t kDiscardChunk = 512;

// The kind of the socket in each slot: a datagram must arrive whole in one byte.
std::array<std::uint8_t, kSocketSlotCount> SocketKinds{};

platform::UniqueFd& CurrentSocket() noexcept { return SocketSlots[CurrentSocketSlot]; }

// Only the device-server channel's datagrams are traced: they carry its commands (channel and
// speed), and nothing else of a socket may reach the trace.
bool TracesDatagrams(std::uint8_t kind) { return kind == SocketKindUdp && platform::TraceOn(); }

std::string PeerText(const sockaddr_in& peer) {
  char address[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  return std::string("udp ") + address + ":" + std::to_string(ntohs(peer.sin_port));
}

std::string CurrentPeerText() {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(CurrentSocket().Get(), reinterpret_cast<sockaddr*>(&peer), &length) != 0)
    return "udp (not connected)";
  return PeerText(peer);
}

void TraceDatagram(const char* direction, const std::uint8_t* data, std::size_t count) {
  if (!TracesDatagrams(SocketKinds[CurrentSocketSlot])) return;
  platform::TraceBytes(CurrentPeerText(), direction, data, count);
}

// Parses a dotted-decimal IPv4 address; 0.0.0.0 is refused because a connect to it would
// reach any local process instead of failing.
bool ParseAddress(std::string_view text, in_addr& address) noexcept {
  const std::string zeroTerminated(text);
  if (inet_pton(AF_INET, zeroTerminated.c_str(), &address) != 1) {
    return false;
  }
  return address.s_addr != htonl(INADDR_ANY);
}

platform::UniqueFd CreateSocket(std::uint8_t kind) noexcept {
  switch (kind) {
    case SocketKindTcp:
      return platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    case SocketKindUdp:
      return platform::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    default:
      return platform::UniqueFd();
  }
}

bool PendingByteCount(int descriptor, int& count) noexcept {
  return ::ioctl(descriptor, FIONREAD, &count) == 0;
}

void FailWith(driver::ErrorIndex index) noexcept { driver::RaiseError(index); }

enum class ReceiveResult { Byte, Nothing, Ended, Failed };

// Errors of a receive that mean there is no usable socket at all, as against a stream that the
// network or the peer ended.
bool NoUsableSocket(int error) noexcept {
  return error == EBADF || error == ENOTSOCK || error == ENOTCONN || error == EFAULT ||
         error == EINVAL;
}

// What a receive that brought no byte means. Nothing: no byte is waiting yet (an empty
// datagram, or an error report of the network on a datagram socket, is taken off with it and
// the wait goes on). Ended: the peer closed or reset the stream, so nothing can come any more.
ReceiveResult NoByte(ssize_t result, int error) noexcept {
  const bool stream = SocketKinds[CurrentSocketSlot] != SocketKindUdp;
  if (result == 0) {
    return stream ? ReceiveResult::Ended : ReceiveResult::Nothing;
  }
  if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
    return ReceiveResult::Nothing;
  }
  if (NoUsableSocket(error)) {
    return ReceiveResult::Failed;
  }
  return stream ? ReceiveResult::Ended : ReceiveResult::Nothing;
}

// One receive of at most one byte on the non-blocking socket; the byte goes into `value` only
// when one came. A datagram socket reports the datagram's whole length, so a longer reply is
// seen and fails.
ReceiveResult ReceiveOne(int descriptor, std::uint8_t& value) noexcept {
  const int receiveFlags = SocketKinds[CurrentSocketSlot] == SocketKindUdp ? MSG_TRUNC : 0;
  std::uint8_t received = 0;
  const ssize_t result = ::recv(descriptor, &received, 1, receiveFlags);
  if (result <= 0) {
    return NoByte(result, errno);
  }
  TraceDatagram(result > 1 ? "rx (cut to its first byte of a longer datagram)" : "rx", &received,
                1);
  if (result > 1) {
    return ReceiveResult::Failed;
  }
  value = received;
  return ReceiveResult::Byte;
}

// Sleeps on the socket until it has something to read (a byte, the stream's end, an error)
// or `remainingMs` pass; false when they passed.
bool WaitForInput(int descriptor, std::uint32_t remainingMs) noexcept {
  pollfd waiting{descriptor, POLLIN, 0};
  const int ready = ::poll(&waiting, 1, static_cast<int>(remainingMs));
  return ready != 0;  // a signal (-1, EINTR) sends the caller back to its clock
}

// Closes a socket that never became usable and gives back the library reference.
bool AbandonConnect(platform::UniqueFd& socket) noexcept {
  socket.Reset();
  NetCleanup();
  FailWith(driver::kErrorNetworkOther);
  return false;
}

}  // namespace

std::uint8_t NetUserCount = 0;
std::array<platform::UniqueFd, kSocketSlotCount> SocketSlots;
std::array<std::int32_t, kSocketSlotCount> SocketTimeouts{};
std::uint8_t CurrentSocketSlot = 1;

bool NetStartup() noexcept {
  if (NetUserCount > 0) {
    ++NetUserCount;
    return true;
  }
  if (platform::SocketLibraryStartup()) {
    NetUserCount = 1;
  }
  return NetUserCount > 0;
}

void NetCleanup() noexcept {
  if (NetUserCount == 0) {
    return;
  }
  --NetUserCount;
  if (NetUserCount == 0) {
    platform::SocketLibraryCleanup();
  }
}

bool NetConnect(std::uint8_t kind, std::string_view address, std::uint16_t port,
                std::int32_t timeoutSeconds) noexcept {
  if (!NetStartup()) {
    FailWith(driver::kErrorNetworkOther);
    return false;
  }
  platform::UniqueFd& socket = CurrentSocket();
  // The new socket is made before a former one of the slot is closed, as the slot has always
  // handed them out.
  socket = CreateSocket(kind);
  if (!socket.Valid()) {
    NetCleanup();
    FailWith(driver::kErrorNetworkOther);
    return false;
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  if (!ParseAddress(address, peer.sin_addr)) {
    return AbandonConnect(socket);
  }
  // Blocking connect: a stream connect lasts as long as the system's own attempt.
  const bool connected =
      ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
  const int connectErrno = errno;
  if (TracesDatagrams(kind))
    platform::TraceLine(PeerText(peer), connected
                                            ? std::string("connect: ok")
                                            : "connect: " + platform::ErrnoText(connectErrno));
  if (!connected) {
    return AbandonConnect(socket);
  }
  int nonBlocking = 1;
  if (::ioctl(socket.Get(), FIONBIO, &nonBlocking) != 0) {
    NetDisconnect();
    if (driver::DriverOk()) {
      FailWith(driver::kErrorNetworkOther);
    }
    return false;
  }
  SocketKinds[CurrentSocketSlot] = kind;
  SocketTimeouts[CurrentSocketSlot] = timeoutSeconds;
  return true;
}

bool NetDisconnect() noexcept {
  platform::UniqueFd& socket = CurrentSocket();
  const bool closed = socket.Valid() && socket.Reset();
  NetCleanup();
  if (!closed) {
    FailWith(driver::kErrorNetworkOther);
    return false;
  }
  return true;
}

bool NetSend(const std::uint8_t* data, std::uint8_t length) noexcept {
  const int descriptor = CurrentSocket().Get();
  int pending = 0;
  if (!PendingByteCount(descriptor, pending)) {
    FailWith(driver::kErrorNetworkOther);
    return false;
  }
  const ssize_t sent = ::send(descriptor, data, length, MSG_NOSIGNAL);
  TraceDatagram("tx", data, sent > 0 ? static_cast<std::size_t>(sent) : 0);
  if (sent != static_cast<ssize_t>(length)) {
    FailWith(driver::kErrorNetworkSend);
    return false;
  }
  return true;
}

bool NetReceiveByte(std::uint8_t& value) noexcept {
  const std::uint32_t start = platform::TickCount();
  const std::int32_t timeoutSeconds = SocketTimeouts[CurrentSocketSlot];
  if (timeoutSeconds <= 0) {
    FailWith(driver::kErrorNetworkReceiveTimeout);
    return false;
  }
  const auto allowance = static_cast<std::uint32_t>(
      std::min<std::int64_t>(std::int64_t{timeoutSeconds} * kMillisecondsPerSecond, INT32_MAX));
  const int descriptor = CurrentSocket().Get();
  for (;;) {
    switch (ReceiveOne(descriptor, value)) {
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
    if (elapsed >= allowance || !WaitForInput(descriptor, allowance - elapsed)) {
      FailWith(driver::kErrorNetworkReceiveTimeout);
      return false;
    }
  }
}

void NetDiscardReceived() noexcept {
  const int descriptor = CurrentSocket().Get();
  int pending = 0;
  if (!PendingByteCount(descriptor, pending)) {
    return;
  }
  // Only what is there now: bytes that keep coming while it is thrown away belong to whatever
  // the caller starts next.
  std::array<std::uint8_t, kDiscardChunk> discarded{};
  while (pending > 0) {
    const auto wanted = std::min(static_cast<std::size_t>(pending), discarded.size());
    const ssize_t taken = ::recv(descriptor, discarded.data(), wanted, MSG_DONTWAIT);
    if (taken <= 0) {
      return;
    }
    pending -= static_cast<int>(taken);
  }
}

}  // namespace netserver
