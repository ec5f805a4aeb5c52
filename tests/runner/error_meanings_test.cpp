// Every code of the driver's error table has its English line, and a code outside the table
// says so instead of borrowing another's meaning.
#include "runner/error_meanings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>

namespace {

// The codes of the driver's error table: those the driver raises, then the printer's errors
// published as 100 plus the printer's number.
constexpr auto kTableCodes = std::to_array<std::uint8_t>(
    {1,   2,   6,   7,   9,   10,  11,  13,  14,  16,  17,  18,  19,  20,  21,  23,  24,  26,  30,
     32,  33,  34,  35,  36,  37,  38,  39,  40,  41,  42,  43,  45,  46,  47,  48,  52,  53,  54,
     56,  57,  59,  60,  61,  62,  63,  64,  65,  66,  101, 102, 103, 104, 105, 107, 108, 109, 110,
     111, 112, 113, 114, 115, 116, 117, 118, 200, 201, 202, 203, 204, 205, 206, 207, 208, 209, 211,
     212, 215, 217, 220, 221, 222, 223, 224, 225, 226, 227, 228, 229, 230, 231, 232});

class TableCode : public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(TableCode, HasItsOwnMeaning) {
  const std::uint8_t code = GetParam();
  const auto rows = runner::ErrorMeanings();
  EXPECT_EQ(std::ranges::count(rows, code, &runner::ErrorMeaning::code), 1) << int{code};
  EXPECT_FALSE(runner::MeaningOf(code).empty());
  EXPECT_NE(runner::MeaningOf(code), runner::MeaningOf(0)) << int{code};
}

INSTANTIATE_TEST_SUITE_P(DriverErrorTable, TableCode, ::testing::ValuesIn(kTableCodes),
                         [](const auto& info) { return "Code" + std::to_string(info.param); });

TEST(ErrorMeanings, HoldOnlyTheTablesCodesInOrder) {
  const std::set<std::uint8_t> table(kTableCodes.begin(), kTableCodes.end());
  std::uint8_t previous = 0;
  for (const runner::ErrorMeaning& row : runner::ErrorMeanings()) {
    EXPECT_TRUE(table.contains(row.code)) << int{row.code};
    EXPECT_GT(row.code, previous);
    previous = row.code;
  }
  for (const std::uint8_t unused : {3, 106, 210, 233})
    EXPECT_EQ(runner::MeaningOf(unused), "a code the driver does not define") << int{unused};
}

}  // namespace
