// The framed link's codec: 7-bit packing behind group headers, its length rule, unpacking in
// place and the CRC that closes an undamaged frame to 0.
#include "driver/transaction/frame_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using namespace driver;

// Checks the frame packer and unpacker by driving them one byte at a time and reading the globals
// they share, Frame and Crc16. Since that state outlives each call, a test starts with ResetFrame,
// packs, then compares the used part of FrameBuffer, copied out here, with literal bytes. The
// round trips reset again between packing and unpacking, which rewinds the positions but must
// leave the packed bytes in the buffer.
std::vector<std::uint8_t> FrameBytes() {
  return {Frame.FrameBuffer.begin(), Frame.FrameBuffer.begin() + Frame.FrameLength};
}

// Continues from the present group position and CRC, so the caller resets the frame first.
void PackAll(const std::vector<std::uint8_t>& data, bool addToCrc) {
  for (const std::uint8_t byte : data) {
    PackByte(byte, addToCrc);
  }
}

struct PackedLengthCase {
  std::uint8_t count;
  std::uint8_t packed;
};

// "Count8_Packed10", as a test name can hold it.
void PrintTo(const PackedLengthCase& c, std::ostream* os) {
  *os << "Count" << int(c.count) << "_Packed" << int(c.packed);
}

class PackedLengthTest : public testing::TestWithParam<PackedLengthCase> {};

TEST_P(PackedLengthTest, GivesDataPlusOneHeaderPerGroup) {
  EXPECT_EQ(PackedLength(GetParam().count), GetParam().packed);
}

// Lengths step by two where a group opens: 7 bytes need one header and give 8, 8 need two and give
// 10. At 224 the sum is 224 + 32 = 256, which is 0 in eight bits.
INSTANTIATE_TEST_SUITE_P(Counts, PackedLengthTest,
                         testing::Values(PackedLengthCase{0, 0}, PackedLengthCase{1, 2},
                                         PackedLengthCase{6, 7}, PackedLengthCase{7, 8},
                                         PackedLengthCase{8, 10}, PackedLengthCase{13, 15},
                                         PackedLengthCase{14, 16}, PackedLengthCase{15, 18},
                                         PackedLengthCase{218, 250},
                                         // Beyond what a frame carries the 8-bit sum wraps.
                                         PackedLengthCase{223, 255}, PackedLengthCase{224, 0}),
                         testing::PrintToStringParamName());

TEST(PackedLength, AgreesWithWhatPackingWritesForEveryFrameSize) {
  for (unsigned count = 0; count <= 218; ++count) {
    ResetFrame();
    for (unsigned i = 0; i < count; ++i) {
      PackByte(static_cast<std::uint8_t>(i), true);
    }
    ASSERT_EQ(Frame.FrameLength, PackedLength(static_cast<std::uint8_t>(count))) << count;
  }
}

struct PackCase {
  const char* name;
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> packed;
};

void PrintTo(const PackCase& c, std::ostream* os) { *os << c.name; }

class PackTest : public testing::TestWithParam<PackCase> {};

// No call closes a group, so the header of a partly filled one must already be right after each
// byte.
TEST_P(PackTest, WritesHeaderAndMarkedBytes) {
  ResetFrame();
  PackAll(GetParam().data, true);
  EXPECT_EQ(FrameBytes(), GetParam().packed);
  EXPECT_EQ(Frame.FrameLength, GetParam().packed.size());
}

// In the first example 0xF3 is the second byte and 0x80 the third, so their top bits set header
// bits 5 and 4: 0x80 + 0x20 + 0x10 = 0xB0. The bytes themselves are sent with bit 7 set, so 0x12
// becomes 0x92.
INSTANTIATE_TEST_SUITE_P(
    Examples, PackTest,
    testing::Values(
        PackCase{"TopBitsGoToHeaderBitsFiveAndFour", {0x12, 0xF3, 0x80}, {0xB0, 0x92, 0xF3, 0x80}},
        PackCase{"FirstByteTopBitIsHeaderBitSix", {0x80}, {0xC0, 0x80}},
        PackCase{"SeventhByteTopBitIsHeaderBitZero",
                 {0, 0, 0, 0, 0, 0, 0x80},
                 {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}},
        PackCase{"EighthByteStartsASecondHeader",
                 std::vector<std::uint8_t>(8, 0xFF),
                 {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0, 0xFF}}),
    [](const testing::TestParamInfo<PackCase>& info) { return std::string(info.param.name); });

TEST(PackByte, EveryPackedByteHasBitSevenSet) {
  ResetFrame();
  for (unsigned value = 0; value < 218; ++value) {
    PackByte(static_cast<std::uint8_t>(value), false);
  }
  // 218 values pack to 250 bytes, so the 8-bit index reaches the end without wrapping.
  for (std::uint8_t i = 0; i < Frame.FrameLength; ++i) {
    ASSERT_GE(Frame.FrameBuffer[i], 0x80) << int(i);
  }
}

TEST(PackByte, AddsTheValueNotItsMarkedFormToTheCrc) {
  ResetFrame();
  PackByte(0x12, true);
  EXPECT_EQ(Crc16, kCrc16Step(0, 0x12));
  // A byte packed with false must leave the CRC as the previous byte left it.
  PackByte(0x34, false);
  EXPECT_EQ(Crc16, kCrc16Step(0, 0x12));
}

