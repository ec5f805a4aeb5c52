// The set-up of a batch run: from the driver's parameter texts it finds the settings file and
// the paths of the driver's own files, reads the settings, checks and opens the input,
// configuration and report files (the configuration's working copy KONFIG.$$$ first), tells
// the supervising process the driver is there, reads the input file's header for the printer
// number, turns that printer's configuration line into the line settings and opens the
// connection. Every failure leaves its code in DriverError and stops the set-up; FinishRun
// (util/run_report.h) ends the run whatever happened.
//
// A run: ResetDriverState, the caller filling parameter texts 0 and 1, ReadDriverSettings,
// StartDriverRun, the job, FinishRun. All state is process-wide, for one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/validators.h"

namespace util {

inline constexpr std::string_view kDriverVersionText = "WIN 8.57 ev1";
inline constexpr std::string_view kWorkingCopyName = "KONFIG.$$$";
inline constexpr std::string_view kDefaultConfigName = "KONFIG.TXT";
inline constexpr std::string_view kDefaultReportName = "RAPORT.TXT";
inline constexpr std::string_view kDefaultMessageName = "KOMENT.TXT";
inline constexpr std::string_view kDefaultModelConfigName = "MODKONF.TXT";
inline constexpr std::string_view kDefaultIdentifierName = "ECRTBUF.TXT";

// The names an input file must not have: the five paths and the working copy, in this order.
// They, the printer number and the configuration entry used are members of the library's
// record (util/util_state.h).
inline constexpr std::size_t kOwnFileCount = 6;

// Everything a run changes back to its starting values (the line settings are kept).
void ResetDriverState() noexcept;
// Splits parameter text 1 into the input and settings paths and reads the settings file (54
// when it cannot be opened, a line is missing or a value is invalid); without one, the own
// files are looked for beside KONFIG.TXT.
void ReadDriverSettings() noexcept;
// CheckFileNames, OpenDriverFiles, AnnounceDriver, ReadInputHeader, up to the first failure.
void StartDriverRun() noexcept;

void CheckFileNames() noexcept;
void OpenDriverFiles() noexcept;
void ReadInputHeader() noexcept;
// Reads the configuration file's data lines up to the printer's line and takes its settings.
void ReadConfigLine() noexcept;

// The parsers of a configuration line; each stores what it has tested, up to its first failure.
bool ParsePortField(const char* field) noexcept;
bool ParseIdentifierField(const char* line) noexcept;
bool ParseFramedField(const char* line) noexcept;
bool ParseNetworkField(const char* line) noexcept;
// A settings file's control field: the message number, optionally ":" and the driver's
// identifier.
bool ParseControlField(const char* field) noexcept;

}  // namespace util
