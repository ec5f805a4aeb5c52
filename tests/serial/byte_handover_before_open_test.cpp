// The unit before any port has been opened in this process: the hand-over events do not exist
// yet, so every transfer fails at once with the texts of the failed waits and signals.
#include <gtest/gtest.h>

#include <chrono>

#include "serial_fixture.h"
#include "winseria.h"

namespace {

using serial_test::Cp1250;
using serial_test::TakeReportedError;

TEST(BeforeAnyOpen, TransfersFailAtOnceWithTheLastTextOfTheirSteps) {
  const auto nothingYet = TakeReportedError();
  EXPECT_FALSE(nothingYet.isError);
  EXPECT_EQ(nothingYet.text, "");

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WriteByte(0x10), 0);
  EXPECT_TRUE(TimeOut());  // nothing moved, although no transfer was ever started
  EXPECT_EQ(TakeReportedError().text, Cp1250("Błąd podczas sygnalizacji zdarzenia."));
  std::uint8_t value = 0x66;
  EXPECT_EQ(ReadByte(&value), 0);
  EXPECT_TRUE(TimeOut());
  EXPECT_EQ(value, 0x66);
  const auto reported = TakeReportedError();
  EXPECT_EQ(reported.text, Cp1250("Błąd podczas anulacji zdarzenia."));
  EXPECT_EQ(reported.code, 6);  // the empty handle
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  std::uint8_t selector = 0;
  GetComSelector(&selector);
  EXPECT_EQ(selector, 1);
  EXPECT_EQ(UnInitializePort(), 0);  // an empty slot
  EXPECT_EQ(GetCOMHandle(1), 0);
}

}  // namespace
