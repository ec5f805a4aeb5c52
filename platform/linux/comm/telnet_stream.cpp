// The Telnet decoder and encoders (telnet_stream.h).
#include "platform/linux/comm/telnet_stream.h"

namespace platform::detail::telnet {
namespace {

// Commands with no option byte that a server may send between data (NOP, GA, ...): nothing
// for the line.
bool IsOptionVerb(std::uint8_t byte) { return byte >= kWill && byte <= kDont; }

}  // namespace

void Decoder::Feed(const std::uint8_t* data, std::size_t count, Sink& sink) {
  for (std::size_t i = 0; i < count; ++i) Step(data[i], sink);
}

// Each byte moves the state machine one step. FF FD 00 reaches the sink as Option(253, 0), and FF
// FA 2C 01 FF FF FF F0 as Subnegotiation(44, {01, FF}).
void Decoder::Step(std::uint8_t byte, Sink& sink) {
  switch (state_) {
    case State::kData:
      if (byte == kIac) {
        state_ = State::kIac;
      } else {
        sink.Data(byte);
      }
      return;
    case State::kIac:
      // Going back to data first means that a command handled by none of the branches below is
      // dropped whole, with neither of its bytes reaching the sink as data.
      state_ = State::kData;
      if (byte == kIac) {
        sink.Data(byte);
      } else if (IsOptionVerb(byte)) {
        verb_ = byte;
        state_ = State::kVerb;
      } else if (byte == kSb) {
        state_ = State::kSbOption;
      }
      return;
    case State::kVerb:
      state_ = State::kData;
      sink.Option(verb_, byte);
      return;
    case State::kSbOption:
      sbOption_ = byte;
      // The payload is emptied when the next subnegotiation starts, not when one ends, because the
      // sink is handed a reference to this same vector. A sink that keeps the bytes must copy them
      // before it returns.
      payload_.clear();
      state_ = State::kSbData;
      return;
    case State::kSbData:
      if (byte == kIac) {
        state_ = State::kSbIac;
      } else {
        payload_.push_back(byte);
      }
      return;
    case State::kSbIac:
      if (byte == kIac) {
        payload_.push_back(byte);
        state_ = State::kSbData;
        return;
      }
      // IAC SE ends it; any other command after IAC ends a broken subnegotiation as well.
      state_ = State::kData;
      if (byte == kSe) sink.Subnegotiation(sbOption_, payload_);
      return;
  }
}

void AppendData(const std::uint8_t* data, std::size_t count, std::vector<std::uint8_t>& out) {
  for (std::size_t i = 0; i < count; ++i) {
    if (data[i] == kIac) out.push_back(kIac);
    out.push_back(data[i]);
  }
}

void AppendOption(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& out) {
  out.insert(out.end(), {kIac, verb, option});
}

void AppendSubnegotiation(std::uint8_t option, const std::vector<std::uint8_t>& payload,
                          std::vector<std::uint8_t>& out) {
  out.insert(out.end(), {kIac, kSb, option});
  // Doubling inside the payload keeps a value byte 0xFF from being read as the start of the
  // closing IAC SE: {01, FF} goes out as 01 FF FF.
  AppendData(payload.data(), payload.size(), out);
  out.insert(out.end(), {kIac, kSe});
}

}  // namespace platform::detail::telnet
