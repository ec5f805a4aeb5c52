// What each code of the driver's error table means, in English, for the user of kesta-driver
// who reads standard error: one row per code the driver raises or publishes for the printer.
// The report keeps its texts from the job's message file; these are the program's own.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace runner {

struct ErrorMeaning {
  std::uint8_t code;
  std::string_view meaning;
};

// The table, in the order of the codes.
std::span<const ErrorMeaning> ErrorMeanings();

// The meaning of `code`; a code outside the table gets a line that says so.
std::string_view MeaningOf(std::uint8_t code);

}  // namespace runner
