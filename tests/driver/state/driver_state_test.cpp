// The driver state's pure parts: the mapping of internal error numbers over its whole domain,
// ByteOfValue, the layout of CommandBuffer and the program-start values of the settings.
#include <gtest/gtest.h>

#include "driver/state/driver_state.h"

namespace {

using driver::MapErrorCode;

// The published code of every internal number, written out range by range.
struct MappedRange {
  // Both ends are inclusive, so a single index such as 97 is written as {97, 97, 215}.
  int firstIndex;
  int lastIndex;
  int firstCode;
};

// The rows cover 0 to 255 in order, without gaps or overlaps. Codes may still repeat: index 77
// gives 107 + 5 = 112, and index 112 gives 112 as well, because the last row maps each index to
// itself.
constexpr MappedRange kPublishedRanges[] = {
    {0, 66, 0},    {67, 71, 101}, {72, 83, 107},   {84, 96, 200},   {97, 97, 215},
    {98, 98, 217}, {99, 99, 220}, {100, 111, 221}, {112, 255, 112},
};

// Finds the row that holds the index and adds the distance from the row's start: index 90 lies in
// {84, 96, 200} and gives 200 + 6 = 206.
int ExpectedCode(int index) {
  for (const MappedRange& range : kPublishedRanges) {
    if (index >= range.firstIndex && index <= range.lastIndex) {
      return range.firstCode + (index - range.firstIndex);
    }
  }
  // Reached only for an index outside every row, which cannot happen for 0 to 255 as long as the
  // table has no hole.
  return -1;
}

TEST(MapErrorCodeTest, MapsEveryIndexAsPublished) {
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
  // end.
  for (int index = 0; index <= 255; ++index) {
    EXPECT_EQ(MapErrorCode(static_cast<std::uint8_t>(index)), ExpectedCode(index))
        << "index " << index;
  }
}

TEST(MapErrorCodeTest, NeverYieldsTheUnusedCodes) {
  // Stops at 111 because from 112 on an index is its own code, so 119 to 199 do occur there.
  for (int index = 0; index <= 111; ++index) {
    const int code = MapErrorCode(static_cast<std::uint8_t>(index));
    EXPECT_NE(code, 106);
    EXPECT_FALSE(code >= 119 && code <= 199) << code;
    // These are the holes around the single-index rows: 96 gives 212, then 97, 98 and 99 jump to
    // 215, 217 and 220.
    for (int unused : {213, 214, 216, 218, 219}) {
      EXPECT_NE(code, unused);
    }
  }
}

struct NamedPoint {
  int index;
  int code;
};

// "Index67_Code101", as a test name can hold it.
void PrintTo(const NamedPoint& point, std::ostream* os) {
  *os << "Index" << point.index << "_Code" << point.code;
}

class MapErrorCodePointTest : public testing::TestWithParam<NamedPoint> {};

TEST_P(MapErrorCodePointTest, GivesTheDocumentedCode) {
  EXPECT_EQ(MapErrorCode(static_cast<std::uint8_t>(GetParam().index)), GetParam().code);
}

// The points are the first and last index of the ranges up to 111, plus 23 and 94 from inside two
// of them. Test names come from PrintTo, so its output must stay unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Edges, MapErrorCodePointTest,
                         testing::Values(NamedPoint{0, 0}, NamedPoint{23, 23}, NamedPoint{66, 66},
                                         NamedPoint{67, 101}, NamedPoint{71, 105},
                                         NamedPoint{72, 107}, NamedPoint{83, 118},
                                         NamedPoint{84, 200}, NamedPoint{94, 210},
                                         NamedPoint{96, 212}, NamedPoint{97, 215},
                                         NamedPoint{98, 217}, NamedPoint{99, 220},
                                         NamedPoint{100, 221}, NamedPoint{111, 232}),
                         testing::PrintToStringParamName());

TEST(ByteOfValueTest, CountsFromTheLeastSignificantByte) {
  EXPECT_EQ(driver::ByteOfValue(2, 0x0113), 0x01);
  EXPECT_EQ(driver::ByteOfValue(1, 0x0113), 0x13);
  EXPECT_EQ(driver::ByteOfValue(4, 0xA1B2C3D4), 0xA1);
  EXPECT_EQ(driver::ByteOfValue(3, 0xA1B2C3D4), 0xB2);
}

// With all bits set, each real byte is 0xFF, so a zero can only come from the range check on the
// byte number.
TEST(ByteOfValueTest, ByteNumbersOutsideTheValueGiveZero) {
  EXPECT_EQ(driver::ByteOfValue(0, 0xFFFFFFFF), 0);
  EXPECT_EQ(driver::ByteOfValue(5, 0xFFFFFFFF), 0);
}

TEST(CommandBufferTest, HoldsPositionsZeroTo512WithTheDataAreaAtTheTop) {
  EXPECT_EQ(driver::Driver.CommandBuffer.size(), 513U);
  // Ties the three constants to the buffer size: the longest command data ends exactly on the last
  // index, 512.
  EXPECT_EQ(driver::kCommandDataBase + driver::kMaxCommandDataLength, driver::kCommandDataLast);
  EXPECT_EQ(driver::kCommandDataLast, driver::Driver.CommandBuffer.size() - 1);
}

TEST(DriverSettingsTest, RestoringGivesTheProgramStartValues) {
  // Each assignment differs from the start value expected below, so a setting that the restore
  // forgets shows up as a failure.
  driver::Driver.PortNumber = 9;
  driver::Driver.LineSpeed = 38400;
  driver::Driver.ParityMode = 7;
  driver::Driver.ChannelMode = 4;
  driver::Driver.ChannelNumber = 3;
  driver::Driver.WriteTimeout = 1;
  driver::Driver.CtsHandshake = false;
  driver::Driver.SpeedAnnouncePending = false;
  driver::Driver.NetworkMode = true;
  driver::Driver.ServerAddress = "192.0.2.1";
  driver::Driver.TransactionCount = 17;
  driver::Driver.DriverError = 23;
  driver::Driver.CommandBuffer[300] = 5;
  driver::RestoreInitialDriverSettings();
  EXPECT_EQ(driver::Driver.PortNumber, 1);
  EXPECT_EQ(driver::Driver.LineSpeed, 9600);
  EXPECT_EQ(driver::Driver.ParityMode, 2);
  EXPECT_EQ(driver::Driver.ChannelMode, 0);
  EXPECT_EQ(driver::Driver.ChannelNumber, 1);
  EXPECT_EQ(driver::Driver.WriteTimeout, 3);
  EXPECT_EQ(driver::Driver.ReadTimeout, 3);
  EXPECT_TRUE(driver::Driver.CtsHandshake);
  EXPECT_FALSE(driver::Driver.PortOpen);
  EXPECT_FALSE(driver::Driver.KeepPortOpen);
  EXPECT_TRUE(driver::Driver.ConnectAfterConfiguration);
  EXPECT_TRUE(driver::Driver.SpeedAnnouncePending);
  EXPECT_FALSE(driver::Driver.NetworkMode);
  EXPECT_TRUE(driver::Driver.ServerAddress.empty());
  EXPECT_EQ(driver::Driver.TransactionCount, 0U);
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(driver::Driver.CommandBuffer[300], 0);
  const std::array<std::uint8_t, 6> maxChannels{1, 4, 8, 8, 8, 8};
  EXPECT_EQ(driver::MaxChannelTable, maxChannels);
}

}  // namespace
