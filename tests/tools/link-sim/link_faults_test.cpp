// The link simulator's command-line texts: the fault script's grammar, and the expected
// frames read from their hex text and compared with the frames received.
// Covers frame_expectation.cpp besides link_faults.cpp.
#include <gtest/gtest.h>

#include "printer_sim_fixture.h"
#include "tools/link-sim/frame_expectation.h"
#include "tools/link-sim/link_faults.h"

namespace {

using linksim::Bytes;
using linksim::LinkFault;
using Kind = LinkFault::Kind;

// A fault script and the faults it must give, in the order of the text.
struct GoodScript {
  const char* text;
  std::vector<LinkFault> faults;
};

// gtest finds this by argument-dependent lookup and shows the script's text for a failing case.
void PrintTo(const GoodScript& script, std::ostream* os) { *os << '"' << script.text << '"'; }

class GoodFaultScript : public testing::TestWithParam<GoodScript> {};

TEST_P(GoodFaultScript, GivesItsFaults) {
  std::string error;
  const auto faults = linksim::ParseLinkFaults(GetParam().text, error);
  ASSERT_TRUE(faults) << error;
  // Must stop the test on a mismatch, since the loop indexes both lists by the same k.
  ASSERT_EQ(faults->size(), GetParam().faults.size());
  for (std::size_t k = 0; k < faults->size(); ++k) {
    EXPECT_EQ((*faults)[k].kind, GetParam().faults[k].kind) << k;
    EXPECT_EQ((*faults)[k].value, GetParam().faults[k].value) << k;
    EXPECT_EQ((*faults)[k].times, GetParam().faults[k].times) << k;
  }
}

// Entries are separated by semicolons, each a name with an optional =value and an optional :count.
// Without a count a fault applies once, and without a value it holds 0: noise=3:2 gives value 3
// and times 2, while crc gives 0 and 1.
INSTANTIATE_TEST_SUITE_P(
    Scripts, GoodFaultScript,
    testing::Values(
        GoodScript{"crc", {{Kind::DamagedCrc, 0, 1}}},
        GoodScript{"crc:always", {{Kind::DamagedCrc, 0, linksim::kForever}}},
        GoodScript{"noise=3:2", {{Kind::Noise, 3, 2}}},
        GoodScript{"preamble;no-preamble",
                   {{Kind::DamagedPreamble, 0, 1}, {Kind::MissingPreamble, 0, 1}}},
        GoodScript{"status=0x10", {{Kind::Status, 0x10, 1}}},
        GoodScript{"status=0x70", {{Kind::Status, 0x70, 1}}},
        GoodScript{"status=7:always", {{Kind::Status, 7, linksim::kForever}}},
        GoodScript{"two-parts", {{Kind::TwoParts, 0, 1}}},
        GoodScript{"length=0;length=255", {{Kind::Length, 0, 1}, {Kind::Length, 255, 1}}},
        GoodScript{"silence;close", {{Kind::Silence, 0, 1}, {Kind::CloseMidReply, 0, 1}}}));

class BadFaultScript : public testing::TestWithParam<const char*> {};

TEST_P(BadFaultScript, IsRefusedWithAReason) {
  std::string error;
  EXPECT_FALSE(linksim::ParseLinkFaults(GetParam(), error));
  EXPECT_FALSE(error.empty());
}

// The cases sit just outside the accepted ranges: noise refuses 0 and 256, while length takes 0
// and 255 but not 256. The refused status values are 0 and ones with bit 3 or bit 7 set, such as
// 0x18. An empty entry after a semicolon, a value on crc and a count of 0 are errors too.
INSTANTIATE_TEST_SUITE_P(Scripts, BadFaultScript,
                         testing::Values("", "crc;", "bogus", "crc=1", "noise", "noise=0",
                                         "noise=256", "status=0", "status=8", "status=0x80",
                                         "status=0x18", "length=256", "length=-1", "crc:0",
                                         "crc:never", "crc:", "status=x10"));

TEST(FrameExpectation, ReadsTheRequestsOfASavedLogAndComparesThem) {
  simtest::TempDir dir;
  // Only requests are kept: lines marked > and unmarked ones. The comment, the < reply and the
  // blank line give no frame, and indentation and lower-case digits are accepted, so two frames
  // remain.
  const std::string text =
      "# two requests and a reply\n"
      "> 56 41 52 4E 4F 80\n"
      "< 56 41 52 4E 4F 81\n"
      "\n"
      "  56 0a\n";
  simtest::WriteFile(dir.File("expect"), Bytes(text.begin(), text.end()));
  std::string error;
  const auto frames = linksim::ReadExpectedFrames(dir.File("expect"), error);
  ASSERT_TRUE(frames) << error;
  const std::vector<Bytes> expected{{0x56, 0x41, 0x52, 0x4E, 0x4F, 0x80}, {0x56, 0x0A}};
  EXPECT_EQ(*frames, expected);

  const struct {
    std::vector<Bytes> received;
    const char* verdict;
    bool identical;
  } cases[] = {
      {expected, "identical: 2 frames", true},
      {{expected[0], {0x56, 0x0B}}, "frame 2 differs at byte 2: expected 0A, received 0B", false},
      {{expected[0], {0x56}}, "frame 2: expected 2 bytes, received 1", false},
      {{expected[0]}, "expected 2 frames, received 1", false},
      {{expected[0], expected[1], expected[1]}, "expected 2 frames, received 3", false},
  };
  for (const auto& c : cases) {
    // Starts at the opposite of the wanted result, so the check fails if CompareFrames leaves it
    // unset.
    bool identical = !c.identical;
    EXPECT_EQ(linksim::CompareFrames(expected, c.received, identical), c.verdict);
    EXPECT_EQ(identical, c.identical) << c.verdict;
  }
}

TEST(FrameExpectation, RefusesAFileThatIsNotHexBytes) {
  simtest::TempDir dir;
  // Each text has one group that is not exactly two hex digits: 5 is too short, GG is not hex and
  // 414 is too long. The last shows that a marked request is checked as well.
  for (const std::string text : {"56 41 5\n", "56 GG\n", "> 56 414\n"}) {
    simtest::WriteFile(dir.File("expect"), Bytes(text.begin(), text.end()));
    std::string error;
    EXPECT_FALSE(linksim::ReadExpectedFrames(dir.File("expect"), error)) << text;
    // The 1 between the colons is the number of the offending line.
    EXPECT_NE(error.find(":1: not hex bytes"), std::string::npos) << error;
  }
  // An unreadable file must be told apart from a malformed one, hence a different message.
  std::string error;
  EXPECT_FALSE(linksim::ReadExpectedFrames(dir.File("missing"), error));
  EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}

}  // namespace
