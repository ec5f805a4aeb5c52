// The framed link on a COM port (framed mode) with the multiplexer played by a test peer on the
// far end of the virtual null-modem pair: the frames byte for byte, the reading of the reply's
// status, the preamble hunt and its deadline against a peer that sends nothing but junk (on the
// pair and on a pseudo-terminal), lengths that cannot be a reply, the recovery and its bounds,
// the reply in two parts and the carrier check.
#include <gtest/gtest.h>

#include <chrono>

#include "driver/connection/connection.h"
#include "driver/state/driver_state.h"
#include "driver/transaction/command_engine.h"
#include "driver/transaction/frame_exchange.h"
#include "frame_peer_fixture.h"
#include "platform/comm/comm_device.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using drivertest::Bytes;
using drivertest::FramePeer;
using drivertest::IsCommand;
using drivertest::IsService;
using drivertest::LineKind;
using drivertest::ReplyFrame;
using Modem = platform::virtual_pair::VirtualNullModem;

constexpr int kLineCom = 7;
constexpr std::uint8_t kPlainCode = 0x30;
const Bytes kOk{};

// The pattern counts up from `first` and wraps at 256: Data(3, 0xA0) gives A0 A1 A2, while
// Data(255, 0x11) passes FF, goes on at 00 and ends at 0F. Within 256 bytes no value comes twice,
// so a shifted or shortened copy fails a comparison.
Bytes Data(std::size_t count, std::uint8_t first) {
  Bytes data(count);
  for (std::size_t k = 0; k < count; ++k) {
    data[k] = static_cast<std::uint8_t>(first + k);
  }
  return data;
}

// Takes the reply from where the link delivers it, position 2 of CommandBuffer onwards, so 255
// held bytes cover positions 2 to 256. The engine rewrites this area when it reads the answer,
// which is why tests of a whole reply run the frame exchange alone.
Bytes HeldReply() {
  return Bytes(driver::Driver.CommandBuffer.begin() + 2,
               driver::Driver.CommandBuffer.begin() + 2 + driver::Exchange.ReplyDataLength);
}

// The data area of CommandBuffer, 258 to 512.
Bytes CommandData() {
  return Bytes(driver::Driver.CommandBuffer.begin() + 258, driver::Driver.CommandBuffer.end());
}

// Framed mode on COM `com`: the multiplexer's line at 19200 baud without parity, the printer on
// channel 1 at 38400, time-outs of one second.
void UseFramedLink(int com) {
  driver::Driver.PortNumber = com;
  driver::Driver.LineSpeed = 19200;
  driver::Driver.ParityMode = 0;
  driver::Driver.FramedMode = true;
  driver::Driver.PrinterBaud = 38400;
  // Channel 1 at 38400 adds no bits to a frame's control byte: the line settings frame sent with
  // these values has control 0x00, against 0x0A for a service frame on channel 3 at 19200.
  driver::Driver.LinkChannel = 1;
  driver::Driver.LinkReadTimeout = 1;
  driver::Driver.LinkWriteTimeout = 1;
}

// The driver holds one end of the pair and the far end is left to the test, which either writes a
// reply there before the driver reads or lets a FramePeer answer through transport_. The driver's
// state is global, so it is reset on both sides of a test; a held reply or an old error would
// otherwise reach the next one.
class FramedLinkTest : public testing::Test {
 protected:
  void SetUp() override {
    drivertest::ResetDriver();
    UseFramedLink(kLineCom);
    driver::Driver.LinkAccessCode = "KESTA-01";
    // The multiplexer's end, once open, drives the carrier that the driver's end sees.
    line_.Read(0, 0ms);
    driver::OpenConnection();
    ASSERT_TRUE(driver::Driver.PortOpen);
  }
  void TearDown() override { drivertest::ResetDriver(); }

  // Runs a command with R, S, T through the engine; its code has no special treatment.
  void RunCommand(std::uint8_t r, std::uint8_t s, std::uint8_t t) {
    // Cleared here because several tests run more than one command, and a code left by the one
    // before would be taken for this one's result.
    driver::Driver.DriverError = 0;
    driver::RunTransaction(driver::TransactionMode::NewCommand, kPlainCode, r, s, t);
  }
  // The frame exchange alone, so that the delivered reply stays as it came.
  void ExchangeCommand() {
    driver::Driver.DriverError = 0;
    driver::RunFrameExchange(driver::TransactionMode::NewCommand, kPlainCode, 1, 0, 1, false, 0,
                             false);
  }

  // transport_ keeps a reference to line_, so line_ has to stay declared first: members are built
  // in this order and destroyed in the reverse one.
  drivertest::TestLine line_{LineKind::VirtualPair, kLineCom};
  drivertest::LineTransport transport_{line_};
};

