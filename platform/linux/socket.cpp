// The sockets of socket.h over BSD sockets: the handle is the descriptor.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/linux/errno_error.h"

namespace platform {
namespace {

// Endpoint fields are in host byte order and the socket calls take network order, so both are
// swapped here; port 502 (0x01F6) goes out as the bytes 01 F6.
sockaddr_in Address(const Ipv4Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  address.sin_addr.s_addr = htonl(endpoint.address);
  return address;
}

// Errors of a receive that mean there is no usable socket at all, as against a stream that the
// network or the peer ended.
bool NoUsableSocket(int error) {
  return error == EBADF || error == ENOTSOCK || error == ENOTCONN || error == EFAULT ||
         error == EINVAL;
}

// EINTR counts as nothing yet, since Receive does not repeat an interrupted call itself. Any error
// not listed here or in NoUsableSocket, such as ECONNRESET, means the stream has ended.
SocketFailure FailureOf(int error) {
  if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return SocketFailure::kNothingYet;
  if (NoUsableSocket(error)) return SocketFailure::kNoSocket;
  return SocketFailure::kEnded;
}

}  // namespace

bool ParseIpv4Address(std::string_view text, std::uint32_t& address) {
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  const std::string zeroTerminated(text);
  in_addr parsed{};
  if (::inet_pton(AF_INET, zeroTerminated.c_str(), &parsed) != 1) return false;
  address = ntohl(parsed.s_addr);
  return true;
}

std::string EndpointText(const Ipv4Endpoint& endpoint) {
  const sockaddr_in address = Address(endpoint);
  char text[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(endpoint.port);
}

Socket Socket::Open(SocketKind kind) {
  const bool stream = kind == SocketKind::kStream;
  return Socket(::socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC,
                         stream ? IPPROTO_TCP : IPPROTO_UDP));
}

Socket::Socket(Socket&& other) noexcept : native_(std::exchange(other.native_, kNone)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test a self-move would close the very descriptor it is meant to keep.
  if (this != &other) {
    Close();
    native_ = std::exchange(other.native_, kNone);
  }
  return *this;
}

bool Socket::Close() {
  if (!Valid()) return true;
  // The handle is cleared before the result of close is known, so a second Close returns true and
  // cannot hit a descriptor number that has since been reused.
  return ::close(static_cast<int>(std::exchange(native_, kNone))) == 0;
}

bool Socket::Connect(const Ipv4Endpoint& peer, std::string& failure) {
  const sockaddr_in address = Address(peer);
  // On a non-blocking socket a connection still in progress (EINPROGRESS) also returns false here.
  if (::connect(static_cast<int>(native_), reinterpret_cast<const sockaddr*>(&address),
                sizeof address) == 0)
    return true;
  failure = ErrnoText(errno);
  return false;
}

bool Socket::Peer(Ipv4Endpoint& peer) const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getpeername(static_cast<int>(native_), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return false;
  peer = {.address = ntohl(address.sin_addr.s_addr), .port = ntohs(address.sin_port)};
  return true;
}

bool Socket::SetNonBlocking() {
  int nonBlocking = 1;
  return ::ioctl(static_cast<int>(native_), FIONBIO, &nonBlocking) == 0;
}

bool Socket::PendingBytes(int& count) const {
  return ::ioctl(static_cast<int>(native_), FIONREAD, &count) == 0;
}

long Socket::Send(const std::uint8_t* data, std::size_t count) {
  // MSG_NOSIGNAL turns a write to a closed stream into an EPIPE error instead of a SIGPIPE, which
  // by default ends the process. The count returned may be less than asked.
  return ::send(static_cast<int>(native_), data, count, MSG_NOSIGNAL);
}

long Socket::Receive(std::uint8_t* buffer, std::size_t count, bool datagramLength,
                     SocketFailure& failure) {
  // With MSG_TRUNC the result is the datagram's full length, which can exceed the buffer: 1500
  // bytes received into 512 return 1500, with only 512 stored.
  const long result =
      ::recv(static_cast<int>(native_), buffer, count, datagramLength ? MSG_TRUNC : 0);
  // A result of 0 is kNone too, so the caller must recognise a stream's orderly end by the count.
  failure = result < 0 ? FailureOf(errno) : SocketFailure::kNone;
  return result;
}

bool Socket::WaitReadable(std::uint32_t timeoutMs) const {
  // A timeout above INT_MAX turns negative, which poll takes as no limit: 0xFFFFFFFF becomes -1.
  pollfd waiting{static_cast<int>(native_), POLLIN, 0};
  // A signal (-1, EINTR) sends the caller back to its clock.
  return ::poll(&waiting, 1, static_cast<int>(timeoutMs)) != 0;
}

}  // namespace platform
