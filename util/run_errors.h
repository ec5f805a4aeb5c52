// The internal error numbers of a batch run: its set-up from the settings, configuration and
// input files, its output file and its report. Each is published unchanged (all lie below 67).
#pragma once

#include "driver/state/driver_state.h"

namespace util {

inline constexpr driver::ErrorIndex kErrorNoInputFile = 1;
inline constexpr driver::ErrorIndex kErrorInputNamedLikeOwnFile = 2;
inline constexpr driver::ErrorIndex kErrorInputFileOpen = 6;
inline constexpr driver::ErrorIndex kErrorConfigFileOpen = 7;
inline constexpr driver::ErrorIndex kErrorReportFileOpen = 9;
inline constexpr driver::ErrorIndex kErrorHeaderLineMissing = 10;
inline constexpr driver::ErrorIndex kErrorHeaderLineMisplaced = 11;
inline constexpr driver::ErrorIndex kErrorConfigWithoutData = 13;
inline constexpr driver::ErrorIndex kErrorPrinterNotConfigured = 14;
inline constexpr driver::ErrorIndex kErrorConfigLineInvalid = 16;
inline constexpr driver::ErrorIndex kErrorOutputHeaderWrite = 17;
inline constexpr driver::ErrorIndex kErrorReportWrite = 18;
inline constexpr driver::ErrorIndex kErrorPrinterNumberRange = 19;
inline constexpr driver::ErrorIndex kErrorSettingsFile = 54;
// The errors of the identifier file of device identification.
inline constexpr driver::ErrorIndex kErrorIdentifierFileAppend = 59;   // cannot be opened
inline constexpr driver::ErrorIndex kErrorIdentifierFileDamaged = 60;  // or not readable
inline constexpr driver::ErrorIndex kErrorIdentifierFileWrite = 61;
inline constexpr driver::ErrorIndex kErrorIdentifierFileFirst = kErrorIdentifierFileAppend;
inline constexpr driver::ErrorIndex kErrorIdentifierFileLast = kErrorIdentifierFileWrite;
inline constexpr driver::ErrorIndex kErrorConnectionNotOpen = 62;

}  // namespace util
