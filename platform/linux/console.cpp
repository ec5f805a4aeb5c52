// The text console over a terminal (ANSI sequences, the terminal's cursor report, non-canonical
// input without echo) or over pipes and files (plain output, no echo).
//
// Input passes three stages: the bytes read from the input are split into the terminal's
// position reports and typed bytes (`typed`); the line reader takes typed bytes, echoes and
// edits them into lines (`stream`); the numeric and key readers take characters from
// `stream`, where the held-back character sits at the front. A key read with nothing in
// `stream` takes a typed byte directly, without echo.
#include "platform/console.h"
#include "platform/linux/console_on_descriptors.h"

#include "platform/ascii.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace platform {
namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kBackspace = 0x08;
constexpr unsigned char kDelete = 0x7F;
constexpr unsigned char kEndOfTransmission = 0x04;  // Ctrl-D
constexpr int kTabWidth = 8;
constexpr std::size_t kReadChunk = 256;

// How long an escape byte waits for the rest of its sequence before it counts as a key.
constexpr int kEscapeSequenceWaitMs = 50;

constexpr std::string_view kClearSequence = "\x1b[H\x1b[2J";
constexpr std::string_view kReportRequest = "\x1b[6n";
constexpr std::string_view kControlSequenceIntroducer = "\x1b[";

// The sequence that puts the terminal's cursor at a 1-based column and row. It is appended piece
// by piece into one string: g++ 12 at -O2 and above reports a false -Wrestrict overlap inside
// std::string when a literal is added in front of a temporary string.
std::string CursorPositionSequence(int column, int row) {
  std::string sequence(kControlSequenceIntroducer);
  sequence += std::to_string(row);
  sequence += ';';
  sequence += std::to_string(column);
  sequence += 'H';
  return sequence;
}

// ---- The standard input's terminal mode, restored when a signal ends or stops the process.

struct termios g_standardSavedMode;
struct termios g_standardConsoleMode;
volatile sig_atomic_t g_standardModeSaved = 0;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void RestoreOnSignal(int signalNumber) {
  if (g_standardModeSaved != 0) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_standardSavedMode);
  }
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

// Ctrl-Z: the shell gets its terminal back as it was; on resumption the console's mode returns.
void StopWithTerminalRestored(int signalNumber) {
  const int savedErrno = errno;
  tcsetattr(STDIN_FILENO, TCSANOW, &g_standardSavedMode);
  signal(signalNumber, SIG_DFL);
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, signalNumber);
  pthread_sigmask(SIG_UNBLOCK, &stopping, nullptr);  // blocked while its handler runs
  raise(signalNumber);                               // stops here until SIGCONT
  signal(signalNumber, StopWithTerminalRestored);
  tcsetattr(STDIN_FILENO, TCSANOW, &g_standardConsoleMode);
  errno = savedErrno;
}

bool HandlerIsDefault(int signalNumber) {
  struct sigaction previous {};
  return sigaction(signalNumber, nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL;
}

void Install(int signalNumber, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signalNumber, &action, nullptr);
}

// Installs the restoring handlers for the ending and stopping signals that nobody else
// handles (nor ignores: an ignored signal stays ignored).
void InstallSignalRestore(const struct termios& saved, const struct termios& consoleMode) {
  g_standardSavedMode = saved;
  g_standardConsoleMode = consoleMode;
  g_standardModeSaved = 1;
  for (int signalNumber : kEndingSignals) {
    if (HandlerIsDefault(signalNumber)) {
      Install(signalNumber, RestoreOnSignal);
    }
  }
  if (HandlerIsDefault(SIGTSTP)) {
    Install(SIGTSTP, StopWithTerminalRestored);
  }
}

bool IsDigitOfBase(int c, unsigned base, unsigned& digit) {
  unsigned value = 0;
  if (IsAsciiDigit(static_cast<char>(c))) {
    value = static_cast<unsigned>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    value = static_cast<unsigned>(c - 'a' + 10);
  } else if (c >= 'A' && c <= 'F') {
    value = static_cast<unsigned>(c - 'A' + 10);
  } else {
    return false;
  }
  digit = value;
  return value < base;
}

