// IPv4 sockets connected to one peer: a stream (TCP) or a datagram (UDP) socket, owned by a
// Socket that closes it. Calls report plainly what happened and leave the policy (which failure
// is which error, how long to wait) to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

enum class SocketKind : std::uint8_t { kStream, kDatagram };

// An IPv4 address (in host order) and port.
struct Ipv4Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};

// Parses a dotted-decimal IPv4 address; false for a text that is no address.
bool ParseIpv4Address(std::string_view text, std::uint32_t& address);
// "a.b.c.d:port".
std::string EndpointText(const Ipv4Endpoint& endpoint);

// Why a receive brought no bytes.
enum class SocketFailure : std::uint8_t {
  kNone,
  kNothingYet,  // nothing waits now, or the call was interrupted: a later one may bring bytes
  kNoSocket,    // there is no usable socket: none, not one, not connected, a bad argument
  kEnded,       // anything else: the network or the peer ended it
};

class Socket {
 public:
  Socket() = default;  // no socket
  // A new socket of `kind`, closed on exec; none (Valid() false) when it cannot be made.
  static Socket Open(SocketKind kind);
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool Valid() const { return native_ != kNone; }
  // Closes now, reporting whether the close went well (true when there was none).
  bool Close();

  // Connects, blocking as long as the system's own attempt takes; false with the system's
  // text for the reason in `failure`.
  bool Connect(const Ipv4Endpoint& peer, std::string& failure);
  // The connected peer; false when there is none.
  bool Peer(Ipv4Endpoint& peer) const;
  bool SetNonBlocking();
  // The count of bytes waiting to be read; false when the socket cannot tell (none, closed).
  bool PendingBytes(int& count) const;
  // Sends in one call, never raising a signal for a peer that went away; the count sent, or
  // -1.
  long Send(const std::uint8_t* data, std::size_t count);
  // Receives up to `count` bytes in one call; with `datagramLength`, a datagram socket
  // reports the whole datagram's length even when it was cut to `count`. Returns the count
  // (0: a stream's end or an empty datagram), or -1 with the reason in `failure`.
  long Receive(std::uint8_t* buffer, std::size_t count, bool datagramLength,
               SocketFailure& failure);
  // Sleeps until the socket has something to read (bytes, a stream's end, an error) or
  // `timeoutMs` pass; false only when they passed.
  bool WaitReadable(std::uint32_t timeoutMs) const;

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit Socket(std::intptr_t native) : native_(native) {}
  std::intptr_t native_ = kNone;  // the system's own handle of the socket
};

}  // namespace platform
