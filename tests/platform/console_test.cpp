// The console over pipes (plain input and output) and over a pseudo-terminal whose master side
// plays the terminal: numeric input by the "%i" rule, the held-back character, end of input,
// echo and editing, the cursor report and the typed keys that arrive around it.
//
// Every test ends within a bounded time even when it fails: the terminal tests give the
// console patient report waits (the fake terminal's thread may be slow to run on a loaded
// machine, which must not turn an answered request into an unanswered one), the fake terminal
// answers every request written before it stops, and a watchdog ends the program if a test
// still blocks.
#include "platform/console.h"
#include "platform/linux/console_on_descriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::Console;
using platform::ConsoleNumber;
using platform::kConsoleEndOfInput;
using namespace std::chrono_literals;

// Far beyond any answer of the fake terminal, yet it ends a test whose terminal never answers.
constexpr platform::ConsoleReportWaits kPatientWaits{30s, 30s};
constexpr auto kTestLimit = 90s;

// Ends the program when a test has not ended within kTestLimit: a console read that the test
// expects to return may block for good when the behaviour is wrong.
class Watchdog : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo& test) override {
    name_ = std::string(test.test_suite_name()) + "." + test.name();
    ended_ = false;
    thread_ = std::thread([this] { Watch(); });
  }
  void OnTestEnd(const testing::TestInfo&) override {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  void Watch() {
    std::unique_lock lock(mutex_);
    if (wake_.wait_for(lock, kTestLimit, [this] { return ended_; })) {
      return;
    }
    std::fprintf(stderr, "%s has not ended within %lld s: a console read blocks\n", name_.c_str(),
                 static_cast<long long>(kTestLimit.count()));
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }

  std::string name_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ended_ = false;
};

const bool kWatchdogInstalled = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
  return true;
}();

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

