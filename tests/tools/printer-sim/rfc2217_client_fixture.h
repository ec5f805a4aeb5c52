// A small RFC 2217 client of the tests' own making, to drive the simulator's network line the
// way a serial program on a device server would: Telnet option negotiation, the COM-PORT
// commands and their answers, and data with IAC doubled both ways. It keeps every byte the
// server sent as it came, so that a test can look at the wire itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/linux/unique_fd.h"
#include "printer_sim_fixture.h"

namespace simtest {

// Telnet and COM-PORT-OPTION codes the tests speak.
inline constexpr std::uint8_t kTelnetIac = 255;
inline constexpr std::uint8_t kComPortOption = 44;
inline constexpr std::uint8_t kTelnetBinary = 0;
enum ComPortCommand : std::uint8_t {
  kSetBaudRate = 1,
  kSetDataSize = 2,
  kSetParity = 3,
  kSetStopSize = 4,
  kSetControl = 5,
  kNotifyModemState = 7,
  kFlowSuspend = 8,
  kFlowResume = 9,
  kSetLineStateMask = 10,
  kSetModemStateMask = 11,
  kPurgeData = 12,
};

class Rfc2217Client final : public LineEnd {
 public:
  // Connects to 127.0.0.1:port; Connected() tells whether it worked.
  explicit Rfc2217Client(std::uint16_t port);
  bool Connected() const { return socket_.Valid(); }

  // Asks for binary mode both ways and the COM-PORT-OPTION, and answers the server's offers;
  // true once the server has agreed to all three within `wait`.
  bool Negotiate(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

  // Sends a COM-PORT command and returns the value of the server's answer to it (its code plus
  // 100), or nothing when none comes within `wait`.
  std::optional<Bytes> Command(std::uint8_t command, const Bytes& value,
                               std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
  // Sends a COM-PORT command that has no answer.
  void Tell(std::uint8_t command, const Bytes& value);
  // The value of the first answer with `answerCode` that came, waiting up to `wait` for one.
  std::optional<Bytes> AnswerOf(std::uint8_t answerCode,
                                std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

  // Data, IAC doubled on the way out and undone on the way in.
  void Write(const Bytes& bytes) override;
  Bytes Read(std::size_t count,
             std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) override;

  // Whether the server closes the connection within `wait` (reading and dropping data).
  bool SeesClose(std::chrono::milliseconds wait);
  void Close() { socket_.Reset(); }

  // Every byte the server sent, as it was on the wire.
  const Bytes& Raw() const { return raw_; }

 private:
  // Takes in what the server sends until `done` holds or `deadline` passes.
  template <typename Done>
  bool ReceiveUntil(Done done, std::chrono::steady_clock::time_point deadline);
  bool ReceiveOnce(int waitMs);
  void Parse(std::uint8_t byte);
  void Negotiation(std::uint8_t verb, std::uint8_t option);
  void SendRaw(const Bytes& bytes);

  platform::UniqueFd socket_;
  bool closed_ = false;
  Bytes raw_;
  Bytes data_;
  std::vector<Bytes> answers_;  // each COM-PORT answer: its code, then its value
  // The options the server has agreed to: its binary, our binary, COM-PORT.
  bool serverBinary_ = false;
  bool clientBinary_ = false;
  bool comPort_ = false;
  enum class State { Data, Iac, Option, Sub, SubIac } state_ = State::Data;
  std::uint8_t verb_ = 0;
  Bytes sub_;
};

}  // namespace simtest
