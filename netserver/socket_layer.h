// The driver's socket layer: the use count of the socket library and the one socket the
// driver holds at a time (slot 1 of a table of 256), for the TCP data connection of network
// mode and for the UDP command channel to a serial device server. Failures go to DriverError:
// 63 a send that did not go out whole, 64 a receive time-out, 65 every other failure; a
// failed connect also keeps its peer and reason for the program to tell its user.
// One thread at a time; nothing is locked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket.h"
#include "platform/trace.h"

namespace netserver {

// Socket kinds that NetConnect creates; any other value creates none.
enum SocketKind : std::uint8_t {
  SocketKindTcp = 0,
  SocketKindUdp = 1,
};

inline constexpr std::size_t kSocketSlotCount = 256;

// Why the last NetConnect failed, in words for the user: the address and port it was asked
// for and the reason (the system's text where the system refused the connection).
struct ConnectFailure {
  std::string address;
  std::uint16_t port = 0;
  std::string reason;
};

// The socket layer's variables, each member with its value at program start.
struct SocketLayerState {
  // Number of users of the socket library: started when it leaves 0, stopped when it returns.
  std::uint8_t NetUserCount = 0;
  // The socket of each slot (closed when the slot gets another one or is emptied) and its
  // receive time-out in seconds.
  std::array<platform::Socket, kSocketSlotCount> SocketSlots;
  std::array<std::int32_t, kSocketSlotCount> SocketTimeouts{};
  // The kind of the socket in each slot: a datagram must arrive whole in one byte.
  std::array<std::uint8_t, kSocketSlotCount> SocketKinds{};
  // The slot every operation acts on; nothing changes it, so the driver has one socket.
  std::uint8_t CurrentSocketSlot = 1;
  // Why the last connect failed, for the user; none after one that succeeded.
  std::optional<ConnectFailure> LastFailure;
  // The connected socket's peer as the trace names it (empty while none), and a stream's bytes
  // gathered into trace lines, as the COM ports' are (a stream moves one byte at a time).
  std::string TraceSource;
  platform::TraceByteLine TraceStreamBytes;
};

extern SocketLayerState Sockets;

// Takes one user reference on the socket library; true while there is at least one user.
bool NetStartup() noexcept;
// Drops one user reference; at 0 it does nothing.
void NetCleanup() noexcept;
// Opens the current slot's socket of the given kind, connected to a dotted-decimal IPv4
// address and port, non-blocking, with a receive time-out in seconds. The address 0.0.0.0
// and a text that is no address are refused. A failure leaves no socket and no library
// reference behind.
bool NetConnect(std::uint8_t kind, std::string_view address, std::uint16_t port,
                std::int32_t timeoutSeconds) noexcept;
// The last connect's failure; false when the last connect succeeded or none was tried.
bool LastConnectFailure(ConnectFailure& failure);
// Closes the current slot's socket and drops the library reference in every case.
bool NetDisconnect() noexcept;
// Sends the bytes in one call; never raises SIGPIPE (a peer that went away is a 63).
bool NetSend(const std::uint8_t* data, std::uint8_t length) noexcept;
// Receives one byte within the slot's time-out, sleeping on the socket until it comes; the
// byte is stored only on success. A datagram longer than one byte fails the receive (65); a
// stream that the peer closed or reset ends the wait at once with the time-out's 64, since no
// byte can come any more.
bool NetReceiveByte(std::uint8_t& value) noexcept;
// Throws away what has already arrived on the current slot's socket, without waiting for more:
// the bytes a stream holds at the call, or the one datagram that waits. Nothing is raised; a
// stream's end stays for the next receive to report.
void NetDiscardReceived() noexcept;

}  // namespace netserver
