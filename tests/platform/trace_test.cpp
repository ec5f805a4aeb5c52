// The diagnostic trace: the sink's lines and its failure to open, and what the COM devices
// write to it and report for an open that fails, over real pseudo-terminals and links.
#include "platform/trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comm_fixture.h"
#include "platform/comm/comm_device.h"
#include "platform/linux/pseudo_terminal.h"

namespace {

using comm_test::DosDevicesDir;

// The tests also spell this number out as "COM3" and "com3", so it cannot be changed here alone.
constexpr int kCom = 3;

// KESTA_TRACE names a fresh file in the test's dosdevices directory while the test runs.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tracePath_ = dir_.Path() + "/trace.log";
    ::setenv(platform::kTraceVariable, tracePath_.c_str(), 1);
    // The choice to trace or not is kept once made, so a changed variable counts only after this
    // reset.
    platform::ResetTraceForTesting();
  }
  void TearDown() override {
    ::unsetenv(platform::kTraceVariable);
    // Drops the choice made for this test's file, so that the next test does not start with it.
    platform::ResetTraceForTesting();
  }

  // Reads the file afresh on each call, while the trace may still be in use. A file that does not
  // exist gives no lines instead of a failure, which the test without the variable relies on.
  std::vector<std::string> Lines() const {
    std::ifstream file(tracePath_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }
  std::string Text() const {
    std::ostringstream all;
    for (const std::string& line : Lines()) all << line << '\n';
    return all.str();
  }

  DosDevicesDir dir_;
  std::string tracePath_;
};

// A line's fields after its two time stamps, once its form has been checked.
struct TraceFields {
  std::string pid;
  std::string source;
  std::string text;
};

// Characters other than '9' must be equal, so ".123456" fits ".999999" and "0123456" does not. The
// length check comes first because the loop indexes both views by the mask's size, and the cast
// keeps a negative char out of isdigit, where it would be undefined.
bool Matches(std::string_view text, std::string_view mask) {  // mask: '9' a digit
  if (text.size() != mask.size()) return false;
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != mask[i])
      return false;
  return true;
}

// The check for empty is needed because all_of is true of an empty range; without it ".123456"
// would pass as a time with no seconds.
bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

// "<UTC time> <monotonic seconds> <pid> <source> <text>"
bool ParseLine(const std::string& line, TraceFields& fields) {
  std::istringstream in(line);
  std::string wall, monotonic;
  if (!(in >> wall >> monotonic >> fields.pid >> fields.source)) return false;
  // The extraction stops in front of the blank after the source. Taking exactly that one character
  // leaves the text as it was written, with its own blanks.
  in.get();
  std::getline(in, fields.text);
  const std::size_t point = monotonic.find('.');
  // The test for the point has to precede the substr calls, since substr(npos) throws. "12.345678"
  // is checked as "12" and ".345678".
  return Matches(wall, "9999-99-99T99:99:99.999999Z") && point != std::string::npos &&
         AllDigits(monotonic.substr(0, point)) && Matches(monotonic.substr(point), ".999999") &&
         AllDigits(fields.pid) && !fields.text.empty();
}

TEST_F(TraceTest, LinesCarryBothClocksTheProcessAndTheSourceAndDumpsSplitLikeTheWireLog) {
  ASSERT_TRUE(platform::TraceOn());
  platform::TraceLine("COM3", "open /dev/pts/9: ok");
  // Two bytes more than one line holds, which forces a second, short line.
  std::vector<std::uint8_t> bytes(platform::kTraceBytesPerLine + 2);
  // The values run from F0 to FF and then wrap to 00, so each byte's place in the dump can be told
  // from its value.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xF0 + i);
  platform::TraceBytes("COM3", "tx", bytes.data(), bytes.size());
  const std::vector<std::string> lines = Lines();
  // One line from TraceLine and two from the split dump.
  ASSERT_EQ(lines.size(), 3u) << Text();
  std::vector<std::string> texts;
  for (const std::string& line : lines) {
    TraceFields fields;
    ASSERT_TRUE(ParseLine(line, fields)) << line;
    EXPECT_EQ(fields.pid, std::to_string(::getpid()));
    EXPECT_EQ(fields.source, "COM3");
    texts.push_back(fields.text);
  }
  EXPECT_EQ(texts[0], "open /dev/pts/9: ok");
  EXPECT_EQ(texts[1].substr(0, 12), "tx F0 F1 F2 ");
  // "tx" takes two characters and each byte three, a blank and two digits, so no blank may trail
  // the last byte.
  EXPECT_EQ(texts[1].size(), 2 + 3 * platform::kTraceBytesPerLine);
  // The prefix is repeated on the second line. Its first byte is 10 when a line holds 32 bytes:
  // 0xF0 + 32 = 0x110, cut to 0x10.
  EXPECT_EQ(texts[2], "tx 10 11");
}

