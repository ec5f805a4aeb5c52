// The loader's command line: a COM number reads as a typed one does (the same bases and the low
// eight bits), but only as a whole argument; the forms users type (-p N, --port=N, a --port
// path) are taken, and a repeated option or any other word is a bad command line.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "loader/options.h"

namespace {

using loader::OptionsRequest;

// One command line and what it must parse to. An empty `port` means no number was given, which
// differs from port 0. `trace` comes last with a default, so rows without a trace file can leave
// it out. In BadUsage rows the fields after `request` are placeholders and are not compared.
struct OptionsCase {
  std::vector<const char*> args;
  OptionsRequest request;
  std::optional<int> port;
  std::string device;
  bool noWait;
  std::string trace = {};
};

// Joins the arguments into a legal gtest name: "--port" "3" becomes Args___port_3_, while
// "--port=3" becomes Args___port_is_3_. An empty argument is written as "empty", so that it still
// shows in the name and keeps its row apart from the one without it.
void PrintTo(const OptionsCase& c, std::ostream* os) {
  *os << "Args_";
  for (const char* arg : c.args) {
    std::string word;
    for (const char ch : std::string_view(arg)) {
      if (ch == '=') {
        word += "_is_";  // "--port=3" and "--port 3" are cases of their own
      } else {
        // isalnum is undefined for negative values other than EOF, hence the cast of a possibly
        // signed char.
        word += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      }
    }
    *os << (word.empty() ? "empty" : word) << "_";
  }
}

class Options : public testing::TestWithParam<OptionsCase> {};

TEST_P(Options, AreReadAsTheLoaderTakesThem) {
  // The first entry stands for the program's name, as in main's argv; the options under test
  // follow it.
  std::vector<const char*> argv = {"kesta-loader"};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  const loader::ParsedOptions parsed =
      loader::ParseOptions(static_cast<int>(argv.size()), argv.data());
  // Fatal on a mismatch, since the fields below mean nothing under another request; the parser's
  // own complaint is printed with it.
  ASSERT_EQ(parsed.request, GetParam().request) << parsed.problem;
  if (parsed.request == OptionsRequest::BadUsage) {
    EXPECT_FALSE(parsed.problem.empty());
    return;
  }
  // Must stay an ASSERT: it stops the test before an empty parsed port could be dereferenced
  // below.
  ASSERT_EQ(parsed.options.port.has_value(), GetParam().port.has_value());
  if (GetParam().port) {
    EXPECT_EQ(*parsed.options.port, *GetParam().port);
  }
  EXPECT_EQ(parsed.options.device, GetParam().device);
  EXPECT_EQ(parsed.options.noWait, GetParam().noWait);
  EXPECT_EQ(parsed.options.trace, GetParam().trace);
}

constexpr auto kRun = OptionsRequest::Run;
constexpr auto kBad = OptionsRequest::BadUsage;

// Numbers follow C prefixes and keep their low eight bits: "010" is octal 8, 257 = 0x101 gives 1,
// 256 gives 0 and -1 gives 255. "08" is refused because 8 is no octal digit. A path after --port
// lands in `device`, but a bare "tty" is taken only by --device. -p and --port count as one
// option, so giving both is a repeat; a --port path also clashes with --device, while a --port
// number does not. -p takes its value only as the next argument. --help wins over the unknown word
// behind it.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, Options,
    testing::Values(
        OptionsCase{{}, kRun, std::nullopt, "", false},
        OptionsCase{{"--port", "3"}, kRun, 3, "", false},
        OptionsCase{{"--port", "0x3"}, kRun, 3, "", false},
        OptionsCase{{"--port", "010"}, kRun, 8, "", false},
        OptionsCase{{"--port", "257"}, kRun, 1, "", false},
        OptionsCase{{"--port", "256"}, kRun, 0, "", false},
        OptionsCase{{"--port", "-1"}, kRun, 255, "", false},
        OptionsCase{
            {"--no-wait", "--device", "/dev/ttyUSB0"}, kRun, std::nullopt, "/dev/ttyUSB0", true},
        OptionsCase{{"--device", "tty", "--port", "7"}, kRun, 7, "tty", false},
        OptionsCase{{"--help", "--bogus"}, OptionsRequest::Help, std::nullopt, "", false},
        OptionsCase{{"--version"}, OptionsRequest::Version, std::nullopt, "", false},
        OptionsCase{{"--port", "08"}, kBad, std::nullopt, "", false},
        OptionsCase{{"--port", "3x"}, kBad, std::nullopt, "", false},
        OptionsCase{{"--port", " 3"}, kBad, std::nullopt, "", false},
        OptionsCase{{"--port", ""}, kBad, std::nullopt, "", false},
        OptionsCase{{"--port"}, kBad, std::nullopt, "", false},
        OptionsCase{{"--device", ""}, kBad, std::nullopt, "", false},
        OptionsCase{{"3"}, kBad, std::nullopt, "", false},
        OptionsCase{{"-p", "3"}, kRun, 3, "", false},
        OptionsCase{{"--port=0x3"}, kRun, 3, "", false},
        OptionsCase{{"--device=/dev/ttyUSB0"}, kRun, std::nullopt, "/dev/ttyUSB0", false},
        OptionsCase{{"--port", "/dev/ttyUSB0"}, kRun, std::nullopt, "/dev/ttyUSB0", false},
        OptionsCase{{"-p", "./tty", "--no-wait"}, kRun, std::nullopt, "./tty", true},
        OptionsCase{{"-h"}, OptionsRequest::Help, std::nullopt, "", false},
        OptionsCase{{"--trace", "t.log"}, kRun, std::nullopt, "", false, "t.log"},
        OptionsCase{{"--trace=t.log", "-p", "2"}, kRun, 2, "", false, "t.log"},
        OptionsCase{{"--list"}, OptionsRequest::List, std::nullopt, "", false},
        OptionsCase{{"--port", "3", "-p", "4"}, kBad, std::nullopt, "", false},
        OptionsCase{{"--port=3", "--port", "3"}, kBad, std::nullopt, "", false},
        OptionsCase{{"--port", "/dev/a", "--device", "/dev/b"}, kBad, std::nullopt, "", false},
        OptionsCase{{"--device", "a", "--device=a"}, kBad, std::nullopt, "", false},
        OptionsCase{{"--no-wait", "--no-wait"}, kBad, std::nullopt, "", false},
        OptionsCase{{"--trace", "a", "--trace", "b"}, kBad, std::nullopt, "", false},
        OptionsCase{{"--list", "--list"}, kBad, std::nullopt, "", false},
        OptionsCase{{"--no-wait=1"}, kBad, std::nullopt, "", false},
        OptionsCase{{"--trace", ""}, kBad, std::nullopt, "", false},
        OptionsCase{{"--trace"}, kBad, std::nullopt, "", false},
        OptionsCase{{"--port", "tty"}, kBad, std::nullopt, "", false},
        OptionsCase{{"--port="}, kBad, std::nullopt, "", false},
        OptionsCase{{"-p3"}, kBad, std::nullopt, "", false},
        OptionsCase{{"-p=4"}, kBad, std::nullopt, "", false}),
    testing::PrintToStringParamName());

// Searches for parts of the text, so the program's own version may change freely. The firmware
// part is pinned and has to be updated together with a built-in image of another version.
TEST(Options, TellTheFirmwareBuiltIn) {
  const std::string version = loader::ProgramVersionText();
  EXPECT_NE(version.find("kesta-loader "), std::string::npos) << version;
  EXPECT_NE(version.find("firmware 1.09 of 08.08.2008"), std::string::npos) << version;
}

}  // namespace
