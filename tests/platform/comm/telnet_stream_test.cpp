// The Telnet codec of the network line: what the decoder makes of the server's bytes, also
// when the network cuts a command in two, and the client's escapes.
#include "platform/linux/comm/telnet_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace tn = platform::detail::telnet;
using Bytes = std::vector<std::uint8_t>;

// The decoder's output in words: "d41" a data byte, "o251,1" an option command, "s44:65,3" a
// subnegotiation.
class Recorder : public tn::Sink {
 public:
  void Data(std::uint8_t byte) override { Add("d" + std::to_string(byte)); }
  void Option(std::uint8_t verb, std::uint8_t option) override {
    Add("o" + std::to_string(verb) + "," + std::to_string(option));
  }
  void Subnegotiation(std::uint8_t option, const Bytes& payload) override {
    std::string text = "s" + std::to_string(option) + ":";
    for (std::size_t i = 0; i < payload.size(); ++i)
      text += (i ? "," : "") + std::to_string(payload[i]);
    Add(text);
  }
  std::string text;

 private:
  // Joins the items with single blanks, so that order, kind and values of a whole decoded sequence
  // are compared as one string.
  void Add(const std::string& item) { text += (text.empty() ? "" : " ") + item; }
};

struct DecodeCase {
  const char* name;
  Bytes wire;
  const char* decoded;
};

void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class TelnetDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(TelnetDecode, WholeAndCutAtEveryByte) {
  const DecodeCase& c = GetParam();
  // The cut runs from 0 to the full size, so the first and last passes feed one empty half.
  // DoubledIac has 4 bytes and gets 5 passes; with the cut at 2 the two 0xFF bytes fall into
  // different calls, and the decoder has to remember the first. Each pass needs a new decoder, as
  // state left over would carry into the next.
  for (std::size_t cut = 0; cut <= c.wire.size(); ++cut) {
    tn::Decoder decoder;
    Recorder recorder;
    decoder.Feed(c.wire.data(), cut, recorder);
    decoder.Feed(c.wire.data() + cut, c.wire.size() - cut, recorder);
    EXPECT_EQ(recorder.text, c.decoded) << "cut after " << cut;
  }
}

// 0xFF starts a command and stands for itself only when doubled. In CommandWithoutOption 0xF1
// takes no option byte, so 0x42 is data again. In BrokenSubnegotiationIsDropped the 0xFF is
// followed neither by another 0xFF nor by the closing 0xF0: the payload is given up, and 0x43
// comes out as data 67.
INSTANTIATE_TEST_SUITE_P(
    Vectors, TelnetDecode,
    ::testing::Values(DecodeCase{"Data", {0x41, 0x00, 0x0D}, "d65 d0 d13"},
                      DecodeCase{"DoubledIac", {0x01, 0xFF, 0xFF, 0x02}, "d1 d255 d2"},
                      DecodeCase{"Options", {0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x2C}, "o251,0 o253,44"},
                      DecodeCase{"Subnegotiation",
                                 {0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x00, 0x96, 0x00, 0xFF, 0xF0},
                                 "s44:101,0,0,150,0"},
                      DecodeCase{"IacInSubnegotiation",
                                 {0xFF, 0xFA, 0x2C, 0x6B, 0xFF, 0xFF, 0xFF, 0xF0},
                                 "s44:107,255"},
                      DecodeCase{"CommandWithoutOption", {0x41, 0xFF, 0xF1, 0x42}, "d65 d66"},
                      DecodeCase{"BrokenSubnegotiationIsDropped",
                                 {0xFF, 0xFA, 0x2C, 0x6B, 0xFF, 0xF1, 0x43},
                                 "d67"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TelnetEncode, DoublesIacInDataAndSubnegotiations) {
  Bytes out;
  const Bytes data = {0x01, 0xFF, 0x02};
  // All three calls append to the same buffer, so the expected bytes are their outputs in a row.
  // The payload 0x07, 0xFF becomes 0x07, 0xFF, 0xFF, and the next 0xFF, 0xF0 is the end mark, not
  // data.
  tn::AppendData(data.data(), data.size(), out);
  tn::AppendSubnegotiation(tn::kOptionComPort, {0x07, 0xFF}, out);
  tn::AppendOption(tn::kWill, tn::kOptionBinary, out);
  EXPECT_EQ(out, (Bytes{0x01, 0xFF, 0xFF, 0x02, 0xFF, 0xFA, 0x2C, 0x07, 0xFF, 0xFF, 0xFF, 0xF0,
                        0xFF, 0xFB, 0x00}));
}

}  // namespace