bool IsSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// A complete control sequence "ESC [ row ; column R" gives the position.
std::optional<std::pair<int, int>> ParsePositionReport(const std::string& sequence) {
  if (sequence.size() < 6 || sequence[1] != '[' || sequence.back() != 'R') {
    return std::nullopt;
  }
  int numbers[2] = {0, 0};
  int index = 0;
  bool haveDigit = false;
  for (std::size_t i = 2; i + 1 < sequence.size(); ++i) {
    const char c = sequence[i];
    if (c == ';' && index == 0 && haveDigit) {
      index = 1;
      haveDigit = false;
    } else if (IsAsciiDigit(c) && numbers[index] < 100000) {
      numbers[index] = numbers[index] * 10 + (c - '0');
      haveDigit = true;
    } else {
      return std::nullopt;
    }
  }
  if (index != 1 || !haveDigit) {
    return std::nullopt;
  }
  return std::make_pair(numbers[1], numbers[0]);  // column, row
}

}  // namespace

struct Console::Impl {
  int inputFd;
  int outputFd;
  bool interactive = false;  // input and output are terminals: raw keys, echo, reports
  bool outputIsTerminal = false;
  bool modeChanged = false;
  struct termios savedMode {};

  // Position reports: asked only where both ends are terminals, given up after a first
  // request that went unanswered in time and taken up again when its answer comes late.
  // Reports answer the requests in order: the position is the last report's once every
  // request has been answered.
  ConsoleReportWaits reportWaits;
  bool reportsPossible = false;
  bool reportsConfirmed = false;
  unsigned unansweredRequests = 0;
  std::optional<std::pair<int, int>> lastReport;

  // Input stages (see the file's opening).
  std::string pendingEscape;
  std::deque<unsigned char> typed;
  std::deque<unsigned char> stream;
  bool ended = false;

  // The tracked cursor (column may be width + 1: the terminal's pending wrap).
  int column = 1;
  int row = 1;
  int width = INT_MAX;
  int height = INT_MAX;
  // True while the tracked position is certainly the terminal's: after a report, a clear or a
  // move, with nothing written since that could wrap, scroll or take an unknown width. The
  // terminal is asked only otherwise, so that a figure written over itself costs no round
  // trip to a remote terminal.
  bool positionExact = false;
  std::string currentLine;  // plain output: the text of the line being written

  Impl(int in, int out, ConsoleReportWaits waits) : inputFd(in), outputFd(out), reportWaits(waits) {
    outputIsTerminal = isatty(outputFd) == 1;
    // A terminal's input with the output going elsewhere (a pipe, a file) stays in the
    // terminal's own line mode, which echoes where the operator looks, and is read as plain.
    interactive = isatty(inputFd) == 1 && outputIsTerminal;
    reportsPossible = interactive;
    EnterInputMode();
    ReadWindowSize();
  }

  ~Impl() {
    if (modeChanged) {
      tcsetattr(inputFd, TCSANOW, &savedMode);
    }
  }