void WriteAll(int fd, const std::string& text) {
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// ---- "%i" over a pipe: each row is the input, written and closed, then the reads in order.

struct Step {
  enum Kind { Integer, Key } kind;
  ConsoleNumber result;  // Integer: what the read found
  int expected;          // Integer: the value when Read; Key: the key
};

Step Number(int value) { return {Step::Integer, ConsoleNumber::Read, value}; }
Step NoNumber() { return {Step::Integer, ConsoleNumber::NotANumber, 0}; }
Step NumberEnds() { return {Step::Integer, ConsoleNumber::EndOfInput, 0}; }
Step KeyIs(int key) { return {Step::Key, ConsoleNumber::Read, key}; }

struct ParseCase {
  const char* name;
  std::string input;
  std::vector<Step> steps;
};

// Rows are shown by name, not as the bytes of the structure.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

class ConsoleParse : public testing::TestWithParam<ParseCase> {};

TEST_P(ConsoleParse, ReadsByThePercentIRule) {
  const ParseCase& c = GetParam();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  Fd output(open("/dev/null", O_WRONLY | O_CLOEXEC));
  WriteAll(writeEnd.Get(), c.input);
  writeEnd.Reset();

  Console console = platform::ConsoleOnDescriptors(readEnd.Get(), output.Get());
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    if (step.kind == Step::Key) {
      EXPECT_EQ(console.ReadKey(), step.expected);
      continue;
    }
    std::int32_t value = -12345;
    ASSERT_EQ(console.ReadInteger(value), step.result);
    if (step.result == ConsoleNumber::Read) {
      EXPECT_EQ(value, step.expected);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConsoleParse,
    testing::Values(
        // Each wrong character costs one read and one dropped key; the Enter is skipped.
        ParseCase{
            "Letters",
            "abc\n",
            {NoNumber(), KeyIs('a'), NoNumber(), KeyIs('b'), NoNumber(), KeyIs('c'), NumberEnds()}},
        ParseCase{"Hex", "0x3\n", {Number(3), KeyIs('\n'), KeyIs(kConsoleEndOfInput)}},
        ParseCase{"HexUpper", "0XfF\n", {Number(255), KeyIs('\n')}},
        ParseCase{"Octal", "010\n", {Number(8), KeyIs('\n')}},
        // Octal reading stops at 8: the number is 0 and the 8 is held back.
        ParseCase{"OctalStopsAtEight", "08\n", {Number(0), KeyIs('8'), KeyIs('\n')}},
        ParseCase{"Decimal256", "256\n", {Number(256), KeyIs('\n')}},
        ParseCase{"Decimal257", "257\n", {Number(257), KeyIs('\n')}},
        ParseCase{"Minus", "-1\n", {Number(-1), KeyIs('\n')}},
        ParseCase{"Plus", "+5\n", {Number(5), KeyIs('\n')}},
        ParseCase{"LeadingBlanksAndLines", " \t\n\n  7\n", {Number(7), KeyIs('\n')}},
        ParseCase{"EndsAtBlank", "12 34\n", {Number(12), KeyIs(' '), Number(34)}},
        ParseCase{"LowBitsOfLargeNumber", "4294967297\n", {Number(1)}},
        ParseCase{"HexWithoutDigit", "0xg\n", {NoNumber(), KeyIs('g')}},
        ParseCase{"SignWithoutDigit", "-\n", {NoNumber(), KeyIs('\n'), NumberEnds()}},
        ParseCase{"NumberAtEndOfInput", "12", {Number(12), KeyIs(kConsoleEndOfInput)}},
        ParseCase{"EmptyInput", "", {NumberEnds(), KeyIs(kConsoleEndOfInput)}},
        ParseCase{"OnlyBlanks", "  \n \n", {NumberEnds()}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST(ConsolePlain, KeyTestsCountEndOfInputAsAKey) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  Fd output(open("/dev/null", O_WRONLY | O_CLOEXEC));
  Console console = platform::ConsoleOnDescriptors(readEnd.Get(), output.Get());

  EXPECT_FALSE(console.KeyWaiting());
  WriteAll(writeEnd.Get(), "k");
  EXPECT_TRUE(console.WaitForKey());
  EXPECT_TRUE(console.KeyWaiting());
  EXPECT_TRUE(console.KeyWaiting());  // the test reads nothing
  EXPECT_EQ(console.ReadKey(), 'k');
  EXPECT_FALSE(console.KeyWaiting());
  writeEnd.Reset();
  EXPECT_FALSE(console.WaitForKey());
  EXPECT_TRUE(console.KeyWaiting());
  EXPECT_EQ(console.ReadKey(), kConsoleEndOfInput);
}

TEST(ConsolePlain, TracksColumnAndRewritesTheLineOnAMove) {
  int in[2];
  int out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  Fd inRead(in[0]), inWrite(in[1]), outRead(out[0]), outWrite(out[1]);
  Console console = platform::ConsoleOnDescriptors(inRead.Get(), outWrite.Get());

  console.Clear();
  console.Write("head\n\nprogress: 0%");
  EXPECT_EQ(console.Column(), 13);
  console.MoveTo(console.Column() - 2, console.Row());
  console.Write("50%");
  outWrite.Reset();
  std::string written;
  char buffer[256];
  for (ssize_t n; (n = read(outRead.Get(), buffer, sizeof buffer)) > 0;) {
    written.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(written, "head\n\nprogress: 0%\rprogress: 50%");
}

// ---- Over a pseudo-terminal; the master side answers position requests.

class FakeTerminal {
 public:
  FakeTerminal() {
    master_.Reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master_.Get() < 0 || grantpt(master_.Get()) != 0 || unlockpt(master_.Get()) != 0) {
      return;
    }
    subordinate_.Reset(open(ptsname(master_.Get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  }
  ~FakeTerminal() { Stop(); }

  bool Ok() const { return subordinate_.Get() >= 0; }
  int Subordinate() const { return subordinate_.Get(); }
  void Type(const std::string& keys) { WriteAll(master_.Get(), keys); }

  enum class Answers { kAtOnce, kWhenReleased };

  // Answers every position request with `answer` (typed bytes may stand around the report);
  // kWhenReleased holds the answers back until ReleaseAnswers(), so that a test can make them
  // late for certain. Every request written before Stop() is answered.
  void AnswerReports(std::string answer, Answers when = Answers::kAtOnce) {
    answer_ = std::move(answer);
    answersReleased_ = when == Answers::kAtOnce;
    reader_ = std::thread([this] { Serve(); });
  }
  void ReleaseAnswers() {
    {
      std::lock_guard lock(mutex_);
      answersReleased_ = true;
    }
    released_.notify_all();
  }
  void Stop() {
    ReleaseAnswers();
    stop_ = true;
    if (reader_.joinable()) {
      reader_.join();
    }
  }
  void HangUp() {
    Stop();
    master_.Reset();
  }
  // Everything the program wrote, position requests included.
  std::string Screen() {
    if (!reader_.joinable()) {
      Drain();
    }
    std::lock_guard lock(mutex_);
    return screen_;
  }

 private:
  void Drain() {
    char buffer[256];
    struct pollfd p {
      master_.Get(), POLLIN, 0
    };
    while (poll(&p, 1, 50) > 0) {
      const ssize_t n = read(master_.Get(), buffer, sizeof buffer);
      if (n <= 0) {
        return;
      }
      std::lock_guard lock(mutex_);
      screen_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Runs at least one pass after Stop(), so that a request already written is answered
  // however late this thread got to run.
  void Serve() {
    std::size_t answered = 0;
    do {
      Drain();
      std::unique_lock lock(mutex_);
      for (std::size_t at; (at = screen_.find("\x1b[6n", answered)) != std::string::npos;) {
        answered = at + 4;
        released_.wait(lock, [this] { return answersReleased_; });
        lock.unlock();
        WriteAll(master_.Get(), answer_);
        lock.lock();
      }
    } while (!stop_);
  }

  Fd master_;
  Fd subordinate_;
  std::string answer_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable released_;
  bool answersReleased_ = true;  // guarded by mutex_
  std::string screen_;
};

TEST(ConsoleTerminal, EchoesAndEditsTheInputLine) {
  FakeTerminal terminal;
  ASSERT_TRUE(terminal.Ok());
  Console console = platform::ConsoleOnDescriptors(terminal.Subordinate(), terminal.Subordinate());
  terminal.Type(
      "13\x7f"
      "4\n");
  std::int32_t value = 0;
  ASSERT_EQ(console.ReadInteger(value), ConsoleNumber::Read);
  EXPECT_EQ(value, 14);
  EXPECT_EQ(console.ReadKey(), '\n');
  EXPECT_EQ(terminal.Screen(), "13\b \b4\r\n");
}

TEST(ConsoleTerminal, KeyReadsDoNotEcho) {
  FakeTerminal terminal;
  ASSERT_TRUE(terminal.Ok());
  Console console = platform::ConsoleOnDescriptors(terminal.Subordinate(), terminal.Subordinate());
  terminal.Type("q");
  EXPECT_EQ(console.ReadKey(), 'q');
  EXPECT_EQ(terminal.Screen(), "");
}

TEST(ConsoleTerminal, PositionReportKeepsTheHeldBackEnterAndTypedKeys) {
  FakeTerminal terminal;
  ASSERT_TRUE(terminal.Ok());
  Console console =
      platform::ConsoleOnDescriptors(terminal.Subordinate(), terminal.Subordinate(), kPatientWaits);
  terminal.Type("1\n");
  std::int32_t value = 0;
  ASSERT_EQ(console.ReadInteger(value), ConsoleNumber::Read);
  EXPECT_EQ(value, 1);

  // A key typed before the request and keys on both sides of the report.
  terminal.Type("x");
  terminal.AnswerReports("y\x1b[7;12Rz");
  EXPECT_EQ(console.Column(), 12);
  EXPECT_EQ(console.Row(), 7);  // known from the report: not asked again
  terminal.Stop();
  EXPECT_EQ(console.ReadKey(), '\n');
  EXPECT_EQ(console.ReadKey(), 'x');
  EXPECT_EQ(console.ReadKey(), 'y');
  EXPECT_EQ(console.ReadKey(), 'z');
  EXPECT_FALSE(console.KeyWaiting());
  EXPECT_EQ(terminal.Screen(), "1\r\n\x1b[6n");
}

TEST(ConsoleTerminal, AsksAgainOnlyAfterOutputThatMayMoveTheCursorUnseen) {
  FakeTerminal terminal;
  ASSERT_TRUE(terminal.Ok());
  Console console =
      platform::ConsoleOnDescriptors(terminal.Subordinate(), terminal.Subordinate(), kPatientWaits);
  terminal.AnswerReports("\x1b[4;9R");
  console.Write("a\n");
  EXPECT_EQ(console.Column(), 9);  // asked: the line end may have scrolled the window
  console.Write("bc");
  EXPECT_EQ(console.Column(), 11);  // counted from the report
  console.MoveTo(3, 4);
  console.Write("7%");
  EXPECT_EQ(console.Column(), 5);
  EXPECT_EQ(console.Row(), 4);
  console.Write("\n");
  EXPECT_EQ(console.Row(), 4);  // asked again
  terminal.Stop();
  EXPECT_EQ(terminal.Screen(), "a\r\n\x1b[6nbc\x1b[4;3H7%\r\n\x1b[6n");
}

TEST(ConsoleTerminal, ArrowKeysAreKeysNotReports) {
  FakeTerminal terminal;
  ASSERT_TRUE(terminal.Ok());
  Console console = platform::ConsoleOnDescriptors(terminal.Subordinate(), terminal.Subordinate());
  terminal.Type("\x1b[A");
  EXPECT_EQ(console.ReadKey(), 0x1B);
  EXPECT_EQ(console.ReadKey(), '[');
  EXPECT_EQ(console.ReadKey(), 'A');
  // In a number's line they are dropped without echo.
  terminal.Type(
      "\x1b[D"
      "5\n");
  std::int32_t value = 0;
  ASSERT_EQ(console.ReadInteger(value), ConsoleNumber::Read);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(terminal.Screen(), "5\r\n");
}

TEST(ConsoleTerminal, MovesAndClearsWithAnsiSequences) {
  FakeTerminal terminal;
  ASSERT_TRUE(terminal.Ok());
  Console console =
      platform::ConsoleOnDescriptors(terminal.Subordinate(), terminal.Subordinate(), kPatientWaits);
  terminal.AnswerReports("\x1b[3;20R");
  console.Clear();
  console.MoveTo(18, 3);
  console.Write("1%");
  EXPECT_EQ(console.Column(), 20);  // known after the move: not asked
  terminal.Stop();
  EXPECT_EQ(terminal.Screen(), "\x1b[H\x1b[2J\x1b[3;18H1%");
}

TEST(ConsoleTerminal, WithoutReportsTracksWhatWasWritten) {
  FakeTerminal terminal;
  ASSERT_TRUE(terminal.Ok());
  Console console = platform::ConsoleOnDescriptors(terminal.Subordinate(), terminal.Subordinate());
  console.Clear();
  console.Write("ab\ncdef");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(console.Column(), 5);
  EXPECT_EQ(console.Row(), 2);  // asked no more once the terminal has not answered
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A terminal that answers only after the console has stopped waiting: its report is taken as
// the answer to that request (the keys around it are kept), and reports are asked for again.
// The answer is let go once the console has given up on it, however slowly the machine runs.
TEST(ConsoleTerminal, ALateReportKeepsTheKeysAndReportsComeBack) {
  FakeTerminal terminal;
  ASSERT_TRUE(terminal.Ok());
  Console console = platform::ConsoleOnDescriptors(terminal.Subordinate(), terminal.Subordinate(),
                                                   platform::ConsoleReportWaits{100ms, 30s});
  terminal.AnswerReports("y\x1b[6;9Rz", FakeTerminal::Answers::kWhenReleased);
  console.Clear();
  console.Write("ab\ncd");
  EXPECT_EQ(console.Column(), 3);  // not answered in time: tracked
  terminal.ReleaseAnswers();
  EXPECT_EQ(console.ReadKey(), 'y');
  EXPECT_EQ(console.ReadKey(), 'z');
  console.Write("\n");
  EXPECT_EQ(console.Column(), 9);  // asked again, and the late answer is not taken for it
  EXPECT_EQ(console.Row(), 6);
  EXPECT_EQ(console.ReadKey(), 'y');
  EXPECT_EQ(console.ReadKey(), 'z');
  terminal.Stop();
  EXPECT_FALSE(console.KeyWaiting());
  EXPECT_EQ(terminal.Screen(), "\x1b[H\x1b[2Jab\r\ncd\x1b[6n\r\n\x1b[6n");
}

// With no request outstanding, a sequence of the report's form is a key (Ctrl-F3 on xterm).
TEST(ConsoleTerminal, AReportShapedKeyIsAKeyWhenNothingWasAsked) {
  FakeTerminal terminal;
  ASSERT_TRUE(terminal.Ok());
  Console console = platform::ConsoleOnDescriptors(terminal.Subordinate(), terminal.Subordinate());
  terminal.Type("\x1b[1;5R");
  for (const int key : {0x1B, int{'['}, int{'1'}, int{';'}, int{'5'}, int{'R'}}) {
    EXPECT_EQ(console.ReadKey(), key);
  }
}

TEST(ConsoleTerminal, EndOfInputIsReportedDistinctly) {
  {
    FakeTerminal terminal;
    ASSERT_TRUE(terminal.Ok());
    Console console =
        platform::ConsoleOnDescriptors(terminal.Subordinate(), terminal.Subordinate());
    terminal.Type("\x04");  // Ctrl-D on an empty line
    std::int32_t value = 0;
    EXPECT_EQ(console.ReadInteger(value), ConsoleNumber::EndOfInput);
    EXPECT_EQ(console.ReadKey(), kConsoleEndOfInput);
  }
  {
    FakeTerminal terminal;
    ASSERT_TRUE(terminal.Ok());
    Console console =
        platform::ConsoleOnDescriptors(terminal.Subordinate(), terminal.Subordinate());
    terminal.HangUp();
    std::int32_t value = 0;
    EXPECT_EQ(console.ReadInteger(value), ConsoleNumber::EndOfInput);
    EXPECT_FALSE(console.WaitForKey());
    EXPECT_EQ(console.ReadKey(), kConsoleEndOfInput);
  }
}

}  // namespace
