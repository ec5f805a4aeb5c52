// The table of error_meanings.h.
#include "runner/error_meanings.h"

#include <algorithm>
#include <array>

namespace runner {
namespace {

// Turns a driver code into one English line by searching a fixed table that is built at compile
// time and never changes. MeaningOf looks up a single code and falls back to the text below when
// no row matches, while ErrorMeanings hands out the same rows to a caller that wants them all. The
// two share nothing but constants, so they can be called in any order and from several threads at
// once. The codes have gaps, and 0, the code of a job that succeeded, has no row either.
constexpr std::string_view kUndefinedCode = "a code the driver does not define";

// One row per code: those the driver raises itself, then the printer's own errors, which the
// driver publishes as 100 plus the printer's number.
constexpr std::array kMeanings = std::to_array<ErrorMeaning>({
    {1, "no input file is named"},
    {2, "the input file has the name of one of the driver's own files"},
    {6, "the input file cannot be opened"},
    {7, "the configuration file cannot be opened"},
    {9, "the report file cannot be opened"},
    {10, "a header line of the input file is missing (it needs three)"},
    {11, "a header line of the input file is out of place, or its printer number is not 0 to 255"},
    {13, "the configuration file has no data line"},
    {14, "the configuration file has no line for the printer number"},
    {16,
     "the printer's configuration line is invalid, or the line speed or parity cannot be announced "
     "to the network peer"},
    {17, "the output file's header could not be written"},
    {18, "the report file could not be written"},
    {19, "the printer number is not between 1 and 99"},
    {20,
     "transmit failure: a byte could not be written to the line, or the peer reported a transmit "
     "time-out"},
    {21, "receive time-out: no byte came in time, or the peer reported a receive time-out"},
    {23, "the printer gave an unexpected answer"},
    {24, "the printer refused the command (NAK)"},
    {26, "the printer answered 200 instead of acknowledging the command"},
    {30, "the multiplexer's carrier-detect line is not active"},
    {32, "a byte of a frame could not be written"},
    {33, "a byte of a frame could not be read"},
    {34, "a received frame has a wrong checksum"},
    {35, "the peer asks for the frame again"},
    {36,
     "the peer reported an error in a frame's header, or an exchange of an unknown kind was asked "
     "for"},
    {37, "the peer reported an error in a frame's header (status 3)"},
    {38, "the peer reported an error in a frame's header (status 4)"},
    {39, "the peer asks for the access code"},
    {40, "the peer reported its write time-out"},
    {41, "the peer reported its read time-out"},
    {42, "the peer reported an error in a frame's header (status 7)"},
    {43, "the peer reported another error in a frame's header, or its reply was too long"},
    {45, "the received frame holds no further answer byte"},
    {46, "the answer's check byte is wrong, or the printer answered 19"},
    {47, "the printer's status shows a condition that stops printing"},
    {48, "the printer's status shows another condition that stops printing"},
    {52, "selecting the multiplexer's channel failed"},
    {53, "the answer continues in a further frame"},
    {54,
     "the driver's settings file cannot be opened or is invalid, or the supervising process sent "
     "an unknown command"},
    {56, "the supervising process broke the transaction off"},
    {57, "the printer does not answer on the handshake lines, or reports itself not ready"},
    {59, "device identification failed: the file of known devices cannot be opened"},
    {60, "device identification failed: the file of known devices is damaged or cannot be read"},
    {61, "device identification failed: the file of known devices cannot be written"},
    {62, "the connection to the printer did not open"},
    {63, "a send over the network failed"},
    {64, "no answer came over the network in time"},
    {65, "the network connection failed"},
    {66, "a record-structured answer lacks its end marker 0xFF"},
    {101, "the printer reported its error 1"},
    {102, "the printer reported its error 2"},
    {103, "the printer reported its error 3"},
    {104, "the printer reported its error 4"},
    {105, "the printer reported its error 5"},
    {107, "the printer reported its error 7"},
    {108, "the printer reported its error 8"},
    {109, "the printer reported its error 9"},
    {110, "the printer reported its error 10"},
    {111, "the printer reported its error 11"},
    {112, "the printer reported its error 12"},
    {113, "the printer reported its error 13"},
    {114, "the printer reported its error 14"},
    {115, "the printer reported its error 15"},
    {116, "the printer reported its error 16"},
    {117, "the printer reported its error 17"},
    {118, "the printer reported its error 18"},
    {200, "the printer reported its error 100"},
    {201, "the printer reported its error 101"},
    {202, "the printer reported its error 102"},
    {203, "the printer reported its error 103"},
    {204, "the printer reported its error 104"},
    {205, "the printer reported its error 105"},
    {206, "the printer reported its error 106"},
    {207, "the printer reported its error 107"},
    {208, "the printer reported its error 108"},
    {209, "the printer reported its error 109"},
    {211, "the printer reported its error 111"},
    {212, "the printer reported its error 112"},
    {215, "the printer reported its error 115"},
    {217, "the printer reported its error 117"},
    {220, "the printer reported its error 120"},
    {221, "the printer reported its error 121"},
    {222, "the printer reported its error 122"},
    {223, "the printer reported its error 123"},
    {224, "the printer reported its error 124"},
    {225, "the printer reported its error 125"},
    {226, "the printer reported its error 126"},
    {227, "the printer reported its error 127"},
    {228, "the printer reported its error 128"},
    {229, "the printer reported its error 129"},
    {230, "the printer reported its error 130"},
    {231, "the printer reported its error 131"},
    {232, "the printer reported its error 132"},
});

}  // namespace

// The span is a view of the constant array, not a copy. The array lives as long as the program, so
// a caller may keep the span, and its elements are const, so no row can be altered through it. The
// length comes from to_array, which counts the rows, so a new row needs no count changed. The rows
// must be kept in ascending order by hand, because the header promises that order and nothing here
// checks it.
std::span<const ErrorMeaning> ErrorMeanings() { return kMeanings; }

// Takes all 256 values of the byte, so there is no invalid argument. For example, the printer's
// error 8 is published as 108 and finds its row, while 106 falls into a gap and gets the fallback
// text. As the code is one byte, 100 plus the printer's number fits only up to number 155; the
// last row, 232, stands for number 132. The result refers to a string literal, so it stays valid
// for the whole run and need not be copied.
std::string_view MeaningOf(std::uint8_t code) {
  // The projection compares only the code member of each row, and the first equal row wins, so a
  // second row with the same code would never be reached. The search goes row by row and does not
  // depend on the order of the table.
  const auto row = std::ranges::find(kMeanings, code, &ErrorMeaning::code);
  // The end position is not a row, so it must be ruled out before the arrow reads a meaning.
  return row == kMeanings.end() ? kUndefinedCode : row->meaning;
}

}  // namespace runner
