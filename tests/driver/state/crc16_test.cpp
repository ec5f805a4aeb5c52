// The shared CRC-16/ARC accumulator: its table, the check value and the update.
#include "driver/state/crc16.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using driver::Crc16;
using driver::Crc16Table;
using driver::Crc16Update;

// Continues from whatever Crc16 holds, because the accumulator is shared; each caller sets it to 0
// first.
void UpdateWith(std::string_view bytes) {
  for (const char c : bytes) {
    Crc16Update(static_cast<std::uint8_t>(c));
  }
}

TEST(Crc16, TableHoldsTheStandardEntries) {
  EXPECT_EQ(Crc16Table[0], 0x0000);
  EXPECT_EQ(Crc16Table[1], 0xC0C1);
  EXPECT_EQ(Crc16Table[2], 0xC181);
  // Index 128 has only its top bit set, so seven right shifts pass before that bit falls out and
  // leaves the bare reflected polynomial.
  EXPECT_EQ(Crc16Table[128], 0xA001);
  EXPECT_EQ(Crc16Table[255], 0x4040);
}

TEST(Crc16, CheckValueOverTheNineDigits) {
  Crc16 = 0;
  UpdateWith("123456789");
  EXPECT_EQ(Crc16, 0xBB3Du);
}

// Keeps its own running value, so it can be evaluated at compile time and leaves Crc16 untouched.
constexpr std::uint32_t CrcOf(std::string_view bytes) {
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    crc = driver::kCrc16Step(crc, static_cast<std::uint8_t>(bytes[i]));
  }
  return crc;
}

static_assert(CrcOf("123456789") == 0xBB3D);

TEST(Crc16, CompileTimeStepAgreesWithTheAccumulator) {
  constexpr std::string_view text = "KESTA";
  constexpr std::uint32_t expected = CrcOf(text);
  Crc16 = 0;
  UpdateWith(text);
  EXPECT_EQ(Crc16, expected);
}

TEST(Crc16, AppendingTheCrcLowByteFirstClosesToZero) {
  Crc16 = 0;
  UpdateWith("firmware block");
  const std::uint32_t crc = Crc16;
  // This byte equals the accumulator's low half, so the table index is 0 and only the high byte
  // remains, which the next update cancels likewise.
  Crc16Update(static_cast<std::uint8_t>(crc & 0xFFU));
  Crc16Update(static_cast<std::uint8_t>(crc >> 8U));
  EXPECT_EQ(Crc16, 0u);
}

TEST(Crc16, UpperBitsStayClear) {
  Crc16 = 0;
  for (int i = 0; i < 1000; ++i) {
    // 37 is odd, so the products cut to a byte take all 256 values in every 256 steps.
    Crc16Update(static_cast<std::uint8_t>(i * 37));
    ASSERT_EQ(Crc16 & 0xFFFF0000U, 0u);
  }
}

}  // namespace
