// The text console: clearing the window, the cursor's column and row (1-based, relative to the
// window), writing, numeric input with echo and one held-back character, one key without echo
// and a key test that reads nothing.
//
// On a terminal the console speaks ANSI sequences and asks the terminal for the cursor with its
// position report (ESC [ 6 n); where no report comes it keeps track of what it wrote. While a
// console over a terminal exists, the terminal's input is in non-canonical mode without echo
// (signals stay on); its mode is restored when the console ends, at exit and on the signals
// that end the process. When input or output is not a terminal (pipes, files) the console
// degrades to plain output: nothing is echoed, clearing writes nothing and a move to a column
// rewrites the current line after a carriage return. A terminal's input whose output goes
// elsewhere is left in the terminal's own line mode and read as plain input.
//
// Every byte that the terminal sends besides its position reports is kept, in order, for the
// readers: a position report never swallows a typed key. A sequence of the report's form counts
// as a report only while a request is unanswered (otherwise it is a key, such as a modified F3),
// and a report that comes after its wait has ended is still taken as that request's answer,
// never as the answer to a later request.
//
// End of input (a closed pipe, a hung-up terminal, Ctrl-D on an empty input line) is reported
// distinctly by every reader.
//
// Thread safety: a Console is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace platform {

// What a numeric read found.
enum class ConsoleNumber : std::uint8_t {
  Read,        // a number was read; the character that ended it is held back
  NotANumber,  // no number: the character at which the conversion stopped is held back
  EndOfInput   // input ended before any character of a number
};

// What ReadKey returns at end of input.
inline constexpr int kConsoleEndOfInput = -1;

// How long the console waits for the terminal's position report: the first time (a terminal
// that has not answered by then is taken to have no report until one of its reports comes
// late) and every later time.
struct ConsoleReportWaits {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds later{2000};
};

class Console {
 public:
  // What the platform's implementation keeps of a console; a console is made by
  // StandardConsole or by the implementation's own factory, never from this header.
  struct Impl;
  explicit Console(std::unique_ptr<Impl> impl);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Clears the window and puts the cursor at its top left.
  void Clear();
  // Writes the text; it is on the screen when the call returns.
  void Write(std::string_view text);
  // The cursor's column and row, 1-based.
  int Column();
  int Row();
  void MoveTo(int column, int row);

  // Reads one integer the way the "%i" conversion does: leading white space (Enter included)
  // is skipped, then an optional sign and decimal digits, octal digits after a leading 0 or
  // hexadecimal digits after 0x or 0X. A terminal's input is read by lines with echo and
  // backspace editing. The value is the number modulo 2^32, so its low bits are those typed.
  ConsoleNumber ReadInteger(std::int32_t& value);
  // One key without echo, the held-back character first; kConsoleEndOfInput at end of input.
  int ReadKey();
  // True when a key waits (or input has ended); reads nothing.
  bool KeyWaiting();
  // Waits until a key waits (true) or input has ended (false); reads nothing.
  bool WaitForKey();

 private:
  std::unique_ptr<Impl> impl_;
};

// The process's console on standard input and output, made at first use.
Console& StandardConsole();

// True when standard error is the terminal that standard output (the dialogue) is shown on:
// an operator then reads both in one place.
bool StandardErrorIsDialogueTerminal();
// Writes the text to standard error as it is, unbuffered.
void WriteStandardError(std::string_view text);

}  // namespace platform
