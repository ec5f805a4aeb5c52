// The message file's Windows-1250 texts shown as UTF-8 on standard error: ASCII and the Polish
// letters as they are, any other byte as "?".
#include "runner/failure_report.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct DisplayCase {
  const char* name;
  std::string windows1250;
  std::string utf8;
};

class Display : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(Display, ShowsTheTextInUtf8) {
  EXPECT_EQ(runner::DisplayText(GetParam().windows1250), GetParam().utf8);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Display,
    ::testing::Values(DisplayCase{"Ascii", "program zakonczony\t;", "program zakonczony\t;"},
                      DisplayCase{"PolishLetters",
                                  "\xA5\xB9\xC6\xE6\xCA\xEA\xA3\xB3\xD1\xF1\xD3\xF3\x8C\x9C\x8F\x9F"
                                  "\xAF\xBF",
                                  "ĄąĆćĘęŁłŃńÓóŚśŹźŻż"},
                      DisplayCase{"OtherBytes", "B\xB3\xB9\x64 \x80\xFF", "Błąd ??"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
