// The end of a batch run, whatever happened during it: the run's files closed, the final
// DriverError turned into a result line with its text from the message file and the file it
// concerns, the report file written (or a fallback report), copies of the run's files appended
// in the copy directory "$$$" when it exists, and the connection closed. Also the date and time
// texts of the report and the copies.
#pragma once

#include <string>
#include <string_view>

#include "driver/state/driver_state.h"

#include "util/validators.h"

namespace util {

inline constexpr std::string_view kResultTextNoError = "program zakonczony bezblednie";
inline constexpr std::string_view kCopyDirectory = "$$$";

// Puts "?" into the text of the report's last data line (Util.ReportTailText).
void ResetReportTailText() noexcept;

// The text of error `code` in the message file: field 2 of its raw line number `code`; empty
// when there is none. The lookup ends at the first line that reads as none (the end, an empty
// or over-long line).
std::string MessageTextOf(driver::ErrorCode code);

// Ends the run; may set DriverError to 18 when the report that the set-up opened could not be
// written (the broken report is deleted).
void FinishRun() noexcept;
// The three header lines and the six data lines of the report on ReportFileHandle, each cut to
// what fits one store with its terminator; false at the first failed write.
bool WriteReportBody() noexcept;

// Today's date as YYYY.MM.DD and the time of day as HH:MM, in one shared store that the next
// call of either overwrites.
const char* DateText() noexcept;
const char* TimeText() noexcept;
// The same texts of a given date and time.
const char* DateTextOf(unsigned year, unsigned month, unsigned day) noexcept;
const char* TimeTextOf(unsigned hour, unsigned minute) noexcept;

}  // namespace util
