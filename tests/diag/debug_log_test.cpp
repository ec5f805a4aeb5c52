// The debug log: the format language and the decimal formatter as tables, and DebugPrintf's
// console output, log file and wait for input as a real child process sees them (its standard
// input and output are pipes, its current directory a fresh temporary directory).
#include "diag/debug_log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "platform/linux/unique_fd.h"

namespace {

using namespace diag;
using namespace std::chrono_literals;

// ---- FormatDecimal

struct DecimalCase {
  // The same 32 bits are read by `signedness`: -1 gives "-1" as signed but 4294967295 as unsigned.
  std::int32_t value;
  // Least number of digits, with the sign not counted: -7 with 3 gives "-007". Zero and negative
  // values add no padding, and padding stops at ten digits, so 42 with 12 gives "0000000042".
  std::int32_t minimum;
  Signedness signedness;
  const char* expected;
};

// A test name may hold letters, digits and underscores but no minus sign. The 64-bit parameter
// lets the most negative 32-bit value be negated without overflow.
std::string SignedName(std::int64_t number) {
  return number < 0 ? "Minus" + std::to_string(-number) : std::to_string(number);
}

// "Signed_Minus7_Width3": the row's figures, as a test name can hold them.
std::string DecimalCaseName(const testing::TestParamInfo<DecimalCase>& info) {
  // GoogleTest wants each name in a suite to be different, so signedness, value and minimum
  // together must not repeat between two rows.
  const DecimalCase& c = info.param;
  return std::string(c.signedness == Signedness::Signed ? "Signed_" : "Unsigned_") +
         SignedName(c.value) + "_Width" + SignedName(c.minimum);
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `DecimalCase`; otherwise a failing row is shown as raw bytes.
void PrintTo(const DecimalCase& c, std::ostream* os) {
  *os << (c.signedness == Signedness::Signed ? "signed " : "unsigned ") << c.value << " width "
      << c.minimum << " -> \"" << c.expected << '"';
}

class FormatDecimalTest : public testing::TestWithParam<DecimalCase> {};

TEST_P(FormatDecimalTest, WritesTheDigits) {
  // The '#' filling shows up in the compared text if a digit is left unwritten or the terminator
  // comes too late. The returned pointer is what gets compared, so the digits need not start at
  // the front of the buffer.
  std::array<char, kDecimalTextSize> output;
  output.fill('#');
  const DecimalCase& c = GetParam();
  EXPECT_STREQ(FormatDecimal(c.value, output, c.minimum, c.signedness), c.expected);
}

// The rows sit at the edges of the range: INT_MIN has no positive counterpart in 32 bits, and
// 1000000000 uses all ten digits with zeros that must not be taken for leading ones.
INSTANTIATE_TEST_SUITE_P(
    Values, FormatDecimalTest,
    testing::Values(
        DecimalCase{42, 0, Signedness::Signed, "42"},
        DecimalCase{42, 5, Signedness::Signed, "00042"}, DecimalCase{0, 0, Signedness::Signed, "0"},
        DecimalCase{0, 2, Signedness::Signed, "00"}, DecimalCase{-7, 3, Signedness::Signed, "-007"},
        DecimalCase{42, 12, Signedness::Signed, "0000000042"},
        DecimalCase{INT_MIN, 0, Signedness::Signed, "-2147483648"},
        DecimalCase{INT_MIN, 10, Signedness::Signed, "-2147483648"},
        DecimalCase{INT_MAX, 0, Signedness::Signed, "2147483647"},
        DecimalCase{1000000000, 0, Signedness::Signed, "1000000000"},
        DecimalCase{5, -3, Signedness::Signed, "5"}, DecimalCase{0, -1, Signedness::Signed, "0"},
        DecimalCase{-1, 0, Signedness::Unsigned, "4294967295"},
        DecimalCase{INT_MIN, 0, Signedness::Unsigned, "2147483648"},
        DecimalCase{7, 2, Signedness::Unsigned, "07"}),
    DecimalCaseName);

// ---- The format language

struct LineCase {
  // Becomes the test's name, so it has to be unique in the table and made of letters and digits.
  const char* name;
  std::string format;
  std::vector<DebugArgument> arguments;
  std::string expected;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class BuildDebugLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(BuildDebugLineTest, AssemblesTheLine) {
  // Each row's format holds at least one percent sign, so the kind is `Directives` even where a
  // directive adds nothing to the text.
  DebugLine line;
  BuildDebugLine(GetParam().format, GetParam().arguments, line);
  EXPECT_EQ(line.kind, DebugLineKind::Directives);
  EXPECT_EQ(line.Text(), GetParam().expected);
}

// The letters all differ, so a cut shows exactly where it fell: 18 of the 25 end at 'r'. `Text300`
// is longer than the 255 characters one text argument may add, and lives for the whole run, so its
// `c_str()` stays valid in the rows below.
const std::string Letters25 = "abcdefghijklmnopqrstuvwxy";
const std::string Text300(300, 't');

// Up to two digits behind the letter are the width, and what follows up to the next percent sign
// is the piece's text. In "%d123" the width 12 is held to ten digits and the 3 is text; in "%s3x"
// the digit is swallowed without effect, while "%c5" keeps it. An unknown directive drops its text
// too, and leaves its argument to the next one: "%x7 %d" with 3 gives "3".
INSTANTIATE_TEST_SUITE_P(
    Formats, BuildDebugLineTest,
    testing::Values(
        LineCase{"DriverMessage",
                 "%s%s%s%d%s",
                 {"###DRIVER: ", "KESTA", ", PID=", 12, " wykonal rozkaz RESUME Serwera ###\n"},
                 "***DEBUG*###DRIVER: KESTA, PID=12 wykonal rozkaz RESUME Serwera ###\n"},
        LineCase{"WidthBehindTheLetter", "n=%d5!", {42}, "***DEBUG*n=00042!"},
        LineCase{"WidthOfATextHasNoEffect", "%s3x", {"ab"}, "***DEBUG*abx"},
        LineCase{"Character", "%c", {65}, "***DEBUG*A"},
        LineCase{"CharacterTakesTheLowEightBits", "%c", {0x142}, "***DEBUG*B"},
        LineCase{"DigitsBehindOtherDirectivesStayText", "%c5", {66}, "***DEBUG*B5"},
        LineCase{"NulCharacterAddsNothingButItsText", "<%c>", {0}, "***DEBUG*<>"},
        LineCase{"CharacterWhoseLowEightBitsAreZeroAddsNothing", "<%c>", {0x4100}, "***DEBUG*<>"},
        LineCase{"DoublePercentAddsNothing", "a%%b", {}, "***DEBUG*a"},
        LineCase{"UnknownDirectiveAddsNothingAndTakesNoArgument", "%x7 %d", {3}, "***DEBUG*3"},
        LineCase{"TwoDigitWidthIsDecimal", "%d12", {7}, "***DEBUG*0000000007"},
        LineCase{"ThirdWidthDigitIsText", "%d123", {7}, "***DEBUG*00000000073"},
        LineCase{"OneDigitWidth", "%d3", {7}, "***DEBUG*007"},
        LineCase{"MostNegativeValue", "%d", {INT_MIN}, "***DEBUG*-2147483648"},
        LineCase{"DirectiveTextIsCutTo18", "%d" + Letters25, {1}, "***DEBUG*1abcdefghijklmnopqr"},
        LineCase{"LeadingTextIsCutTo18", Letters25 + "%d", {1}, "***DEBUG*abcdefghijklmnopqr1"},
        LineCase{"LonePercentAtTheEnd", "end%", {}, "***DEBUG*end"},
        LineCase{"NullTextIsEmpty", "[%s]", {static_cast<const char*>(nullptr)}, "***DEBUG*[]"},
        LineCase{"MissingTextIsEmpty", "[%s]", {}, "***DEBUG*[]"},
        LineCase{"MissingIntegerIsZero", "%d|%c|", {}, "***DEBUG*0||"},
        LineCase{"TextGivenForAnIntegerIsZero", "%d", {"12"}, "***DEBUG*0"},
        LineCase{"IntegerGivenForATextIsEmpty", "<%s>", {12}, "***DEBUG*<>"},
        LineCase{
            "TextArgumentIsCutTo255", "%s", {Text300.c_str()}, "***DEBUG*" + std::string(255, 't')},
        LineCase{"PercentInATextStaysText", "%s", {"100%d"}, "***DEBUG*100%d"},
        LineCase{"FileNameAddsNothing", "a%Fxyz%s", {".1", "b"}, "***DEBUG*ab"}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// Each "%d" is one piece without text of its own, so `count` is also the number of pieces the
// format has.
std::string Directives(std::size_t count) {
  std::string format;
  for (std::size_t i = 0; i < count; ++i) {
    format += "%d";
  }
  return format;
}

struct PieceCountCase {
  const char* name;
  std::string format;
  // `Plain` for a format without a percent sign, `Directives` for 1 to 18 pieces, `TooManyPieces`
  // from 19 on.
  DebugLineKind kind;
};

void PrintTo(const PieceCountCase& c, std::ostream* os) { *os << c.name; }

class PieceCountTest : public testing::TestWithParam<PieceCountCase> {};

TEST_P(PieceCountTest, AcceptsAtMost18Pieces) {
  DebugLine line;
  // No arguments are given: the kind follows from the format alone, and a missing argument counts
  // as zero or empty text instead of failing.
  BuildDebugLine(GetParam().format, {}, line);
  EXPECT_EQ(line.kind, GetParam().kind);
}

// Leading text is a piece of its own, so "x" with 17 directives makes 18 and passes, while "x"
// with 18 makes 19 and is refused. The formats of 31 and 5000 signs go further past the limit,
// where counting must go on without storing.
INSTANTIATE_TEST_SUITE_P(
    Counts, PieceCountTest,
    testing::Values(
        PieceCountCase{"EighteenDirectives", Directives(18), DebugLineKind::Directives},
        PieceCountCase{"LeadingTextAnd17Directives", "x" + Directives(17),
                       DebugLineKind::Directives},
        PieceCountCase{"NineteenDirectives", Directives(19), DebugLineKind::TooManyPieces},
        PieceCountCase{"LeadingTextAnd18Directives", "x" + Directives(18),
                       DebugLineKind::TooManyPieces},
        PieceCountCase{"MoreDirectivesThanTheTable", Directives(31), DebugLineKind::TooManyPieces},
        PieceCountCase{"FiveThousandPercents", std::string(5000, '%'),
                       DebugLineKind::TooManyPieces},
        PieceCountCase{"NoDirective", "no directive at all", DebugLineKind::Plain}),
    [](const testing::TestParamInfo<PieceCountCase>& info) {
      return std::string(info.param.name);
    });

TEST(ParseDebugFormat, CountsPiecesBeyondTheTableWithoutStoringThem) {
  std::array<FormatSegment, kSegmentTableSize> table;
  // One piece for "lead" and one for each of the 100 directives.
  EXPECT_EQ(ParseDebugFormat("lead" + Directives(100), table), 101u);
  // A blank in place of a directive letter marks the leading text, which takes the first entry of
  // the table.
  EXPECT_EQ(table[0].directive, ' ');
  EXPECT_STREQ(table[0].text.data(), "lead");
  // The last entry is filled as well, so storing stops at the end of the table and not before it.
  EXPECT_EQ(table[kSegmentTableSize - 1].directive, 'd');
}

// Text counts as a leading piece only when a percent sign follows it. Zero pieces therefore tells
// a plain line from one built from directives.
TEST(ParseDebugFormat, NoPercentMeansNoPieces) {
  std::array<FormatSegment, kSegmentTableSize> table;
  EXPECT_EQ(ParseDebugFormat("plain text", table), 0u);
}

TEST(BuildDebugLine, CutsALongLineToItsStore) {
  std::string format;
  std::vector<DebugArgument> arguments;
  // 18 pieces is the most that is accepted. Each text is cut to 255, so together with the nine
  // characters of "***DEBUG*" the line would need 4599 characters; the test shows a cut only while
  // the store is smaller than that.
  for (int i = 0; i < 18; ++i) {
    format += "%s";
    arguments.emplace_back(Text300.c_str());
  }
  DebugLine line;
  BuildDebugLine(format, arguments, line);
  EXPECT_EQ(line.Text().size(), kDebugLineStoreSize - 1);
  // The last place of the store belongs to the terminator, which is why the text ends one
  // character short of the store's size.
  EXPECT_EQ(line.text[kDebugLineStoreSize - 1], '\0');
}

struct FileNameCase {
  const char* name;
  std::string format;
  std::vector<DebugArgument> arguments;
  // The name starts as "debug.txt", nine characters, and may grow to fifteen, so of "0123456789"
  // only "012345" fits.
  const char* expected;
};

void PrintTo(const FileNameCase& c, std::ostream* os) { *os << c.name; }

class LogFileNameTest : public testing::TestWithParam<FileNameCase> {};

TEST_P(LogFileNameTest, FAppendsWithinTheStoreAndStaysInTheDirectory) {
  // The file name is kept in the line itself, so suffixes add up within one format, as "%F%F"
  // shows, but not from one line to the next.
  DebugLine line;
  BuildDebugLine(GetParam().format, GetParam().arguments, line);
  EXPECT_STREQ(line.logFileName.data(), GetParam().expected);
}

// A suffix with a slash is dropped as a whole, not cut: six characters of "/../../etc/x" would
// fit, yet the expected name is the bare "debug.txt".
INSTANTIATE_TEST_SUITE_P(
    Names, LogFileNameTest,
    testing::Values(FileNameCase{"Suffix", "%F", {".1"}, "debug.txt.1"},
                    FileNameCase{"TwoSuffixes", "%F%F", {"a", "b"}, "debug.txtab"},
                    FileNameCase{"CutToFifteenCharacters", "%F", {"0123456789"}, "debug.txt012345"},
                    FileNameCase{"PathIsIgnored", "%F", {"/../../etc/x"}, "debug.txt"},
                    FileNameCase{"MissingIsEmpty", "%F", {}, "debug.txt"}),
    [](const testing::TestParamInfo<FileNameCase>& info) { return std::string(info.param.name); });

// ---- DebugPrintf in a child process

class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    // `mkdtemp` writes the unique name over the six X's in place, so it needs a writable string.
    // `path_` takes a copy before `pattern` goes away.
    std::string pattern = testing::TempDir() + "debug_log_XXXXXX";
    path_ = mkdtemp(pattern.data());
  }
  ~TemporaryDirectory() {
    // With an error code `remove_all` reports a failure instead of throwing, which a destructor
    // must not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A child process that runs one function with its standard input and output on pipes and the
// temporary directory as its current directory, then ends.
class Child {
 public:
  // `body` runs on the child's copy of this process. It may use locals captured by reference, but
  // whatever it changes in memory, failed expectations included, stays there; results come back
  // through the console, the files and the exit status.
  Child(const std::string& directory, const std::function<void()>& body) {
    int input[2];
    int output[2];
    if (pipe(input) != 0 || pipe(output) != 0) {
      std::abort();
    }
    platform::UniqueFd inputRead(input[0]);
    platform::UniqueFd inputWrite(input[1]);
    platform::UniqueFd outputRead(output[0]);
    platform::UniqueFd outputWrite(output[1]);
    // Text still buffered here would be copied by `fork` and come out of the child's pipe too, in
    // front of the output the tests compare.
    std::fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) {
      // The duplicates on the standard descriptors stay open when the original pipe ends are
      // closed below.
      dup2(inputRead.Get(), STDIN_FILENO);
      dup2(outputWrite.Get(), STDOUT_FILENO);
      // The child keeps no pipe end of its own, so that closing the input ends its input.
      for (platform::UniqueFd* end : {&inputRead, &inputWrite, &outputRead, &outputWrite}) {
        end->Reset();
      }
      // Status 2 tells this failure from a body that ran to its end, which gives 0.
      if (chdir(directory.c_str()) != 0) {
        _exit(2);
      }
      body();
      // `_exit` does not flush stdio, and output to a pipe is buffered, so the text must be pushed
      // out first. Leaving by `_exit` also keeps the child from going on with the test program and
      // its exit handlers.
      std::fflush(stdout);
      _exit(0);
    }
    // The parent keeps one end of each pipe; the other two close when the constructor returns. If
    // it kept its copy of the output's write end, reading would never come to an end after the
    // child's exit.
    input_ = std::move(inputWrite);
    output_ = std::move(outputRead);
  }

  ~Child() {
    // A child still waiting for input is killed and then reaped, so none outlives its test. The
    // check of `pid_` matters: -1 means a failed fork or an already reaped child, and `kill` with
    // -1 would signal every process it may reach.
    CloseInput();
    output_.Reset();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The pipe holds the text until the child reads it, so typing ahead of the wait is fine. The
  // assertion inside ends only this function, not the calling test.
  void Type(const std::string& text) {
    ASSERT_EQ(write(input_.Get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The child first gets whatever was typed before, then the end of input. Some tests call this
  // themselves and the destructor calls it again.
  void CloseInput() { input_.Reset(); }

  // Reads the child's console output until it ends (the child has returned and exited) or
  // `limit` has passed; returns whether it ended.
  bool ReadUntilEnd(std::chrono::milliseconds limit) {
    // The condition never stops the loop, so only the end of the output (true) or the deadline
    // (false) does.
    return ReadWhile([] { return true; }, limit);
  }

  // Reads until the console holds `text` or `limit` has passed.
  bool ReadUntilConsoleHas(const std::string& text, std::chrono::milliseconds limit) {
    // The loop's result is not used: the text may arrive with the last bytes before the end, so
    // the search afterwards decides. Text already read earlier is found without reading again.
    ReadWhile([&] { return console.find(text) == std::string::npos; }, limit);
    return console.find(text) != std::string::npos;
  }

  // The child's exit status once its output has ended.
  int ExitStatus() {
    // Waits without a limit, so it belongs after `ReadUntilEnd` has returned true. Clearing `pid_`
    // tells the destructor that the child is already reaped. A child ended by a signal gives -1.
    int status = -1;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Collects over all reads, so a test can compare the whole output after several waits.
  std::string console;

 private:
  // True only when the output has ended; false when the time is up or `more` asked to stop.
  bool ReadWhile(const std::function<bool()>& more, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (more()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // A rest below one millisecond is rounded down to zero and ends the loop. `poll` thus never
      // gets a negative timeout, which would mean waiting forever.
      if (left.count() <= 0) {
        return false;
      }
      pollfd descriptor{output_.Get(), POLLIN, 0};
      if (poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) {
        // After a timeout or an interrupting signal the loop works out the remaining time anew.
        continue;
      }
      char buffer[4096];
      const ssize_t count = read(output_.Get(), buffer, sizeof buffer);
      // Zero means that no process holds the write end any more, so the child is gone. A read
      // error counts as the end too.
      if (count <= 0) {
        return true;
      }
      console.append(buffer, static_cast<std::size_t>(count));
    }
    return false;
  }

  pid_t pid_ = -1;
  platform::UniqueFd input_;
  platform::UniqueFd output_;
};

// Long enough for a loaded machine to start a child and run it to its end.
constexpr auto kChildLimit = 20s;
// A wait that is still going after this long is a wait, not a slow return.
constexpr auto kStillWaiting = 300ms;

// Binary mode keeps the "\r\n" pairs as they are. A missing file reads as empty text, so its
// absence has to be tested with `LogFileExists`.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class DebugPrintfProcess : public testing::Test {
 protected:
  std::string LogFile() const { return ReadFile(directory_.Path() + "/debug.txt"); }
  bool LogFileExists() const { return std::filesystem::exists(directory_.Path() + "/debug.txt"); }
  const std::string& Directory() const { return directory_.Path(); }

 private:
  // Belongs to the fixture, so it outlives the `Child` inside the test body: the child is ended
  // before its directory is removed.
  TemporaryDirectory directory_;
};

TEST_F(DebugPrintfProcess, PlainTextIsPrintedAndLoggedWithoutWaiting) {
  Child child(Directory(), [] { DebugPrintf("abc"); });
  // Nothing is typed and the input stays open, so a wait inside `DebugPrintf` would run into the
  // limit here.
  ASSERT_TRUE(child.ReadUntilEnd(kChildLimit)) << "returned without any input";
  EXPECT_EQ(child.ExitStatus(), 0);
  EXPECT_EQ(child.console, "***DEBUG*abc");
  // The line break goes to the file alone; the console gets the text without one.
  EXPECT_EQ(LogFile(), "***DEBUG*abc\r\n");
}

TEST_F(DebugPrintfProcess, PlainTextIsNeitherCutNorReadAsFormat) {
  // Far beyond the 18 characters a piece and the 255 a text argument may add: those cuts do not
  // apply to plain text.
  const std::string text(2000, 'p');
  Child child(Directory(), [&] { DebugPrintf(text.c_str()); });
  ASSERT_TRUE(child.ReadUntilEnd(kChildLimit));
  EXPECT_EQ(child.console, "***DEBUG*" + text);
  EXPECT_EQ(LogFile(), "***DEBUG*" + text + "\r\n");
}

TEST_F(DebugPrintfProcess, LineFromDirectivesWaitsForOneCharacter) {
  const std::string line = "***DEBUG*###DRIVER: KESTA, PID=12 wykonal rozkaz RESUME Serwera ###\n";
  Child child(Directory(), [] {
    DebugPrintf("%s%s%s%d%s", "###DRIVER: ", "KESTA", ", PID=", 12,
                " wykonal rozkaz RESUME Serwera ###\n");
    // Marks the return from `DebugPrintf`: as long as the marker is missing from the console, the
    // call is still waiting.
    std::fputs("<returned>", stdout);
  });
  // The line has to reach the pipe before the wait begins. Text left in the child's buffer would
  // not show up here, and the test would fail.
  ASSERT_TRUE(child.ReadUntilConsoleHas(line, kChildLimit));
  EXPECT_FALSE(child.ReadUntilEnd(kStillWaiting)) << "returned before any input";
  EXPECT_EQ(child.console, line);

  child.Type("x");
  ASSERT_TRUE(child.ReadUntilEnd(kChildLimit));
  EXPECT_EQ(child.console, line + "<returned>");
  // The line with its own break, then the two further breaks.
  EXPECT_EQ(LogFile(),
            "***DEBUG*###DRIVER: KESTA, PID=12 wykonal rozkaz RESUME Serwera ###\r\n\r\n\r\n\r\n");
}

TEST_F(DebugPrintfProcess, EndOfInputEndsTheWait) {
  Child child(Directory(), [] { DebugPrintf("n=%d5!", 42); });
  ASSERT_TRUE(child.ReadUntilConsoleHas("***DEBUG*n=00042!", kChildLimit));
  // No character is typed: the end of input must end the wait just as a character does.
  child.CloseInput();
  ASSERT_TRUE(child.ReadUntilEnd(kChildLimit));
  EXPECT_EQ(child.ExitStatus(), 0);
  // The text has no break of its own, so three follow it: the one that ends the line and the two
  // further ones. A line with its own "\n" has four.
  EXPECT_EQ(LogFile(), "***DEBUG*n=00042!\r\n\r\n\r\n");
}

TEST_F(DebugPrintfProcess, TheWaitTakesOneCharacterOnly) {
  Child child(Directory(), [] {
    DebugPrintf("%d", 1);
    std::printf("<next %c>", std::getchar());
  });
  // The 'a' ends the wait, and the 'b' must be left for the `getchar` after it. Had the call
  // emptied the input, "<next b>" could not appear.
  child.Type("ab");
  ASSERT_TRUE(child.ReadUntilEnd(kChildLimit));
  EXPECT_EQ(child.console, "***DEBUG*1<next b>");
}

TEST_F(DebugPrintfProcess, NineteenPiecesAreRefusedWithoutLogOrWait) {
  const std::string format = Directives(19);
  // Three arguments for nineteen directives do no harm to the test, because the format is refused
  // for its number of pieces.
  Child child(Directory(), [&] { DebugPrintf(format.c_str(), 1, 2, 3); });
  ASSERT_TRUE(child.ReadUntilEnd(kChildLimit)) << "returned without any input";
  // The message stands without the "***DEBUG*" prefix and goes to the console only.
  EXPECT_EQ(child.console, "ERROR: funkcji Printf, za duzo parametrow !!!");
  EXPECT_FALSE(LogFileExists());
}

TEST_F(DebugPrintfProcess, AssembledLineIsPrintedAsPlainText) {
  // The arguments bring percent signs into the finished line. If that line were used as a printf
  // format, "%s" and "%n" would be carried out instead of shown.
  Child child(Directory(), [] { DebugPrintf("%s|%s", "100%d %s %n", "%%"); });
  child.CloseInput();
  ASSERT_TRUE(child.ReadUntilEnd(kChildLimit));
  EXPECT_EQ(child.console, "***DEBUG*100%d %s %n|%%");
  EXPECT_EQ(LogFile(), "***DEBUG*100%d %s %n|%%\r\n\r\n\r\n");
}

TEST_F(DebugPrintfProcess, ALogFileThatCannotBeOpenedIsSkippedSilently) {
  // A directory under the log's name makes opening it for writing fail for every user, root
  // included, which taking away permissions would not.
  ASSERT_EQ(mkdir((Directory() + "/debug.txt").c_str(), 0700), 0);
  Child child(Directory(), [] {
    DebugPrintf("plain");
    DebugPrintf("%s", "directive");
  });
  // The plain line returns at once and the second one waits, so both texts are on the console
  // before anything is typed.
  ASSERT_TRUE(child.ReadUntilConsoleHas("***DEBUG*plain***DEBUG*directive", kChildLimit));
  EXPECT_FALSE(child.ReadUntilEnd(kStillWaiting)) << "the wait still happens";
  child.Type("\n");
  ASSERT_TRUE(child.ReadUntilEnd(kChildLimit));
  EXPECT_EQ(child.ExitStatus(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(Directory() + "/debug.txt"));
  EXPECT_TRUE(std::filesystem::is_empty(Directory() + "/debug.txt"));
}

TEST_F(DebugPrintfProcess, NulCharacterReachesNeitherConsoleNorFile) {
  // The zero adds nothing but the "b" behind its directive stays, so the pieces join to "a", "b",
  // "c".
  Child child(Directory(), [] { DebugPrintf("a%cb%c", 0, 'c'); });
  child.CloseInput();
  ASSERT_TRUE(child.ReadUntilEnd(kChildLimit));
  EXPECT_EQ(child.console, "***DEBUG*abc");
  EXPECT_EQ(LogFile(), "***DEBUG*abc\r\n\r\n\r\n");
}

TEST_F(DebugPrintfProcess, FWritesToTheExtendedName) {
  Child child(Directory(), [] { DebugPrintf("%F%s", ".1", "x"); });
  child.CloseInput();
  ASSERT_TRUE(child.ReadUntilEnd(kChildLimit));
  // The suffix decides where the whole line goes and adds nothing to its text; the usual
  // "debug.txt" is not even created.
  EXPECT_EQ(ReadFile(Directory() + "/debug.txt.1"), "***DEBUG*x\r\n\r\n\r\n");
  EXPECT_FALSE(LogFileExists());
}

TEST(DebugLogAppend, AppendsWithCrLfLineBreaks) {
  TemporaryDirectory directory;
  const std::string path = directory.Path() + "/log.txt";
  // Runs in the test process itself with a full path, as no console or wait is involved. The break
  // inside the text becomes "\r\n", each call adds one at its end, and the second call must keep
  // what the first wrote.
  DebugLogAppend(path.c_str(), "one\ntwo");
  DebugLogAppend(path.c_str(), "three");
  EXPECT_EQ(ReadFile(path), "one\r\ntwo\r\nthree\r\n");
}

}  // namespace