TEST_F(FramedLinkTest, LineSettingsFrameGoesOnTheWireByteForByte) {
  FramePeer peer(transport_, [](std::size_t, const Bytes&) { return ReplyFrame(0, {}); });
  driver::SendLineSettings(0x2B, 0x00);
  EXPECT_EQ(driver::Driver.DriverError, 0);
  // Reading the list while the peer still runs is sound, because the peer stores a request before
  // it answers it; once the driver has its reply, the request is in the list.
  const auto raw = peer.RawRequests();
  peer.Finish();
  ASSERT_EQ(raw.size(), 1U);
  // Behind the preamble, bytes travel in groups of up to seven after a header that holds their top
  // bits, the first byte's in 0x40. The second group is 00 CE A7: the last two have their top bit
  // set, so its header is 0x80 + 0x20 + 0x10 = 0xB0. Bit 0x80 is set in each byte behind the
  // preamble, so 0x0C goes out as 0x8C.
  EXPECT_EQ(raw[0], (Bytes{'V', 'A', 'R', 'N', 'O', 0x80, 0x8C, 0x80, 0x80, 0x80, 0x80, 0x89, 0xAB,
                           0xB0, 0x80, 0xCE, 0xA7}));
  // The length 0x0C counts the packed bytes behind the preamble, headers included: ten unpacked
  // bytes and two headers. Position 5 holds the service type 9, then come the two arguments 2B 00
  // and the CRC.
  EXPECT_EQ(drivertest::Unpack(Bytes(raw[0].begin() + 5, raw[0].end())),
            (Bytes{0x0C, 0x00, 0x00, 0x00, 0x00, 0x09, 0x2B, 0x00, 0xCE, 0xA7}));
}

TEST_F(FramedLinkTest, ReplyUnpacksIntoTheAnswerAreaAndIsReadByteByByte) {
  // Header 0x82 has 0x02 set, the top bit of the sixth byte, so the group unpacks to 07 00 06 00
  // 02 D4: length 7 (six bytes and one header), status 0, the data 06 00 and the CRC 02 D4. The
  // bytes are written out by hand, so this case does not lean on ReplyFrame.
  const Bytes reply{'V', 'A', 'R', 'N', 'O', 0x82, 0x87, 0x80, 0x86, 0x80, 0x82, 0xD4};
  FramePeer peer(transport_, [&](std::size_t, const Bytes&) { return reply; });
  driver::RunFrameExchange(driver::TransactionMode::NewCommand, 0x31, 2, 0, 0, false, 0, false);
  peer.Finish();
  ASSERT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(driver::Driver.CommandBuffer[2], 0x06);
  EXPECT_EQ(driver::Driver.CommandBuffer[3], 0x00);
  EXPECT_EQ(driver::Exchange.ReplyDataLength, 2);
  EXPECT_EQ(driver::ReceiveAnswerByte(), 0x06);
  EXPECT_EQ(driver::ReceiveAnswerByte(), 0x00);
  EXPECT_EQ(driver::Driver.DriverError, 0);
  // Both held bytes are used up, so a third read gives 0 and sets 45. The 0 alone cannot tell this
  // from the data byte 0x00 before it; the error code has to be looked at.
  EXPECT_EQ(driver::ReceiveAnswerByte(), 0);
  EXPECT_EQ(driver::Driver.DriverError, 45);
}

TEST_F(FramedLinkTest, CommandAndServiceFramesCarryChannelAndSpeedInTheirControl) {
  driver::Driver.LinkChannel = 3;
  driver::Driver.PrinterBaud = 19200;
  const Bytes data = Data(3, 0xA0);
  std::copy(data.begin(), data.end(), driver::Driver.CommandBuffer.begin() + 258);
  FramePeer peer(transport_, [](std::size_t, const Bytes&) { return ReplyFrame(0, {}); });
  // The arguments after the code are R = 1, S = 3 and T = 2. R and T land in positions 2 and 3 of
  // the frame, S is the number of data bytes taken from position 258, and 13 becomes the record
  // length because the flag before it is true.
  driver::RunFrameExchange(driver::TransactionMode::NewCommand, 0x31, 1, 3, 2, true, 13, false);
  EXPECT_EQ(driver::Driver.DriverError, 0);
  driver::ExchangeServiceFrame(driver::kServiceRepeatReply);
  EXPECT_EQ(driver::Driver.DriverError, 0);
  const auto requests = peer.Finish();
  ASSERT_EQ(requests.size(), 2U);
  // 12 unpacked bytes take 14 packed ones.
  const Bytes fields{14, 0x3A, 1, 2, 13, 0x1B, 0x31, 0xA0, 0xA1, 0xA2};
  ASSERT_EQ(requests[0].size(), 12U);
  EXPECT_EQ(Bytes(requests[0].begin(), requests[0].end() - 2), fields);
  // A CRC run over a frame together with its own CRC bytes gives 0, so the two bytes left out of
  // the comparison above are checked here.
  EXPECT_EQ(drivertest::ReferenceCrc(requests[0]), 0);
  // The service frame repeats 0x0A from the command's control 0x3A, the part for channel 3 at
  // 19200; the command adds 0x20 as its frame bit and 0x10. Eight unpacked bytes need two headers,
  // hence the length 10.
  EXPECT_EQ(requests[1], (Bytes{10, 0x0A, 0, 0, 0, 6, 0x18, 0xA9}));
}