  // Non-canonical input without echo, so that every key reaches the console at once and the
  // terminal's reports are not shown; signals stay on.
  void EnterInputMode() {
    if (!interactive || tcgetattr(inputFd, &savedMode) != 0) {
      return;
    }
    struct termios mode = savedMode;
    mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL | IEXTEN));
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    if (inputFd == STDIN_FILENO) {
      InstallSignalRestore(savedMode, mode);
    }
    modeChanged = tcsetattr(inputFd, TCSANOW, &mode) == 0;
  }

  void ReadWindowSize() {
    struct winsize size {};
    if (outputIsTerminal && ioctl(outputFd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 &&
        size.ws_row > 0) {
      width = size.ws_col;
      height = size.ws_row;
    }
  }

  // ---- Output

  void WriteRaw(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = write(outputFd, text.data(), text.size());
      if (n > 0) {
        text.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EAGAIN) {
        struct pollfd p {
          outputFd, POLLOUT, 0
        };
        poll(&p, 1, -1);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;  // the output is gone; the console keeps running without it
      }
    }
  }

  void Track(std::string_view text) {
    for (const char c : text) {
      TrackChar(static_cast<unsigned char>(c));
    }
  }

  void TrackChar(unsigned char c) {
    if (c == '\n') {
      column = 1;
      row = row < height ? row + 1 : height;
      currentLine.clear();
      positionExact = false;  // the window may have scrolled
      return;
    }
    if (c == '\r') {
      column = 1;
      return;
    }
    if (c == kBackspace) {
      positionExact = positionExact && column <= width;
      column = column > 1 ? (column > width ? width : column) - 1 : 1;
      return;
    }
    if (c >= 0x80 || c == '\t') {
      positionExact = false;  // characters of unknown width, tab stops of the terminal's own
    }
    if (c >= 0x80 && c < 0xC0) {
      if (!outputIsTerminal) {
        currentLine.push_back(static_cast<char>(c));
      }
      return;  // a UTF-8 continuation byte takes no column
    }
    if (c < 0x20 && c != '\t') {
      return;
    }
    if (column > width) {
      column = 1;
      row = row < height ? row + 1 : height;
    }
    if (column + 1 >= width) {
      positionExact = false;  // at the margin terminals differ
    }
    if (!outputIsTerminal) {
      PutOnLine(c);
    }
    column = c == '\t' ? ((column - 1) / kTabWidth + 1) * kTabWidth + 1 : column + 1;
  }

  // Plain output: the visible text of the current line, overwritten after a carriage return.
  void PutOnLine(unsigned char c) {
    const auto at = static_cast<std::size_t>(column - 1);
    if (at < currentLine.size()) {
      currentLine[at] = static_cast<char>(c);
      return;
    }
    currentLine.resize(at, ' ');
    currentLine.push_back(static_cast<char>(c));
  }

  void Write(std::string_view text) {
    WriteRaw(text);
    Track(text);
  }

  void Clear() {
    if (!outputIsTerminal) {
      return;
    }
    WriteRaw(kClearSequence);
    ReadWindowSize();
    column = 1;
    row = 1;
    positionExact = true;
  }

  void MoveTo(int toColumn, int toRow) {
    if (toColumn < 1 || toRow < 1) {
      return;
    }
    if (outputIsTerminal) {
      WriteRaw(CursorPositionSequence(toColumn, toRow));
      column = toColumn;
      row = toRow;
      positionExact = toColumn <= width && toRow <= height;  // a terminal clamps beyond
      return;
    }
    // Plain output: rewrite the current line up to the column, so that a terminal that shows
    // the output later overwrites just as the console would.
    const auto columnsBefore = static_cast<std::size_t>(toColumn - 1);
    std::string line(1, '\r');
    line.append(currentLine, 0, columnsBefore);
    line.resize(1 + columnsBefore, ' ');
    WriteRaw(line);
    column = toColumn;
  }

  std::pair<int, int> Position() {
    if (reportsPossible && !positionExact) {
      AskPosition();
    }
    return {column > width ? width : column, row};
  }

  // Asks the terminal for the cursor and takes its answer as the tracked position. Typed bytes
  // that arrive meanwhile are kept for the readers.
  void AskPosition() {
    WriteRaw(kReportRequest);
    ++unansweredRequests;
    const auto deadline = std::chrono::steady_clock::now() +
                          (reportsConfirmed ? reportWaits.later : reportWaits.first);
    while (unansweredRequests > 0 && !ended) {
      const int left = RemainingMs(deadline);
      if (left == 0 || !ReadMore(left)) {
        break;
      }
    }
    if (unansweredRequests > 0) {
      reportsPossible = reportsConfirmed;  // a terminal that has not answered yet has no report
      return;
    }
    column = lastReport->first;
    row = lastReport->second;
    positionExact = true;
  }

  // ---- Input, first stage

  // Waits up to timeoutMs (-1: without limit) for input and takes what is there. False when
  // nothing came in time or the input has ended.
  bool ReadMore(int timeoutMs) {
    if (ended) {
      return false;
    }
    struct pollfd p {
      inputFd, POLLIN, 0
    };
    const int ready = poll(&p, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) {
      return true;  // let the caller look again
    }
    if (ready <= 0) {
      return false;
    }
    unsigned char buffer[kReadChunk];
    const ssize_t n = read(inputFd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      return true;
    }
    if (n <= 0) {
      ended = true;  // end of file, or a terminal that has hung up (EIO)
      return false;
    }
    for (ssize_t i = 0; i < n; ++i) {
      Absorb(buffer[i]);
    }
    return true;
  }

  // Splits terminal input into position reports and typed bytes. Input that is not a terminal
  // is all typed.
  void Absorb(unsigned char c) {
    if (!interactive || (pendingEscape.empty() && c != kEsc)) {
      typed.push_back(c);
      return;
    }
    pendingEscape.push_back(static_cast<char>(c));
    if (pendingEscape.size() == 1) {
      return;
    }
    const char introducer = pendingEscape[1];
    if (introducer == 'O') {  // SS3: one final byte
      if (pendingEscape.size() == 3) {
        FlushEscapeAsTyped();
      }
      return;
    }
    if (introducer != '[') {
      FlushEscapeAsTyped();
      return;
    }
    if (pendingEscape.size() == 2 || (c >= 0x20 && c <= 0x3F)) {
      return;  // parameters and intermediates
    }
    if (c >= 0x40 && c <= 0x7E && unansweredRequests > 0) {
      if (auto report = ParsePositionReport(pendingEscape)) {
        TakeReport(*report);
        pendingEscape.clear();
        return;
      }
    }
    FlushEscapeAsTyped();
  }

  // A report answers the oldest unanswered request; one that comes late shows that the
  // terminal has reports after all.
  void TakeReport(std::pair<int, int> report) {
    lastReport = report;
    --unansweredRequests;
    reportsConfirmed = true;
    reportsPossible = true;
  }

  void FlushEscapeAsTyped() {
    typed.insert(typed.end(), pendingEscape.begin(), pendingEscape.end());
    pendingEscape.clear();
  }

  // The next typed byte, waiting for it; -1 at end of input. A lone escape byte counts as a
  // key once the rest of a sequence has not followed in time.
  int NextTyped() {
    for (;;) {
      if (!typed.empty()) {
        const unsigned char c = typed.front();
        typed.pop_front();
        return c;
      }
      if (!pendingEscape.empty()) {
        if (!ReadMore(kEscapeSequenceWaitMs) && typed.empty()) {
          FlushEscapeAsTyped();
        }
        continue;
      }
      if (ended) {
        return -1;
      }
      ReadMore(-1);
    }
  }

  // ---- Input, second stage: one line into `stream`

  // Drops the rest of a key's escape sequence (its bytes arrive together in `typed`).
  void DropEscapeSequence() {
    if (typed.empty() || (typed.front() != '[' && typed.front() != 'O')) {
      return;
    }
    const bool ss3 = typed.front() == 'O';
    typed.pop_front();
    while (!typed.empty()) {
      const unsigned char c = typed.front();
      typed.pop_front();
      if (ss3 || (c >= 0x40 && c <= 0x7E)) {
        return;
      }
    }
  }

  // Reads one line: from a terminal with echo, backspace editing and Ctrl-D on an empty line
  // as end of input; from elsewhere as it is.
  void ReadLine() {
    std::string line;
    for (;;) {
      const int c = NextTyped();
      if (c < 0) {
        break;
      }
      if (!interactive) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') {
          break;
        }
        continue;
      }
      if (c == '\n' || c == '\r') {
        line.push_back('\n');
        Write("\n");
        break;
      }
      if (c == kBackspace || c == kDelete) {
        if (!line.empty()) {
          line.pop_back();
          Write("\b \b");
        }
        continue;
      }
      if (c == kEndOfTransmission && line.empty()) {
        ended = true;
        typed.clear();
        break;
      }
      if (c == kEsc) {
        DropEscapeSequence();
        continue;
      }
      if (c < 0x20 && c != '\t') {
        continue;
      }
      line.push_back(static_cast<char>(c));
      Write(std::string_view(line).substr(line.size() - 1));
    }
    stream.insert(stream.end(), line.begin(), line.end());
  }

  // ---- Input, third stage

  int NextStreamChar() {
    if (stream.empty()) {
      ReadLine();
    }
    if (stream.empty()) {
      return -1;
    }
    const unsigned char c = stream.front();
    stream.pop_front();
    return c;
  }

  void HoldBack(int c) {
    if (c >= 0) {
      stream.push_front(static_cast<unsigned char>(c));
    }
  }

  ConsoleNumber ReadInteger(std::int32_t& value) {
    int c = NextStreamChar();
    while (c >= 0 && IsSpace(c)) {
      c = NextStreamChar();
    }
    if (c < 0) {
      return ConsoleNumber::EndOfInput;
    }
    bool negative = false;
    if (c == '+' || c == '-') {
      negative = c == '-';
      c = NextStreamChar();
    }
    unsigned base = 10;
    bool haveDigits = false;
    if (c == '0') {
      haveDigits = true;
      base = 8;
      c = NextStreamChar();
      if (c == 'x' || c == 'X') {
        base = 16;
        haveDigits = false;  // "0x" needs a hexadecimal digit
        c = NextStreamChar();
      }
    }
    std::uint32_t number = 0;
    unsigned digit = 0;
    while (c >= 0 && IsDigitOfBase(c, base, digit)) {
      number = number * base + digit;  // wraps modulo 2^32: the low bits stay those typed
      haveDigits = true;
      c = NextStreamChar();
    }
    HoldBack(c);
    if (!haveDigits) {
      return ConsoleNumber::NotANumber;
    }
    value = static_cast<std::int32_t>(negative ? 0U - number : number);
    return ConsoleNumber::Read;
  }

  int ReadKey() {
    if (!stream.empty()) {
      const unsigned char c = stream.front();
      stream.pop_front();
      return c;
    }
    const int c = NextTyped();
    return c < 0 ? kConsoleEndOfInput : c;
  }

  bool KeyReady() const { return !stream.empty() || !typed.empty() || !pendingEscape.empty(); }

  bool KeyWaiting() {
    if (!KeyReady() && !ended) {
      ReadMore(0);
    }
    return KeyReady() || ended;
  }

  bool WaitForKey() {
    while (!KeyReady() && !ended) {
      ReadMore(-1);
    }
    return KeyReady();
  }
};