TEST_F(TraceTest, LinesOfManyThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 500;
  ASSERT_TRUE(platform::TraceOn());
  std::vector<std::thread> threads;
  // Each thread captures its own copy of t, because the loop goes on changing the variable while
  // the threads run.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      const std::string source = "COM" + std::to_string(t + 1);
      for (int i = 0; i < kLinesEach; ++i)
        platform::TraceLine(source, "line " + std::to_string(i) + " of thread " + source);
    });
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> lines = Lines();
  // 8 threads of 500 lines make 4000; a lost line or a stray line break changes the count.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesEach));
  for (const std::string& line : lines) {
    TraceFields fields;
    ASSERT_TRUE(ParseLine(line, fields)) << line;
    // The source stands both in its field and at the end of the text, so a line pieced together
    // from two threads shows as a mismatch.
    EXPECT_TRUE(fields.text.ends_with(" of thread " + fields.source)) << line;
  }
}

TEST_F(TraceTest, AFileThatCannotBeOpenedWarnsOnceAndTracesNothing) {
  const std::string unopenable = dir_.Path() + "/no-such-dir/trace.log";
  ::setenv(platform::kTraceVariable, unopenable.c_str(), 1);
  // SetUp has already pointed the trace at a usable file, so the new path needs a reset of its
  // own.
  platform::ResetTraceForTesting();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(platform::TraceOn());
  // The second call falls within the same capture, and the warning is compared whole, so a
  // repeated warning would fail the test.
  EXPECT_FALSE(platform::TraceOn());
  const std::string warning = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(warning, "kesta: cannot open the trace file " + unopenable +
                         ": No such file or directory (errno 2); no trace is written\n");
}

