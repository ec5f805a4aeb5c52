// The loader's verdicts, one table for both of their readers: the dialogue's own text after
// "Blad nr N: " (the system's, unchanged) and, for a script that logs standard error, one
// English line with the number, what it means and what to check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace loader {

// The dialogue's text for an error code ("inny blad" for a code without its own text).
std::string_view VerdictText(std::uint8_t errorCode) noexcept;

// The English line for the error `errorCode`, without the program's name and without a line
// end.
std::string VerdictLine(std::uint8_t errorCode);

// Writes VerdictLine of a failed update on standard error, unless standard error is the
// dialogue's own terminal (the operator reads the dialogue there, and a line of another
// language would only confuse). A success is not reported there: a script's log of standard
// error holds only what went wrong, and the exit status tells the rest.
void ReportVerdict(std::uint8_t errorCode);

}  // namespace loader
