// The verdicts' English lines for scripts: the number, what it means and what to check, for
// every error an update can end with, and a line for any other code as well.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "loader/verdicts.h"

namespace {

// `code` is an int so that it prints as a number in the test's name; the test narrows it to the
// 8-bit code for the call.
struct LineCase {
  int code;
  const char* line;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << "Code" << c.code; }

class VerdictLines : public testing::TestWithParam<LineCase> {};

TEST_P(VerdictLines, SayWhatHappenedAndWhatToCheck) {
  EXPECT_EQ(loader::VerdictLine(static_cast<std::uint8_t>(GetParam().code)), GetParam().line);
}

// Whole lines are compared, so any rewording must be repeated here. 102 stands for the printer's
// own error 2, as 102 - 100 = 2. 21 and 64 are both time-outs, but 64 blames the device server's
// side and so gives other hints.
INSTANTIATE_TEST_SUITE_P(
    Codes, VerdictLines,
    testing::Values(
        LineCase{21,
                 "verdict 21: no answer within the port's time-out; check the cable, the port, "
                 "the printer's power and the port's speed"},
        LineCase{1,
                 "verdict 1: the printer found a wrong checksum in one block four times; check "
                 "the cable and the line's noise, then run the update again"},
        LineCase{102,
                 "verdict 102: the printer reported an error of its own (its number is the code "
                 "less 100); see the printer's manual for its error number"},
        LineCase{64,
                 "verdict 64: no answer from the serial device server within its time-out; "
                 "check the network, the device server and the printer behind it"},
        LineCase{99,
                 "verdict 99: the driver failed in a way the update does not name; run it again "
                 "with --trace FILE and look at the trace"}),
    testing::PrintToStringParamName());

TEST(VerdictLines, NameEveryCodeWithAMeaningAndAHint) {
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and never end the loop.
  for (int code = 1; code <= 255; ++code) {
    const std::string line = loader::VerdictLine(static_cast<std::uint8_t>(code));
    const std::string number = "verdict " + std::to_string(code) + ": ";
    // rfind from position 0 can match only at the start, so this is a prefix test; the colon in
    // `number` keeps 1 from matching 12.
    EXPECT_EQ(line.rfind(number, 0), 0U) << line;
    EXPECT_GT(line.size(), number.size()) << line;
    // "; " parts the meaning from the hint, so a line lacking it has no advice to give.
    EXPECT_NE(line.find("; "), std::string::npos) << "no hint: " << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

}  // namespace