TEST_F(TraceTest, WithoutTheVariableNothingIsWritten) {
  ::unsetenv(platform::kTraceVariable);
  platform::ResetTraceForTesting();
  EXPECT_FALSE(platform::TraceOn());
  // The directory holds no com3 link, so this open fails. With tracing on it would leave a resolve
  // line, as the NoLink row below shows, which makes the empty file meaningful.
  const platform::DeviceHandle port = platform::OpenCommDevice("COM3", true);
  EXPECT_EQ(port, platform::kInvalidDevice);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(TraceTest, TracingToAFileIsTheSameAsTheVariable) {
  ::unsetenv(platform::kTraceVariable);
  platform::ResetTraceForTesting();
  EXPECT_FALSE(platform::TraceOn());  // decided off, as a program's first look finds it
  // No reset comes between: the call itself has to overturn the choice already made. It sets the
  // variable too, which TearDown then removes.
  platform::TraceToFile(tracePath_);
  ASSERT_TRUE(platform::TraceOn());
  EXPECT_STREQ(std::getenv(platform::kTraceVariable), tracePath_.c_str());
  platform::TraceLine("COM3", "told");
  ASSERT_EQ(Lines().size(), 1U);
  TraceFields fields;
  ASSERT_TRUE(ParseLine(Lines()[0], fields)) << Lines()[0];
  EXPECT_EQ(fields.text, "told");
}

// The wire as the trace shows it: resolution, open, settings, lines, bytes both ways, close.
TEST_F(TraceTest, APortsLifeOnAPseudoTerminalIsTracedWithEveryByte) {
  auto pty = platform::PseudoTerminal::Create();
  ASSERT_TRUE(pty && pty->LinkAs(dir_.Path(), kCom));
  // Opened by the device path form of the name, yet the trace lines must still carry plain COM3 as
  // their source.
  comm_test::OpenPort port(platform::OpenCommDevice("\\\\.\\COM3", true));
  ASSERT_NE(port.Get(), platform::kInvalidDevice);
  platform::LineSettings settings;
  // The settings are read first and only some fields changed; the 8 data bits and 1 stop bit of
  // the expected "8E1" are those the port already had.
  ASSERT_TRUE(platform::GetLineSettings(port.Get(), settings));
  settings.baudRate = 38400;
  settings.parity = platform::kEvenParity;
  // Added with OR so that the flags already set stay as they are; the expected line still shows
  // dtr=on and rts=on.
  settings.flags |= platform::kFlagOutxCtsFlow;
  ASSERT_TRUE(platform::SetLineSettings(port.Get(), settings));
  ASSERT_TRUE(platform::SetTimeouts(port.Get(), comm_test::UnitTimeouts(1000, 1000)));

  const std::uint8_t sent[] = {0x1B, 0x01, 0xFF, 0x00};
  platform::AsyncTransfer write = comm_test::NewTransfer();
  std::uint32_t count = 0;
  platform::StartWrite(port.Get(), sent, sizeof sent, count, write);
  // The result of StartWrite is not looked at, as the transfer itself tells when the write is
  // done.
  ASSERT_TRUE(comm_test::Completed(write));
  std::uint8_t atDevice[sizeof sent] = {};
  std::size_t got = 0;
  // One read may return fewer than the four bytes, so the parts are gathered. A result of zero or
  // less ends the test instead of looping on.
  while (got < sizeof sent) {
    const long n = pty->Read(atDevice + got, sizeof sent - got, 5000);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  // Sent only after the four bytes have arrived, which fixes the order of the tx and rx lines in
  // the trace.
  const std::uint8_t answer[] = {0x06, 0x00};
  ASSERT_TRUE(pty->Write(answer, sizeof answer));
  std::uint8_t read[sizeof answer] = {};
  platform::AsyncTransfer reading = comm_test::NewTransfer();
  platform::StartRead(port.Get(), read, sizeof read, count, reading);
  ASSERT_TRUE(comm_test::Completed(reading));
  ASSERT_TRUE(platform::GetTransferResult(port.Get(), reading, count, true));
  ASSERT_EQ(count, sizeof answer);
  // Closed by hand before the trace is read; left to the destructor, the "closed" line would come
  // too late for the comparison.
  port.Close();

  std::vector<std::string> texts;
  for (const std::string& line : Lines()) {
    TraceFields fields;
    ASSERT_TRUE(ParseLine(line, fields)) << line;
    EXPECT_EQ(fields.source, "COM3");
    texts.push_back(fields.text);
  }
  const std::string link = dir_.Path() + "/com3";
  const std::vector<std::string> expected = {
      "resolve " + link + " -> " + pty->SubordinatePath(),
      "open " + link + ": ok",
      "lines cts=on dsr=on rlsd=on ring=off",
      "line 38400 8E1 cts-flow dtr=on rts=on: ok",
      "tx 1B 01 FF 00",
      "rx 06 00",
      "closed",
  };
  // The whole list is compared, so an extra, missing or reordered line fails as well.
  EXPECT_EQ(texts, expected) << Text();
}

// What an open that fails leaves in the trace and in the report a program tells its user.
struct FailedOpen {
  const char* name;
  // Sets up the failure in the test's directory. It returns void because the ASSERT macros can be
  // used only in such functions, and it hands what must outlive it to the caller through holder
  // and pty.
  void (*arrange)(const std::string& dir, comm_test::OpenPort& holder,
                  std::unique_ptr<platform::PseudoTerminal>& pty);
  // Looked for as a part of the whole trace, so it starts at the source and leaves out the time
  // stamps and the process number, which vary.
  const char* traced;  // in the trace, "<dir>" for the directory
  const char* told;    // in the explanation, "<dir>" for the directory
};

std::string WithDir(std::string text, const std::string& dir) {
  // Replaces each mark, 5 characters long, searching from the start every time; this ends only
  // because the directory's own path does not contain "<dir>".
  for (std::size_t at; (at = text.find("<dir>")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

void PrintTo(const FailedOpen& row, std::ostream* out) { *out << row.name; }

const FailedOpen kFailedOpens[] = {
    {"NoLink",
     [](const std::string&, comm_test::OpenPort&, std::unique_ptr<platform::PseudoTerminal>&) {},
     "COM3 resolve no link <dir>/com3: No such file or directory (errno 2); KESTA_DOSDEVICES "
     "is set: no fallback device",
     "COM3: no link <dir>/com3 (No such file or directory (errno 2)); add one that names the "
     "printer's serial device, for example: ln -s /dev/ttyUSB0 <dir>/com3"},
    {"DanglingLink",
     [](const std::string& dir, comm_test::OpenPort&, std::unique_ptr<platform::PseudoTerminal>&) {
       // symlink does not require its target to exist, so the link resolves and it is the open
       // that fails. The trace names the link, the explanation its target as well.
       ASSERT_EQ(::symlink((dir + "/gone").c_str(), (dir + "/com3").c_str()), 0);
     },
     "COM3 open <dir>/com3: failed, No such file or directory (errno 2), system error 2",
     "COM3: <dir>/gone (link <dir>/com3): No such file or directory (errno 2); the link names "
     "a device that is not there: plug it in or correct the link (ln -sf DEVICE <dir>/com3)"},
    {"HeldByThisProcess",
     [](const std::string& dir, comm_test::OpenPort& holder,
        std::unique_ptr<platform::PseudoTerminal>& pty) {
       pty = platform::PseudoTerminal::Create();
       ASSERT_TRUE(pty && pty->LinkAs(dir, kCom));
       // The first open succeeds and stays in holder, so the test's own open of the same port is
       // the one refused.
       holder.Reset(platform::OpenCommDevice("COM3", true));
       ASSERT_NE(holder.Get(), platform::kInvalidDevice);
     },
     "COM3 open <dir>/com3: failed, Resource temporarily unavailable (errno 11), system error 5",
     "another program holds the port (flock or TIOCEXCL): end it first"},
    {"PlainFile",
     [](const std::string& dir, comm_test::OpenPort&, std::unique_ptr<platform::PseudoTerminal>&) {
       // The temporary stream is closed at the end of the statement, so the file is complete
       // before it is linked. Opening a regular file succeeds, hence the "ok" in the trace beside
       // the remark on what it is.
       std::ofstream(dir + "/plain").put('x');
       ASSERT_EQ(::symlink((dir + "/plain").c_str(), (dir + "/com3").c_str()), 0);
     },
     "COM3 open <dir>/com3: ok, not a serial device but a regular file",
     "COM3: <dir>/plain (link <dir>/com3): not a serial device but a regular file; link COM3 "
     "to a serial device"},
};

// TraceTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class FailedOpenTest : public TraceTest, public ::testing::WithParamInterface<FailedOpen> {};

TEST_P(FailedOpenTest, TheTraceAndTheReportNameTheDeviceAndTheSystemsReason) {
  const FailedOpen& row = GetParam();
  // Kept in the test's scope so that a held port and its pseudo-terminal last through the open
  // below.
  comm_test::OpenPort holder;
  std::unique_ptr<platform::PseudoTerminal> pty;
  row.arrange(dir_.Path(), holder, pty);
  comm_test::OpenPort port(platform::OpenCommDevice("COM3", true));
  platform::ComOpenReport report;
  // Asked after the open under test: in the held case an earlier open succeeded, and the report
  // has to be about the later one.
  ASSERT_TRUE(platform::LastComOpen(report));
  EXPECT_EQ(report.comNumber, kCom);
  EXPECT_NE(Text().find(WithDir(row.traced, dir_.Path())), std::string::npos) << Text();
  EXPECT_NE(platform::ExplainComOpen(report).find(WithDir(row.told, dir_.Path())),
            std::string::npos)
      << platform::ExplainComOpen(report);
}

// The row names become parts of test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FailedOpenTest, ::testing::ValuesIn(kFailedOpens),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
