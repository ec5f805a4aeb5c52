// The far side of the driver's framed link for its tests: the frame encoder and decoder of the
// link simulator (written apart from the driver's codec, so that a fault there is not mirrored
// here), and a peer that plays the multiplexer on a test line or the network interface on a
// TCP connection of a loopback address. The peer runs on a thread of its own, reads each request
// frame whole, keeps it unpacked and answers it as the test's responder says.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/unique_fd.h"
#include "test_support.h"

namespace drivertest {

using Bytes = std::vector<std::uint8_t>;

// CRC-16/ARC, as the simulators compute it.
std::uint16_t ReferenceCrc(const Bytes& bytes);
// The packed stream of data bytes: groups of seven behind a header of their top bits.
Bytes Pack(const Bytes& data);
// The data bytes of a packed stream.
Bytes Unpack(const Bytes& packed);

// A whole reply frame on the wire with a status and data; `damageCrc` flips its CRC.
Bytes ReplyFrame(std::uint8_t status, const Bytes& data, bool damageCrc = false);
// A reply frame whose length byte is `length`, with nothing behind its first packed group.
Bytes ReplyHeadWithLength(std::uint8_t length);

// Positions in an unpacked request frame.
inline constexpr std::size_t kRequestControl = 1;
inline constexpr std::size_t kRequestR = 2;
inline constexpr std::size_t kRequestT = 3;
inline constexpr std::size_t kRequestRecordLength = 4;
inline constexpr std::size_t kRequestCodeStart = 5;
inline constexpr std::uint8_t kCommandFrameBit = 0x20;

// Whether an unpacked request is a service frame of a type, or a command frame.
bool IsService(const Bytes& request, std::uint8_t type);
bool IsCommand(const Bytes& request);

// Answers one request (its number among those received so far and its unpacked bytes) with
// the bytes to write back; nothing leaves the request unanswered.
using Responder = std::function<Bytes(std::size_t index, const Bytes& request)>;

// The transport a peer reads and writes: a test line or a TCP connection.
class PeerTransport {
 public:
  virtual ~PeerTransport() = default;
  // Up to `count` bytes within `limit`.
  virtual Bytes Read(std::size_t count, std::chrono::milliseconds limit) = 0;
  virtual void Write(const Bytes& bytes) = 0;
};

class LineTransport : public PeerTransport {
 public:
  explicit LineTransport(TestLine& line) : line_(line) {}
  Bytes Read(std::size_t count, std::chrono::milliseconds limit) override;
  void Write(const Bytes& bytes) override;

 private:
  TestLine& line_;
};

// Listens on a loopback address and takes the driver's connections one after the other.
class TcpTransport : public PeerTransport {
 public:
  explicit TcpTransport(const std::string& address);
  std::uint16_t Port() const { return port_; }
  Bytes Read(std::size_t count, std::chrono::milliseconds limit) override;
  void Write(const Bytes& bytes) override;
  // Closes the connection in hand; the next read waits for a new one.
  void Drop();
  // Connections accepted so far.
  int Accepted() const { return accepted_; }

 private:
  bool EnsureConnection(std::chrono::milliseconds limit);

  std::uint16_t port_ = 0;  // before the listener, whose making sets it
  platform::UniqueFd listener_;
  platform::UniqueFd connection_;
  std::atomic<int> accepted_{0};
};

class FramePeer {
 public:
  FramePeer(PeerTransport& transport, Responder responder);
  ~FramePeer();
  FramePeer(const FramePeer&) = delete;
  FramePeer& operator=(const FramePeer&) = delete;

  // Stops the peer and returns every request it received, unpacked.
  std::vector<Bytes> Finish();
  // The raw bytes of every request as they came on the wire.
  std::vector<Bytes> RawRequests();

 private:
  void Run();

  PeerTransport& transport_;
  Responder responder_;
  std::mutex mutex_;
  std::vector<Bytes> requests_;
  std::vector<Bytes> raw_;
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

// A peer that answers nothing but a junk byte every `interval`, taking in what the driver sends
// meanwhile, until it is destroyed or has dripped for `longest`.
class JunkDripper {
 public:
  JunkDripper(PeerTransport& transport, std::chrono::milliseconds interval,
              std::chrono::milliseconds longest);
  ~JunkDripper();
  JunkDripper(const JunkDripper&) = delete;
  JunkDripper& operator=(const JunkDripper&) = delete;

 private:
  void Run(std::chrono::milliseconds interval, std::chrono::milliseconds longest);

  PeerTransport& transport_;
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

}  // namespace drivertest
