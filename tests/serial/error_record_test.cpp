// The unit's texts as Windows-1250 bytes, the last-error record and IsError, and the line-error
// texts that an EV_ERR event reports.
#include "serial/error_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "platform/comm/comm_device.h"
#include "serial/tcomm.h"
#include "serial/unit_texts.h"
#include "serial_fixture.h"
#include "winseria.h"

namespace {

using serial_test::Cp1250;
using serial_test::TakeReportedError;
using winseria::Cp1250Text;

// The text is held by pointer, so the tests read the unit's own constants, and utf8 is the same
// wording in this source's encoding. It has to go through Cp1250 before the two can be compared.
struct TextCase {
  const Cp1250Text* text;
  const char* utf8;
};

// Both UnitTexts tests walk this table, so a text that is not listed is checked neither for its
// bytes nor for its length. Spaces and missing full stops count as well: one entry begins with a
// space, and "Error CreateEvent. " ends with one.
const TextCase kTexts[] = {
    {&winseria::kTextDeviceNotFound, "System nie potrafi znależć danego urządzenia."},
    {&winseria::kTextAccessDenied, "Zabroniony dostęp do urządzenia."},
    {&winseria::kTextInvalidHandle, "Niepoprawny uchwyt do urządzenia, proces przerwany."},
    {&winseria::kTextBadDevice, "Błędnie określone urządzenie."},
    {&winseria::kTextControlBlock, "Błąd podczas aktualizacji bloku kontroli danych."},
    {&winseria::kTextQueues, "Błędna inicjalizacja buforów Zapisu/Odczytu."},
    {&winseria::kTextStopEventNotCreated, "Error CreateEvent. "},
    {&winseria::kTextTimeoutsNotWritten, "Błąd podczas aktualizacji czasów."},
    {&winseria::kTextTimeoutsNotRead, " Błąd odczytu aktualnych czasów."},
    {&winseria::kTextEventNotSignalled, "Błąd podczas sygnalizacji zdarzenia."},
    {&winseria::kTextAlreadyInitialised, "Ten port jest już zainicjowany"},
    {&winseria::kTextBreak, "Urządzenie wykryło stan BREAK (CE_BREAK)."},
    {&winseria::kTextFrame, "Urządzenie wykryło błąd ramki (CE_FRAME)."},
    {&winseria::kTextOverrun, "Zgubiono znaki (CE_OVERRUN)."},
    {&winseria::kTextRxOver, "Zapełniony bufor wejściowy (CE_RXOVER)."},
    {&winseria::kTextRxParity, "Urządzenie wykryło błąd parzystości (CE_RXPARITY)."},
    {&winseria::kTextTxFull, "Zapełniony bufor wyjściowy (CE_TXFULL)."},
    {&winseria::kTextWorkerEventNotCreated, "Błąd CreateEvent. "},
    {&winseria::kTextReadEventNotCreated, "Błąd CreateEvent."},
    {&winseria::kTextHandleNotClosed, "Błąd zamknięcia uchwytu."},
    {&winseria::kTextWriteRefused, "Niepoprawny zapis do portu."},
    {&winseria::kTextWriteFailed, "Niepoprawny zapis."},
    {&winseria::kTextWriteTimeout, "Timeout zapisu."},
    {&winseria::kTextWriteStopped, "Zapis przerwany."},
    {&winseria::kTextReadFailed, "Niepoprawny odczyt."},
    {&winseria::kTextReadAborted, "Odczyt przerwany"},
    {&winseria::kTextReadStopped, "Odczyt przerwany."},
    {&winseria::kTextReadTimeout, "Timeout odczytu."},
    {&winseria::kTextEventNotReset, "Błąd podczas anulacji zdarzenia."},
    {&winseria::kTextWaitFailed, "Błąd funkcji WaitForMultipleObjects."},
    {&winseria::kTextReadStoppedByCaller, "Przerwany zapis "},
    {&winseria::kTextPortNotOpen, "Port nie jest otwarty, niemożliwa operacja."},
};

// The comparison is byte for byte. A constant saved as UTF-8 would fail here, because ą and ę take
// two bytes each there and one in Windows-1250.
TEST(UnitTexts, AreHandedOutAsWindows1250Bytes) {
  for (const TextCase& entry : kTexts) {
    EXPECT_EQ(std::string(entry.text->View()), Cp1250(entry.utf8)) << entry.utf8;
  }
  // One spelled out byte by byte: ę is 0xEA and ą is 0xB9 in Windows-1250.
  EXPECT_EQ(std::string(winseria::kTextAccessDenied.View()),
            "Zabroniony dost\xEAp do urz\xB9"
            "dzenia.");
}

// The longest text is the one for the invalid handle with 51 bytes; the terminating zero makes 52,
// the size callers reserve. A longer text needs a larger WINSERIA_ERROR_TEXT_SIZE, and callers
// that were built with the old size would then have too small a buffer.
TEST(UnitTexts, TheLongestFillsTheCallersBufferExactly) {
  std::size_t longest = 0;
  for (const TextCase& entry : kTexts) longest = std::max(longest, entry.text->size);
  EXPECT_EQ(longest, 51u);
  EXPECT_EQ(longest + 1, static_cast<std::size_t>(WINSERIA_ERROR_TEXT_SIZE));
}

// There is one record, not a queue: the report with code 995 is gone once the one with code 5
// arrives. Reading also resets it, so the second call finds an empty text and code 0.
TEST(IsErrorRecord, HandsOutTheLastReportAndClearsIt) {
  winseria::ReportError(winseria::kTextWriteStopped, 995);
  winseria::ReportError(winseria::kTextAccessDenied, 5);  // only the latest survives
  const auto first = TakeReportedError();
  EXPECT_TRUE(first.isError);
  EXPECT_EQ(first.text, Cp1250("Zabroniony dostęp do urządzenia."));
  EXPECT_EQ(first.code, 5);
  const auto second = TakeReportedError();
  EXPECT_FALSE(second.isError);
  EXPECT_EQ(second.text, "");
  EXPECT_EQ(second.code, 0);
}

// The flag follows the code and not the text. Callers that test only the flag therefore miss a
// read time-out, which is reported with code 0.
TEST(IsErrorRecord, ATextWithCodeZeroIsHandedOutButIsNoError) {
  winseria::ReportError(winseria::kTextReadTimeout, 0);
  const auto reported = TakeReportedError();
  EXPECT_FALSE(reported.isError);
  EXPECT_EQ(reported.text, "Timeout odczytu.");
  EXPECT_EQ(reported.code, 0);
}

// The buffer can be missing in two ways, as a null char* behind a valid pointer or as a null
// char**. Both return 0 and set the code to -1, which tells them from an empty record with code 0.
// Neither may clear the record, so 87 and its text are still there for the next proper call.
TEST(IsErrorRecord, WithoutABufferGivesMinusOneAndKeepsTheRecord) {
  winseria::ReportError(winseria::kTextQueues, 87);
  std::int32_t code = 0;
  char* noBuffer = nullptr;
  EXPECT_EQ(IsError(&noBuffer, &code), 0);
  EXPECT_EQ(code, -1);
  EXPECT_EQ(IsError(nullptr, &code), 0);
  EXPECT_EQ(code, -1);
  const auto kept = TakeReportedError();
  EXPECT_TRUE(kept.isError);
  EXPECT_EQ(kept.code, 87);
  EXPECT_EQ(kept.text, Cp1250("Błędna inicjalizacja buforów Zapisu/Odczytu."));
}

// Here errors is the mask put into CommErrors, while code is the single flag expected in the
// record afterwards. The two differ when several flags are set.
struct LineErrorCase {
  const char* name;
  std::uint32_t errors;
  const char* utf8;
  std::int32_t code;
};
// googletest finds this overload by its argument type; without it a failure would show the raw
// bytes of the struct, pointers included.
void PrintTo(const LineErrorCase& c, std::ostream* os) { *os << "errors " << c.errors; }

class LineErrorTexts : public testing::TestWithParam<LineErrorCase> {};

// The port is never opened: CommErrors is filled by hand and the handler called directly, so
// neither a device nor a watcher thread takes part. The record holds one report, so of several
// flags only the last one reported can be seen.
TEST_P(LineErrorTexts, AnErrEventLeavesTheTextOfTheLastFlagInTableOrder) {
  winseria::ClearError();
  winseria::TComm port;
  port.CommErrors = GetParam().errors;
  port.HandleCommEvent(platform::EV_ERR);
  const auto reported = TakeReportedError();
  EXPECT_EQ(reported.text, Cp1250(GetParam().utf8));
  EXPECT_EQ(reported.code, GetParam().code);
}

// The surviving flag is neither the highest nor the lowest bit. Frame with parity (8 + 4) leaves 4
// and RxOver with break (1 + 16) leaves 1, yet all six together leave 256. Reordering the table of
// flags changes these results.
INSTANTIATE_TEST_SUITE_P(
    Flags, LineErrorTexts,
    testing::Values(
        LineErrorCase{"Break", platform::CE_BREAK, "Urządzenie wykryło stan BREAK (CE_BREAK).", 16},
        LineErrorCase{"Frame", platform::CE_FRAME, "Urządzenie wykryło błąd ramki (CE_FRAME).", 8},
        LineErrorCase{"Overrun", platform::CE_OVERRUN, "Zgubiono znaki (CE_OVERRUN).", 2},
        LineErrorCase{"RxOver", platform::CE_RXOVER, "Zapełniony bufor wejściowy (CE_RXOVER).", 1},
        LineErrorCase{"RxParity", platform::CE_RXPARITY,
                      "Urządzenie wykryło błąd parzystości (CE_RXPARITY).", 4},
        LineErrorCase{"TxFull", platform::CE_TXFULL, "Zapełniony bufor wyjściowy (CE_TXFULL).",
                      256},
        LineErrorCase{"AllSixLeaveTxFull",
                      platform::CE_BREAK | platform::CE_FRAME | platform::CE_OVERRUN |
                          platform::CE_RXOVER | platform::CE_RXPARITY | platform::CE_TXFULL,
                      "Zapełniony bufor wyjściowy (CE_TXFULL).", 256},
        LineErrorCase{"FrameAndParityLeaveParity", platform::CE_FRAME | platform::CE_RXPARITY,
                      "Urządzenie wykryło błąd parzystości (CE_RXPARITY).", 4},
        LineErrorCase{"RxOverAndBreakLeaveRxOver", platform::CE_RXOVER | platform::CE_BREAK,
                      "Zapełniony bufor wejściowy (CE_RXOVER).", 1}),
    [](const testing::TestParamInfo<LineErrorCase>& info) { return std::string(info.param.name); });

// Two line errors are pending throughout, so a handler that looked at CommErrors for another event
// would overwrite the text.
TEST(LineErrorTexts, OtherEventsLeaveTheRecordUnchanged) {
  winseria::TComm port;
  port.CommErrors = platform::CE_RXPARITY | platform::CE_FRAME;
  for (const std::uint32_t flag : winseria::CommEventTable) {
    if (flag == platform::EV_ERR) continue;
    // TakeReportedError clears the record, so it has to be filled again for each flag.
    winseria::ReportError(winseria::kTextWriteTimeout, 0);
    port.HandleCommEvent(flag);
    EXPECT_EQ(TakeReportedError().text, "Timeout zapisu.") << "event flag " << flag;
  }
}

// This relies on a new TComm starting without line errors. EV_ERR alone must then leave the
// earlier report in place and not replace it with an empty one.
TEST(LineErrorTexts, NoLineErrorReportsNothing) {
  winseria::TComm port;
  winseria::ReportError(winseria::kTextWriteTimeout, 0);
  port.HandleCommEvent(platform::EV_ERR);
  EXPECT_EQ(TakeReportedError().text, "Timeout zapisu.");
}

}  // namespace
