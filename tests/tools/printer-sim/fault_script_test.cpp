// The printer simulator's text forms (fault script, pacing) and its checksum.
// Covers line.cpp's pacing and printer_simulator.cpp's checksum besides fault_script.cpp.
#include <gtest/gtest.h>

#include "printer_sim_fixture.h"
#include "tools/printer-sim/line.h"
#include "tools/printer-sim/printer_simulator.h"

namespace {

using printersim::FaultAction;
using printersim::FaultPoint;
using printersim::FaultRule;
using printersim::FaultTarget;

// One accepted script text with the fields its single rule must hold. Actions that carry no
// number, silent and hangup, expect value 0, and so does the number of the any-block target. The
// byte list of a send action has no field here, so SendTakesAByteListAndARepeat covers it.
struct GoodRule {
  const char* text;
  FaultTarget target;
  std::uint64_t number;
  FaultPoint point;
  FaultAction action;
  std::uint32_t value;
  int times;
};

// GoogleTest finds this by argument-dependent lookup and prints the script text for a failing case
// instead of the struct's raw bytes.
void PrintTo(const GoodRule& rule, std::ostream* os) { *os << rule.text; }

class FaultRuleParses : public testing::TestWithParam<GoodRule> {};

TEST_P(FaultRuleParses, IntoItsFields) {
  const GoodRule& want = GetParam();
  std::string error;
  const auto rules = printersim::ParseFaultScript(want.text, error);
  // This has to stop the test, as the lines below dereference the result; the same holds for the
  // size check before front().
  ASSERT_TRUE(rules) << error;
  ASSERT_EQ(rules->size(), 1u);
  const FaultRule& got = rules->front();
  EXPECT_EQ(got.target, want.target);
  EXPECT_EQ(got.number, want.number);
  EXPECT_EQ(got.point, want.point);
  EXPECT_EQ(got.action, want.action);
  EXPECT_EQ(got.value, want.value);
  EXPECT_EQ(got.times, want.times);
}

constexpr int kForever = printersim::kRepeatForever;

// The rows also pin what a rule means when parts are left out. Without at=, a block rule acts at
// the second half, a cmd rule at the prefix and a byte rule after its bytes; without a repeat it
// acts once. A nak expects value 0x15. In "answer=0x15x2" the first x belongs to the hex number
// and only the last one starts the repeat, giving value 21 and two times.
INSTANTIATE_TEST_SUITE_P(
    Grammar, FaultRuleParses,
    testing::Values(GoodRule{"block=5:answer=1x4", FaultTarget::Block, 5, FaultPoint::SecondHalf,
                             FaultAction::Answer, 1, 4},
                    GoodRule{"block=0:at=prefix:nak", FaultTarget::Block, 0, FaultPoint::Prefix,
                             FaultAction::Nak, 0x15, 1},
                    GoodRule{"block=2:answer=0x15x2", FaultTarget::Block, 2, FaultPoint::SecondHalf,
                             FaultAction::Answer, 0x15, 2},
                    GoodRule{"block=63:at=first:garbage=8x2", FaultTarget::Block, 63,
                             FaultPoint::FirstHalf, FaultAction::Garbage, 8, 2},
                    GoodRule{"block=*:delay=500x*", FaultTarget::AnyBlock, 0,
                             FaultPoint::SecondHalf, FaultAction::Delay, 500, kForever},
                    GoodRule{"cmd=254:nak", FaultTarget::Command, 254, FaultPoint::Prefix,
                             FaultAction::Nak, 0x15, 1},
                    GoodRule{"cmd=155:answer=0x05", FaultTarget::Command, 155, FaultPoint::Prefix,
                             FaultAction::Answer, 5, 1},
                    GoodRule{"cmd=249:at=final:answer=3x*", FaultTarget::Command, 249,
                             FaultPoint::Final, FaultAction::Answer, 3, kForever},
                    GoodRule{"cmd=1:at=second:silent", FaultTarget::Command, 1,
                             FaultPoint::SecondHalf, FaultAction::Silent, 0, 1},
                    GoodRule{" block=20:hangup ", FaultTarget::Block, 20, FaultPoint::SecondHalf,
                             FaultAction::Hangup, 0, 1},
                    GoodRule{"byte=1000:hangup", FaultTarget::Bytes, 1000, FaultPoint::AfterBytes,
                             FaultAction::Hangup, 0, 1}),
    [](const testing::TestParamInfo<GoodRule>& info) {
      // GoogleTest needs unique names of letters, digits and underscores, so a new row's text must
      // still give a name of its own.
      return simtest::TextName(info.param.text);
    });

class FaultRuleRefused : public testing::TestWithParam<const char*> {};

TEST_P(FaultRuleRefused, WithAReason) {
  std::string error;
  EXPECT_FALSE(printersim::ParseFaultScript(GetParam(), error));
  // The message has to quote the refused text whole, so that a user can tell which rule was meant.
  EXPECT_NE(error.find(GetParam()), std::string::npos) << error;
}

// Several rows sit just past a limit: block 64 where 63 parses above, cmd 256, answer 256, and a
// repeat of 0. Others are well formed but do not fit their target: a byte rule takes neither nak
// nor at=, a block has no final point, and cmd=5 is refused the second half that cmd=1 is granted.
INSTANTIATE_TEST_SUITE_P(
    Grammar, FaultRuleRefused,
    testing::Values("block=64:nak", "block=5", "block=5:answer", "block=5:answer=256",
                    "block=x:nak", "cmd=256:nak", "byte=10:nak", "byte=0:hangup",
                    "byte=10:at=prefix:hangup", "block=1:at=final:nak", "cmd=5:at=second:nak",
                    "block=1:at=middle:nak", "block=1:explode", "block=1:nakx0",
                    "block=1:answer=1x", "block=1:nak:silent", "blok=1:nak", "block=1:delay=-5",
                    "block=1:send=", "block=1:send=1,", "block=1:send=300"),
    [](const testing::TestParamInfo<const char*>& info) { return simtest::TextName(info.param); });

// A send keeps its data in the byte list, where decimal and hex may be mixed. The x2 after the
// list repeats the whole action and is not part of the last byte.
TEST(FaultScript, SendTakesAByteListAndARepeat) {
  std::string error;
  const auto rules =
      printersim::ParseFaultScript("block=0:at=first:send=0,0x15;cmd=1:send=6x2", error);
  ASSERT_TRUE(rules) << error;
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].action, FaultAction::Send);
  EXPECT_EQ((*rules)[0].point, FaultPoint::FirstHalf);
  EXPECT_EQ((*rules)[0].bytes, (std::vector<std::uint8_t>{0x00, 0x15}));
  EXPECT_EQ((*rules)[0].times, 1);
  EXPECT_EQ((*rules)[1].bytes, std::vector<std::uint8_t>{0x06});
  EXPECT_EQ((*rules)[1].times, 2);
}