TEST_F(FramedLinkTest, ContinuationFrameHasNoCodeAndNoRecordLengthWithoutTheCheck) {
  const Bytes data = Data(2, 0x10);
  std::copy(data.begin(), data.end(), driver::Driver.CommandBuffer.begin() + 258);
  FramePeer peer(transport_, [](std::size_t, const Bytes&) { return ReplyFrame(0, {0}); });
  // The record length 13 is passed but the flag before it is false, so position 4 must be 0.
  driver::RunFrameExchange(driver::TransactionMode::Continuation, 0, 0, 2, 1, false, 13, true);
  const auto requests = peer.Finish();
  EXPECT_EQ(driver::Driver.DriverError, 0);
  ASSERT_EQ(requests.size(), 1U);
  // The data follow the record length directly, with no 0x1B and no code between. Seven bytes
  // shown here, two of CRC and two headers make the length 11.
  EXPECT_EQ(Bytes(requests[0].begin(), requests[0].end() - 2),
            (Bytes{11, 0x60, 0, 1, 0, 0x10, 0x11}));
}

struct StatusCase {
  std::uint8_t status;
  driver::ErrorCode error;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << "Status" << int(c.status) << "_Error" << int(c.error);
}

class ReplyStatusTest : public FramedLinkTest, public testing::WithParamInterface<StatusCase> {};

// A reply that is not delivered leaves the answer area and the reception state as they were.
TEST_P(ReplyStatusTest, StatusGivesItsCodeAndDeliversNothing) {
  // Marker values that the reply would change: its data start with 0x77 and are two bytes long, so
  // either a write to the answer area or a new length would show.
  driver::Driver.CommandBuffer[2] = 0x55;
  driver::Exchange.ReplyDataLength = 1;
  ASSERT_TRUE(line_.Write(ReplyFrame(GetParam().status, {0x77, 0x78})));
  driver::ReceiveFrame();
  EXPECT_EQ(driver::Driver.DriverError, GetParam().error);
  EXPECT_EQ(driver::Driver.CommandBuffer[2], 0x55);
  EXPECT_EQ(driver::Exchange.ReplyDataLength, 1);
  EXPECT_FALSE(driver::Exchange.MoreDataPending);
}

// The combined values fix the order in which the status is read. 0x11 gives 35, so a low part of 1
// goes before 0x10; 0x25 gives 40 and not 20, so 0x20 goes before a low part of 5. 0x30 gives 39,
// so 0x10 goes before 0x20, and 0x18 gives 39 with no first part delivered. 0x80, 0x09 and 0x0F
// have no meaning of their own and end as 43.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ReplyStatusTest,
    testing::Values(StatusCase{0x01, 35}, StatusCase{0x02, 36}, StatusCase{0x03, 37},
                    StatusCase{0x04, 38}, StatusCase{0x10, 39}, StatusCase{0x20, 40},
                    StatusCase{0x40, 41}, StatusCase{0x30, 39}, StatusCase{0x11, 35},
                    StatusCase{0x05, 20}, StatusCase{0x06, 21}, StatusCase{0x07, 42},
                    StatusCase{0x25, 40}, StatusCase{0x18, 39}, StatusCase{0x80, 43},
                    StatusCase{0x09, 43}, StatusCase{0x0F, 43}),
    testing::PrintToStringParamName());

// ReceiveFrame is called directly, so nothing asks for the rest; the test puts it on the line
// itself. MoreDataPending is what makes the second reception append at position 5, behind the
// three bytes held, and not start again at 2.
TEST_F(FramedLinkTest, FirstPartIsDeliveredWith53AndItsRestAppended) {
  ASSERT_TRUE(line_.Write(ReplyFrame(0x08, {1, 2, 3})));
  driver::ReceiveFrame();
  EXPECT_EQ(driver::Driver.DriverError, 53);
  EXPECT_TRUE(driver::Exchange.MoreDataPending);
  EXPECT_EQ(HeldReply(), (Bytes{1, 2, 3}));
  driver::Driver.DriverError = 0;
  ASSERT_TRUE(line_.Write(ReplyFrame(0x00, {4, 5})));
  driver::ReceiveFrame();
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_FALSE(driver::Exchange.MoreDataPending);
  EXPECT_EQ(HeldReply(), (Bytes{1, 2, 3, 4, 5}));
}

