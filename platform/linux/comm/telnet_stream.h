// The Telnet layer of a COM port across the network: the byte values of the protocol, a
// decoder that splits what the server sends into data, option commands and subnegotiations,
// and the encoders of what the client sends. Data is sent and received in binary mode, so the
// only escape is IAC: a data byte 0xFF travels as IAC IAC, in data and in subnegotiations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::detail::telnet {

inline constexpr std::uint8_t kIac = 255;
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kSb = 250;
inline constexpr std::uint8_t kSe = 240;

inline constexpr std::uint8_t kOptionBinary = 0;
inline constexpr std::uint8_t kOptionEcho = 1;
inline constexpr std::uint8_t kOptionSuppressGoAhead = 3;
inline constexpr std::uint8_t kOptionComPort = 44;

// What the decoder hands on, in the order it came.
class Sink {
 public:
  virtual void Data(std::uint8_t byte) = 0;
  virtual void Option(std::uint8_t verb, std::uint8_t option) = 0;  // kWill .. kDont
  virtual void Subnegotiation(std::uint8_t option, const std::vector<std::uint8_t>& payload) = 0;

 protected:
  ~Sink() = default;
};

// Keeps its state between calls, so that a command cut in two by the network is whole.
class Decoder {
 public:
  void Feed(const std::uint8_t* data, std::size_t count, Sink& sink);

 private:
  enum class State { kData, kIac, kVerb, kSbOption, kSbData, kSbIac };
  void Step(std::uint8_t byte, Sink& sink);

  State state_ = State::kData;
  std::uint8_t verb_ = 0;
  std::uint8_t sbOption_ = 0;
  std::vector<std::uint8_t> payload_;
};

// Appends `count` data bytes with IAC doubled.
void AppendData(const std::uint8_t* data, std::size_t count, std::vector<std::uint8_t>& out);
// Appends IAC <verb> <option>.
void AppendOption(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& out);
// Appends IAC SB <option> <payload, IAC doubled> IAC SE.
void AppendSubnegotiation(std::uint8_t option, const std::vector<std::uint8_t>& payload,
                          std::vector<std::uint8_t>& out);

}  // namespace platform::detail::telnet