Console::Console(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Console::~Console() = default;

void Console::Clear() { impl_->Clear(); }
void Console::Write(std::string_view text) { impl_->Write(text); }
int Console::Column() { return impl_->Position().first; }
int Console::Row() { return impl_->Position().second; }
void Console::MoveTo(int column, int row) { impl_->MoveTo(column, row); }
ConsoleNumber Console::ReadInteger(std::int32_t& value) { return impl_->ReadInteger(value); }
int Console::ReadKey() { return impl_->ReadKey(); }
bool Console::KeyWaiting() { return impl_->KeyWaiting(); }
bool Console::WaitForKey() { return impl_->WaitForKey(); }

Console ConsoleOnDescriptors(int inputFd, int outputFd, ConsoleReportWaits reportWaits) {
  return Console(std::make_unique<Console::Impl>(inputFd, outputFd, reportWaits));
}

Console& StandardConsole() {
  static Console console = ConsoleOnDescriptors(STDIN_FILENO, STDOUT_FILENO);
  return console;
}

bool StandardErrorIsDialogueTerminal() {
  if (!::isatty(STDERR_FILENO) || !::isatty(STDOUT_FILENO)) return false;
  struct stat errors {};
  struct stat dialogue {};
  if (::fstat(STDERR_FILENO, &errors) != 0 || ::fstat(STDOUT_FILENO, &dialogue) != 0) return false;
  return errors.st_rdev == dialogue.st_rdev;
}

void WriteStandardError(std::string_view text) {
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace platform