struct HuntCase {
  const char* name;
  Bytes before;  // what comes ahead of the reply
  bool dropFirst;
  bool received;
};

void PrintTo(const HuntCase& c, std::ostream* os) { *os << c.name; }

class PreambleHuntTest : public FramedLinkTest, public testing::WithParamInterface<HuntCase> {};

// Everything is on the line before the reception starts, so the outcome depends on the bytes and
// not on their timing. For a reply that is not found the test asks for some error and an empty
// answer area, without fixing the code.
TEST_P(PreambleHuntTest, ReplyIsFoundBehindWhatPrecedesIt) {
  Bytes wire = GetParam().before;
  Bytes reply = ReplyFrame(0, {0x42, 0x43});
  if (GetParam().dropFirst) {
    reply.erase(reply.begin());
  }
  wire.insert(wire.end(), reply.begin(), reply.end());
  ASSERT_TRUE(line_.Write(wire));
  driver::ReceiveFrame();
  if (GetParam().received) {
    EXPECT_EQ(driver::Driver.DriverError, 0);
    EXPECT_EQ(HeldReply(), (Bytes{0x42, 0x43}));
  } else {
    EXPECT_NE(driver::Driver.DriverError, 0);
    EXPECT_EQ(driver::Exchange.ReplyDataLength, 0);
  }
}