// The closing semicolon adds no third rule, and the blank after the first one is skipped. An empty
// script yields a list without rules, which callers can tell from a refused script, where there is
// no list at all.
TEST(FaultScript, HoldsSeveralRulesInOrderAndAnEmptyScriptIsNone) {
  std::string error;
  const auto rules = printersim::ParseFaultScript("block=1:nak; cmd=254:nak;", error);
  ASSERT_TRUE(rules) << error;
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].target, FaultTarget::Block);
  EXPECT_EQ((*rules)[1].number, 254u);
  const auto none = printersim::ParseFaultScript("", error);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Expected result of one pacing text. The baud field counts only when follow is false; rows that
// follow the line leave it at 0.
struct PacingCase {
  const char* text;
  bool follow;
  std::uint32_t baud;
  std::uint32_t bits;
};

void PrintTo(const PacingCase& c, std::ostream* os) { *os << c.text; }

class PacingParses : public testing::TestWithParam<PacingCase> {};

TEST_P(PacingParses, IntoSpeedAndFrameSize) {
  std::string error;
  const auto pacing = printersim::ParsePacing(GetParam().text, error);
  ASSERT_TRUE(pacing) << error;
  EXPECT_TRUE(pacing->enabled);
  EXPECT_EQ(pacing->followLine, GetParam().follow);
  if (!GetParam().follow) {
    EXPECT_EQ(pacing->baudRate, GetParam().baud);
  }
  EXPECT_EQ(pacing->bitsPerFrame, GetParam().bits);
}

// The frame size is the start bit plus data, parity and stop bits: 8N1 gives 1+8+0+1 = 10, 7O2
// gives 1+7+1+2 = 11. A text without a frame counts 11 bits, the same as 8E1.
INSTANTIATE_TEST_SUITE_P(Forms, PacingParses,
                         testing::Values(PacingCase{"38400", false, 38400, 11},
                                         PacingCase{"38400:8E1", false, 38400, 11},
                                         PacingCase{"9600:8N1", false, 9600, 10},
                                         PacingCase{"115200:7O2", false, 115200, 11},
                                         PacingCase{"follow", true, 0, 11},
                                         PacingCase{"follow:8N2", true, 0, 11}),
                         [](const testing::TestParamInfo<PacingCase>& info) {
                           return simtest::TextName(info.param.text);
                         });

TEST(Pacing, RefusesWhatIsNoSpeedOrFrame) {
  // A plain number can still be refused as a speed, as "10" is, and a colon must be followed by a
  // frame.
  for (const char* text : {"fast", "", "10", "38400:", "38400:9E1", "38400:8X1", "38400:8E3"}) {
    std::string error;
    EXPECT_FALSE(printersim::ParsePacing(text, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(Pacing, ByteTimeIsTheFrameOverTheSpeed) {
  // 38400 baud 8E1: 11 bits, 286.46 microseconds a byte.
  EXPECT_EQ(printersim::ByteTime(38400, 11).count(), 286458);
  // The time is in whole nanoseconds with the fraction cut off: 10 bits at 9600 baud are
  // 1041666.67, so 1041666 is expected. A speed of 0 gives a time of 0 instead of a division by
  // zero.
  EXPECT_EQ(printersim::ByteTime(9600, 10).count(), 1041666);
  EXPECT_EQ(printersim::ByteTime(0, 11).count(), 0);
}

TEST(Checksum, IsCrc16Arc) {
  // These nine digits are the customary check input for CRC algorithms, and 0xBB3D is the
  // published result for CRC-16/ARC.
  const std::string check = "123456789";
  EXPECT_EQ(printersim::Crc16Arc(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()),
            0xBB3D);
  // The image is checked against the fixture's own reference checksum, which covers far more data
  // than the nine digits.
  const simtest::Bytes image = simtest::TestImage();
  EXPECT_EQ(printersim::Crc16Arc(image.data(), image.size()), simtest::ReferenceCrc(image));
  // Fed in two parts, it goes on from the value of the first.
  const std::uint16_t part = printersim::Crc16Arc(image.data(), 100);
  EXPECT_EQ(printersim::Crc16Arc(image.data() + 100, image.size() - 100, part),
            simtest::ReferenceCrc(image));
}

}  // namespace
