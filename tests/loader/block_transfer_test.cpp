// The loader's own figures: block addresses, the progress figure after each block, the verdict
// texts, and the firmware image as built in.
// Covers dialogue.cpp's figures and texts and firmware_image.h besides block_transfer.cpp.
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>

#include "loader/block_transfer.h"
#include "loader/dialogue.h"
#include "loader/firmware_image.h"
#include "loader/verdicts.h"

namespace {

// `block` counts from 0, and `figure` is the percentage shown once that block is done, so block 0
// already stands above zero.
struct ProgressCase {
  std::uint32_t block;
  std::uint32_t figure;
};

// gtest takes the test's name from this text, so it may hold only letters, digits and underscores
// and must differ between rows.
void PrintTo(const ProgressCase& c, std::ostream* os) {
  *os << "Block" << c.block << "_Figure" << c.figure;
}

class Progress : public testing::TestWithParam<ProgressCase> {};

TEST_P(Progress, IsTheIntegerPartOfTheShareDone) {
  EXPECT_EQ(loader::ProgressFigure(GetParam().block), GetParam().figure);
}

// The rows fit (block + 1) * 100 / 64 cut to an integer: block 2 gives 300 / 64 = 4.69, so 4.
INSTANTIATE_TEST_SUITE_P(Figures, Progress,
                         testing::Values(ProgressCase{0, 1}, ProgressCase{1, 3}, ProgressCase{2, 4},
                                         ProgressCase{3, 6}, ProgressCase{31, 50},
                                         ProgressCase{62, 98}, ProgressCase{63, 100}),
                         testing::PrintToStringParamName());

// One block is worth about 1.56 points, more than 1, so cutting to an integer cannot make two
// neighbours equal.
TEST(Progress, OnlyGrows) {
  for (std::uint32_t i = 1; i < loader::kBlockCount; ++i) {
    EXPECT_GT(loader::ProgressFigure(i), loader::ProgressFigure(i - 1)) << "block " << i;
  }
}

// Addresses count blocks, not bytes: block 63 lies at 0x0100 + 63 = 0x013F.
TEST(BlockAddress, StartsAt256) {
  EXPECT_EQ(loader::BlockAddress(0), 0x0100);
  EXPECT_EQ(loader::BlockAddress(63), 0x013F);
}

struct VerdictCase {
  std::uint8_t code;
  const char* text;
};

// Without the cast the 8-bit code would be streamed as a character, not as digits.
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << "Code" << int(c.code); }

class Verdict : public testing::TestWithParam<VerdictCase> {};

TEST_P(Verdict, HasItsText) { EXPECT_EQ(loader::VerdictText(GetParam().code), GetParam().text); }

// Code 22 falls between named codes and still gets the fallback text, as do 0, 102 and 255.
INSTANTIATE_TEST_SUITE_P(
    Codes, Verdict,
    testing::Values(VerdictCase{1, "blad sumy CRC"}, VerdictCase{2, "blad weryfikacji danych"},
                    VerdictCase{20, "timeout nadawania"}, VerdictCase{21, "timeout odbierania"},
                    VerdictCase{23, "niepoprawna odpowiedz z drukarki"},
                    VerdictCase{24, "drukarka odpowiedziala NAK na sekwencje sterujaca"},
                    VerdictCase{0, "inny blad"}, VerdictCase{22, "inny blad"},
                    VerdictCase{102, "inny blad"}, VerdictCase{255, "inny blad"}),
    testing::PrintToStringParamName());

// The product check means the image divides into whole blocks, with no short last one.
TEST(FirmwareImage, IsBuiltInWithItsTexts) {
  EXPECT_EQ(loader::FirmwareImage.size(), 16384U);
  EXPECT_EQ(loader::kBlockCount * loader::kBlockSize, loader::kFirmwareImageSize);
  EXPECT_FALSE(std::string(loader::FirmwareVersion).empty());
  EXPECT_FALSE(std::string(loader::FirmwareDate).empty());
}

}  // namespace