// NoiseRun holds two false starts: V A broken off by 0xFF, and a V directly ahead of the reply's
// own V, which the hunt must take as a new beginning. The last two cases differ in one byte: with
// the first letter gone the reply is not found, with W in its place it is still received.
INSTANTIATE_TEST_SUITE_P(Wire, PreambleHuntTest,
                         testing::Values(HuntCase{"Clean", {}, false, true},
                                         HuntCase{"OneNoiseByte", {0x33}, false, true},
                                         HuntCase{
                                             "NoiseRun", {0x00, 'V', 'A', 0xFF, 'V'}, false, true},
                                         HuntCase{"MissingFirstByte", {}, true, false},
                                         HuntCase{"DamagedFirstByte", {'W'}, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A length byte that cannot be a reply ends the reception at once with 34: what follows on the
// line is the next reply, found whole.
TEST_F(FramedLinkTest, LengthOutOfRangeEndsTheReceptionAsDamaged) {
  // 4 is one short of the smallest reply: length, status and two CRC bytes behind one header make
  // 5. At the upper end 251 is refused already, not just 255.
  for (std::uint8_t length : {0, 4, 251, 255}) {
    Bytes wire = drivertest::ReplyHeadWithLength(length);
    // The good reply carries the refused length as its data, so a reply left over from an earlier
    // round could not pass for this one. It also shows that the reception takes nothing beyond the
    // bad length byte.
    const Bytes good = ReplyFrame(0, {length});
    wire.insert(wire.end(), good.begin(), good.end());
    ASSERT_TRUE(line_.Write(wire));
    driver::Driver.DriverError = 0;
    driver::ReceiveFrame();
    EXPECT_EQ(driver::Driver.DriverError, 34) << int(length);
    driver::Driver.DriverError = 0;
    driver::ReceiveFrame();
    EXPECT_EQ(driver::Driver.DriverError, 0) << int(length);
    EXPECT_EQ(HeldReply(), Bytes{length});
  }
}

TEST_F(FramedLinkTest, DamagedCrcGives34AndDeliversNothing) {
  ASSERT_TRUE(line_.Write(ReplyFrame(0, {9, 9}, true)));
  driver::ReceiveFrame();
  EXPECT_EQ(driver::Driver.DriverError, 34);
  EXPECT_EQ(driver::Exchange.ReplyDataLength, 0);
}

// Damaged replies are asked again with service frame 6 at most LinkRetryLimit times in one
// transaction.
TEST_F(FramedLinkTest, RepeatRequestsAreBoundedByTheRetryLimit) {
  // A limit of 0 means the command goes out once with no repeat request; with 2 the peer sees
  // three frames.
  for (std::uint8_t limit : {0, 2}) {
    driver::Driver.LinkRetryLimit = limit;
    // The third argument damages the CRC of each reply, those to the repeat requests included, so
    // the driver can stop at nothing but its limit. A new peer is made per round because Finish
    // ends its thread for good.
    FramePeer peer(transport_, [](std::size_t, const Bytes&) { return ReplyFrame(0, {1}, true); });
    RunCommand(1, 0, 0);
    const auto requests = peer.Finish();
    EXPECT_EQ(driver::Driver.DriverError, 34);
    ASSERT_EQ(requests.size(), 1U + limit) << int(limit);
    for (std::size_t k = 1; k < requests.size(); ++k) {
      EXPECT_TRUE(IsService(requests[k], driver::kServiceRepeatReply));
    }
  }
}

TEST_F(FramedLinkTest, RepeatedReplyCompletesTheCommand) {
  driver::Driver.LinkRetryLimit = 2;
  FramePeer peer(transport_, [](std::size_t index, const Bytes&) {
    // Just the first reply is damaged. The command then completes on the repeated one, without
    // being sent a second time.
    return ReplyFrame(0, {0x06, 0x00}, index == 0);
  });
  RunCommand(1, 0, 1);
  const auto requests = peer.Finish();
  EXPECT_EQ(driver::Driver.DriverError, 0);
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_TRUE(IsService(requests[1], driver::kServiceRepeatReply));
}

TEST_F(FramedLinkTest, TimeOutWithNothingSeenAsksNoRepeat) {
  driver::Driver.LinkRetryLimit = 2;
  // An empty answer makes the peer stay silent. The contrast is with a damaged reply or with junk
  // on the line, after which the driver does ask for a repeat; here the limit of 2 is left unused
  // and one read time-out of a second ends the command.
  FramePeer peer(transport_, [](std::size_t, const Bytes&) { return Bytes{}; });
  const auto start = std::chrono::steady_clock::now();
  RunCommand(1, 0, 0);
  const auto took = std::chrono::steady_clock::now() - start;
  const auto requests = peer.Finish();
  EXPECT_EQ(driver::Driver.DriverError, 33);
  EXPECT_EQ(requests.size(), 1U);
  EXPECT_LT(took, 5s);
}

TEST_F(FramedLinkTest, RepeatCommandStatusIsBoundedByTheRetryLimit) {
  for (std::uint8_t limit : {0, 2}) {
    driver::Driver.LinkRetryLimit = limit;
    // Status 0x01 makes the driver send the command frame itself again, where a damaged reply
    // makes it send service frame 6. Both are counted against LinkRetryLimit.
    FramePeer peer(transport_, [](std::size_t, const Bytes&) { return ReplyFrame(0x01, {}); });
    RunCommand(1, 0, 0);
    const auto requests = peer.Finish();
    EXPECT_EQ(driver::Driver.DriverError, 35);
    EXPECT_EQ(requests.size(), 1U + limit) << int(limit);
    for (const Bytes& request : requests) {
      EXPECT_TRUE(IsCommand(request));
    }
  }
}

// One row per thing the peer can ask for: the status that asks, the service frame that must bring
// it, the bytes that frame carries and the code when it is asked for again.
struct OnceCase {
  std::uint8_t status;
  std::uint8_t serviceType;
  driver::ErrorCode error;
  Bytes serviceData;
};

void PrintTo(const OnceCase& c, std::ostream* os) { *os << "Status" << int(c.status); }

class OnceOnlyTest : public FramedLinkTest, public testing::WithParamInterface<OnceCase> {};

// A peer that asks for the same thing again after it was sent ends the command: two command
// frames and one service frame, whatever it goes on answering.
TEST_P(OnceOnlyTest, SecondRequestOfThePeerEndsTheCommand) {
  // The two bytes of this value differ so that their order shows: the service frame carries it low
  // byte first, as 02 01. ReadTimeout 7 goes out as 07 00 in the same way.
  driver::Driver.WriteTimeout = 0x0102;
  driver::Driver.ReadTimeout = 7;
  const Bytes data = Data(4, 0x61);
  std::copy(data.begin(), data.end(), driver::Driver.CommandBuffer.begin() + 258);
  const Bytes before = CommandData();
  const std::uint8_t status = GetParam().status;
  FramePeer peer(transport_, [status](std::size_t, const Bytes& request) {
    // The service frame is accepted with status 0, but the command sent again gets the old status
    // once more. That second request is what ends the exchange.
    return IsCommand(request) ? ReplyFrame(status, {}) : ReplyFrame(0, {});
  });
  RunCommand(1, 4, 1);
  const auto requests = peer.Finish();
  EXPECT_EQ(driver::Driver.DriverError, GetParam().error);
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_TRUE(IsCommand(requests[0]));
  EXPECT_TRUE(IsService(requests[1], GetParam().serviceType));
  // The service data lie between the type at position 5 and the two CRC bytes at the end.
  EXPECT_EQ(Bytes(requests[1].begin() + 6, requests[1].end() - 2), GetParam().serviceData);
  // The command is built a second time after a service frame went out in between, so it matches
  // the first one only if its data in CommandBuffer were left alone; the next check looks at that
  // area directly.
  EXPECT_EQ(requests[2], requests[0]);
  EXPECT_EQ(CommandData(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, OnceOnlyTest,
    testing::Values(OnceCase{0x10, 3, 39, {'K', 'E', 'S', 'T', 'A', '-', '0', '1'}},
                    OnceCase{0x20, 4, 40, {0x02, 0x01}}, OnceCase{0x40, 5, 41, {0x07, 0x00}}),
    testing::PrintToStringParamName());

// The driver answers status 0x08 with a request for the next part by itself, so the caller sees
// neither the 53 of a lone first part nor two replies, but one of four bytes.
TEST_F(FramedLinkTest, ReplyInTwoPartsIsFetchedWithServiceFrame8) {
  FramePeer peer(transport_, [](std::size_t, const Bytes& request) {
    return IsCommand(request) ? ReplyFrame(0x08, {0x06, 0x11}) : ReplyFrame(0, {0x00, 0x22});
  });
  ExchangeCommand();
  const auto requests = peer.Finish();
  EXPECT_EQ(driver::Driver.DriverError, 0);
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_TRUE(IsService(requests[1], driver::kServiceNextPart));
  EXPECT_EQ(HeldReply(), (Bytes{0x06, 0x11, 0x00, 0x22}));
  EXPECT_EQ(driver::Exchange.ReplyDataLength, 4);
}

// Two parts that together exceed what the answer area holds: the rest is refused with 43, the
// first part stays, and nothing reaches the command data from position 257 on.
TEST_F(FramedLinkTest, PartsBeyondTheAnswerAreaAreRefused) {
  driver::Driver.CommandBuffer[257] = 0x5A;
  const Bytes commandData = CommandData();
  // The answer area takes 255 bytes, positions 2 to 256. 200 and 56 make 256, so the last byte
  // would fall on position 257, where the marker 0x5A stands. One reply cannot get there: 200 data
  // bytes already give a packed length of 234.
  const Bytes first = Data(200, 0);
  FramePeer peer(transport_, [&](std::size_t, const Bytes& request) {
    return IsCommand(request) ? ReplyFrame(0x08, first) : ReplyFrame(0, Data(56, 0x80));
  });
  driver::RunFrameExchange(driver::TransactionMode::NewCommand, 0x31, 0, 0, 0, false, 0, false);
  peer.Finish();
  EXPECT_EQ(driver::Driver.DriverError, 43);
  EXPECT_EQ(HeldReply(), first);
  EXPECT_FALSE(driver::Exchange.MoreDataPending);
  EXPECT_EQ(driver::Driver.CommandBuffer[257], 0x5A);
  EXPECT_EQ(CommandData(), commandData);
}

// The other side of the limit: 200 + 55 = 255 bytes, with the last one at position 2 + 254 = 256.
TEST_F(FramedLinkTest, PartsThatFillTheAnswerAreaExactlyAreHeld) {
  const Bytes first = Data(200, 0);
  const Bytes rest = Data(55, 0x80);
  FramePeer peer(transport_, [&](std::size_t, const Bytes& request) {
    return IsCommand(request) ? ReplyFrame(0x08, first) : ReplyFrame(0, rest);
  });
  driver::RunFrameExchange(driver::TransactionMode::NewCommand, 0x31, 0, 0, 0, false, 0, false);
  peer.Finish();
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(driver::Exchange.ReplyDataLength, 255);
  EXPECT_EQ(driver::Driver.CommandBuffer[256], rest.back());
}

// A first part whose rest never came does not take the next command's reply as its rest.
TEST_F(FramedLinkTest, UnfinishedFirstPartIsForgottenByTheNextCommand) {
  // One peer serves both commands, so its index runs on: 0 is the first command, 1 the request for
  // the next part, left unanswered, and 2 the second command. If the pending state outlived the
  // first command, the reply held at the end would be 1, 2, 6, 9.
  FramePeer peer(transport_, [](std::size_t index, const Bytes&) {
    return index == 0 ? ReplyFrame(0x08, {1, 2}) : index == 1 ? Bytes{} : ReplyFrame(0, {0x06, 9});
  });
  RunCommand(1, 0, 0);
  EXPECT_EQ(driver::Driver.DriverError, 33);
  EXPECT_TRUE(driver::Exchange.MoreDataPending);
  ExchangeCommand();
  peer.Finish();
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(HeldReply(), (Bytes{0x06, 9}));
}

// The part fetched with service frame 8 ends with status 0, and that must count as the answer to
// the line settings request. Two requests in all show that the settings are not sent again.
TEST_F(FramedLinkTest, ServiceRequestEndsWhenItsReplyWasCompletedByItsNextPart) {
  FramePeer peer(transport_, [](std::size_t, const Bytes& request) {
    return IsService(request, driver::kServiceLineSettings) ? ReplyFrame(0x08, {1})
                                                            : ReplyFrame(0, {2});
  });
  driver::SendLineSettings(0x2B, 0);
  const auto requests = peer.Finish();
  EXPECT_EQ(driver::Driver.DriverError, 0);
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_TRUE(IsService(requests[1], driver::kServiceNextPart));
}

// The peer sees the settings, the access code and the settings again; the second 0x10 then ends
// the request with 39. So the rule for commands, that a thing is supplied once, holds for service
// frames too.
TEST_F(FramedLinkTest, ServiceRequestAskedForAnAccessCodeTwiceEndsWith39) {
  FramePeer peer(transport_, [](std::size_t, const Bytes& request) {
    return IsService(request, driver::kServiceAccessCode) ? ReplyFrame(0, {})
                                                          : ReplyFrame(0x10, {});
  });
  driver::SendLineSettings(0x2B, 0);
  const auto requests = peer.Finish();
  EXPECT_EQ(driver::Driver.DriverError, 39);
  EXPECT_EQ(requests.size(), 3U);
}

TEST_F(FramedLinkTest, UnknownServiceTypeSendsNothing) {
  // 0 lies below the types in use and 10 just above the 9 of the line settings. The type is
  // refused before a frame is built, which the unchanged CommandBuffer shows.
  for (std::uint8_t type : {0, 10, 255}) {
    const Bytes before(driver::Driver.CommandBuffer.begin(), driver::Driver.CommandBuffer.end());
    driver::Driver.DriverError = 0;
    driver::ExchangeServiceFrame(type);
    EXPECT_EQ(driver::Driver.DriverError, 36) << int(type);
    EXPECT_EQ(Bytes(driver::Driver.CommandBuffer.begin(), driver::Driver.CommandBuffer.end()),
              before);
  }
  // No peer runs in this test, so bytes the driver had sent would still be waiting at the far end.
  EXPECT_EQ(line_.Read(1, 100ms), Bytes{});
}

// The most data a frame carries: 209 bytes behind a command's code, 211 in a continuation;
// one byte more would wrap the frame onto its own start, so the command is refused with 36
// before anything is sent.
TEST_F(FramedLinkTest, DataBeyondWhatAFrameHoldsAreRefusedBeforeAnythingIsSent) {
  const struct {
    driver::TransactionMode mode;
    std::uint8_t s;
    bool fits;
  } cases[] = {
      {driver::TransactionMode::NewCommand, 209, true},
      {driver::TransactionMode::NewCommand, 210, false},
      {driver::TransactionMode::NewCommand, 255, false},
      {driver::TransactionMode::Continuation, 211, true},
      {driver::TransactionMode::Continuation, 212, false},
  };
  const Bytes data = Data(255, 0x11);
  std::copy(data.begin(), data.end(), driver::Driver.CommandBuffer.begin() + 258);
  for (const auto& c : cases) {
    FramePeer peer(transport_, [](std::size_t, const Bytes&) { return ReplyFrame(0, {}); });
    driver::Driver.DriverError = 0;
    driver::RunFrameExchange(c.mode, kPlainCode, 0, c.s, 0, false, 0, false);
    const auto raw = peer.RawRequests();
    peer.Finish();
    if (!c.fits) {
      EXPECT_EQ(driver::Driver.DriverError, 36) << int(c.s);
      EXPECT_TRUE(raw.empty()) << int(c.s);
      continue;
    }
    EXPECT_EQ(driver::Driver.DriverError, 0) << int(c.s);
    ASSERT_EQ(raw.size(), 1U) << int(c.s);
    EXPECT_EQ(raw[0].size(), 255U);
    const Bytes fields = drivertest::Unpack(Bytes(raw[0].begin() + 5, raw[0].end()));
    // Counted back from the CRC, because the data start at a different position in the two kinds
    // of frame.
    EXPECT_EQ(Bytes(fields.end() - 2 - c.s, fields.end() - 2),
              Bytes(data.begin(), data.begin() + c.s));
  }
}

TEST_F(FramedLinkTest, WithoutCarrierNothingIsSentOrRead) {
  // End A is the driver's. The carrier is taken away there alone, so the reply written next does
  // reach the driver's side and must still be left unread.
  line_.Modem()->OverrideLine(Modem::End::A, platform::MS_RLSD_ON, false);
  ASSERT_TRUE(line_.Write(ReplyFrame(0, {1})));
  RunCommand(1, 0, 0);
  EXPECT_EQ(driver::Driver.DriverError, 30);
  driver::Driver.DriverError = 0;
  driver::ReceiveFrame();
  EXPECT_EQ(driver::Driver.DriverError, 30);
  EXPECT_EQ(driver::Exchange.ReplyDataLength, 0);
  EXPECT_EQ(line_.Read(1, 100ms), Bytes{});
  // An empty optional removes the override and gives the carrier back to the pair.
  line_.Modem()->OverrideLine(Modem::End::A, platform::MS_RLSD_ON, std::nullopt);
}

TEST_F(FramedLinkTest, EngineReadsTheAnswerFromTheReplyAndAsksNoMoreThanItHolds) {
  FramePeer peer(transport_, [](std::size_t, const Bytes&) { return ReplyFrame(0, {0x06, 0}); });
  // The same two bytes complete a command with T = 1 in RepeatedReplyCompletesTheCommand. T = 2
  // asks for one more, which must end with 45 at once and not wait on the line.
  RunCommand(1, 0, 2);
  peer.Finish();
  EXPECT_EQ(driver::Driver.DriverError, 45);
}

}  // namespace

namespace {

constexpr int kTerminalCom = 8;

// A multiplexer on a pseudo-terminal: the terminal has no carrier line of its own and reads
// it on, so the frames go out and the reply is taken as on a real port.
TEST(FramedLinkOnTerminalTest, CarrierReadsOnAndTheExchangeGoesThrough) {
  drivertest::ResetDriver();
  drivertest::TestLine line(LineKind::PseudoTerminal, kTerminalCom);
  drivertest::LineTransport transport(line);
  UseFramedLink(kTerminalCom);
  driver::OpenConnection();
  ASSERT_TRUE(driver::Driver.PortOpen);
  EXPECT_TRUE(driver::CarrierPresent());
  FramePeer peer(transport, [](std::size_t, const Bytes&) { return ReplyFrame(0, {0x06, 0x07}); });
  driver::RunTransaction(driver::TransactionMode::NewCommand, kPlainCode, 2, 0, 0);
  const auto requests = peer.Finish();
  EXPECT_EQ(driver::Driver.DriverError, 0);
  // The frame put 0x06 at position 2; the engine has read it off and left the byte after it there.
  EXPECT_EQ(driver::Driver.CommandBuffer[2], 0x07);
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_TRUE(IsCommand(requests[0]));
  drivertest::ResetDriver();
}

}  // namespace

namespace {

constexpr int kDripCom = 9;

// The line's kind comes from the test parameter, which is set before the members are built. The
// set-up follows FramedLinkTest on a port of its own, but without an access code.
class DrippingPeerTest : public testing::TestWithParam<LineKind> {
 protected:
  void SetUp() override {
    drivertest::ResetDriver();
    UseFramedLink(kDripCom);
    line_.Read(0, 0ms);
    driver::OpenConnection();
    ASSERT_TRUE(driver::Driver.PortOpen);
  }
  void TearDown() override { drivertest::ResetDriver(); }

  drivertest::TestLine line_{GetParam(), kDripCom};
  drivertest::LineTransport transport_{line_};
};

// Junk every 0.2 s restarts the one-second read time-out at each byte; the hunt for the reply's
// preamble still ends at its own deadline (about 1.3 s here), and the two repeat requests the
// limit allows end the same way, long before the peer stops.
TEST_P(DrippingPeerTest, JunkHoldsEachReceptionNoLongerThanItsHuntsDeadline) {
  // The junk counts as something seen, so unlike silence it leads to repeat requests: three
  // receptions of about 1.3 s, some 4 s in all. Were the hunt bound by the read time-out alone,
  // the first one would last the 30 s of the drip, well past the 10 s allowed below.
  driver::Driver.LinkRetryLimit = 2;
  // Declared outside the block so that the dripper is stopped and joined before the results are
  // checked.
  std::chrono::steady_clock::duration took{};
  {
    drivertest::JunkDripper dripper(transport_, 200ms, 30s);
    const auto start = std::chrono::steady_clock::now();
    driver::RunTransaction(driver::TransactionMode::NewCommand, kPlainCode, 1, 0, 0);
    took = std::chrono::steady_clock::now() - start;
  }
  EXPECT_EQ(driver::Driver.DriverError, 33);
  EXPECT_LT(took, 10s);
}

INSTANTIATE_TEST_SUITE_P(Lines, DrippingPeerTest,
                         testing::Values(LineKind::VirtualPair, LineKind::PseudoTerminal),
                         testing::PrintToStringParamName());

}  // namespace