TEST(AppendPreamble, WritesVarnoUnpackedAndOutsideTheCrc) {
  ResetFrame();
  AppendPreamble();
  PackByte(0x01, true);
  // The first group header follows the five preamble bytes, at index 5.
  const std::vector<std::uint8_t> expected{'V', 'A', 'R', 'N', 'O', 0x80, 0x81};
  EXPECT_EQ(FrameBytes(), expected);
  EXPECT_EQ(Crc16, kCrc16Step(0, 0x01));
}

TEST(ResetFrame, ClearsPositionsGroupAndCrc) {
  // Nonzero values first, so that each zero below is the work of ResetFrame.
  Frame.FrameLength = 9;
  Frame.FrameReadPosition = 4;
  Frame.PackGroupIndex = 3;
  Crc16 = 0x1234;
  ResetFrame();
  EXPECT_EQ(Frame.FrameLength, 0);
  EXPECT_EQ(Frame.FrameReadPosition, 0);
  EXPECT_EQ(Frame.PackGroupIndex, 0);
  EXPECT_EQ(Crc16, 0u);
}

TEST(UnpackByte, RoundTripsRandomDataOfEveryLengthUpTo218) {
  // The fixed seed repeats the same data from run to run, so a failing length can be reproduced.
  std::mt19937 random(20261218);
  std::uniform_int_distribution<int> byteValue(0, 255);
  for (unsigned length = 0; length <= 218; ++length) {
    std::vector<std::uint8_t> data(length);
    for (auto& byte : data) {
      byte = static_cast<std::uint8_t>(byteValue(random));
    }
    ResetFrame();
    PackAll(data, true);
    const std::uint32_t sentCrc = Crc16;
    // Rewinds to the first header and clears the CRC, so that unpacking computes its own sum to
    // compare with sentCrc.
    ResetFrame();
    std::vector<std::uint8_t> unpacked;
    for (unsigned i = 0; i < length; ++i) {
      unpacked.push_back(UnpackByte());
    }
    ASSERT_EQ(unpacked, data) << "length " << length;
    ASSERT_EQ(Frame.FrameReadPosition, PackedLength(static_cast<std::uint8_t>(length)));
    ASSERT_EQ(Crc16, sentCrc) << "length " << length;
  }
}

// A frame as the sending side builds it, unpacked as the receiving side reads it.
void BuildFrame(const std::vector<std::uint8_t>& fields) {
  ResetFrame();
  AppendPreamble();
  PackAll(fields, true);
  const std::uint32_t crc = Crc16;
  // The CRC goes low byte first and is not added to itself; the receiving side runs over both
  // bytes, and this order brings its sum to 0.
  PackByte(static_cast<std::uint8_t>(crc & 0xFFU), false);
  PackByte(static_cast<std::uint8_t>(crc >> 8U), false);
}

std::vector<std::uint8_t> ReceiveFrame(std::size_t fieldCount) {
  // ResetFrame clears the length, so it is kept and put back.
  const std::uint8_t length = Frame.FrameLength;
  ResetFrame();
  Frame.FrameLength = length;
  Frame.FrameReadPosition = static_cast<std::uint8_t>(FramePreamble.size());
  std::vector<std::uint8_t> fields;
  // The two extra reads take the CRC bytes through Crc16, which the caller then checks; resize
  // drops them from the result.
  for (std::size_t i = 0; i < fieldCount + 2; ++i) {
    fields.push_back(UnpackByte());
  }
  fields.resize(fieldCount);
  return fields;
}

TEST(FrameCrc, AnUndamagedFrameClosesToZero) {
  const std::vector<std::uint8_t> fields{0x01, 0x02, 0xFE, 0x80, 0x7F, 0x00, 0x55, 0xAA, 0x10};
  BuildFrame(fields);
  EXPECT_EQ(ReceiveFrame(fields.size()), fields);
  EXPECT_EQ(Crc16, 0u);
}

// 216 fields and 2 CRC bytes pack to 250, and the preamble makes 255, the most an 8-bit
// FrameLength can hold.
TEST(FrameCrc, ClosesToZeroForTheLargestFrame) {
  std::vector<std::uint8_t> fields(216);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    fields[i] = static_cast<std::uint8_t>(255 - i);
  }
  BuildFrame(fields);
  EXPECT_EQ(Frame.FrameLength, 255);
  EXPECT_EQ(ReceiveFrame(fields.size()), fields);
  EXPECT_EQ(Crc16, 0u);
}

TEST(FrameCrc, AChangedBitLeavesARemainder) {
  const std::vector<std::uint8_t> fields{0x10, 0x20, 0x30, 0x40};
  // Four fields and the CRC make one group of six, so positions 5 to 11 cover its header and every
  // data byte.
  for (std::uint8_t position = 5; position < 5 + PackedLength(6); ++position) {
    // Built anew each time, so that only one bit is wrong per pass.
    BuildFrame(fields);
    // In the header this is the sixth byte's top bit; bit 0 would belong to a seventh byte that is
    // not there, and its change would go unseen.
    Frame.FrameBuffer[position] ^= 0x02;  // a bit that every byte of a 6-byte group carries
    ReceiveFrame(fields.size());
    EXPECT_NE(Crc16, 0u) << "damaged position " << int(position);
  }
}

}  // namespace
