// The simulators' command-line reader: options with values and flags read into the settings,
// and each way of refusing a command line with its reason under the program's name.
#include "tools/simulator_program/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The tests fill this struct through toolcli::ReadOptions, with a table of one flag and two valued
// options. The Read helper turns a list of arguments into an argv and captures standard error, so
// that a test can compare the settings or the exact refusal text. Requests for help and version go
// to toolcli::AnswerInformationRequest and are judged by how the process exits.
struct Settings {
  std::string path;
  int count = 0;
  bool quiet = false;
};

const toolcli::ProgramTexts kTexts{"kesta-test-sim", "usage: all of it\n", "usage: one line",
                                   "kesta-test-sim 1.0\n"};

// Flags come first, then the options that take a value. A setter that returns false refuses the
// value, and the reason is optional: --path gives none, so its message ends after the value.
const toolcli::OptionTable<Settings> kOptions{
    {{"--quiet", [](Settings& s) { s.quiet = true; }}},
    {{"--path", [](Settings& s, std::string_view v,
                   std::string&) { return toolcli::StoreNonEmpty(s.path, v); }},
     {"--count", [](Settings& s, std::string_view v, std::string& error) {
        if (v != "1" && v != "2") {
          error = "one or two";
          return false;
        }
        // Only "1" or "2" gets this far, so one digit is enough: '2' - '0' is 2.
        s.count = v[0] - '0';
        return true;
      }}}};

// Reads `args` behind a program name; what standard error received goes to `errors`.
bool Read(std::vector<std::string> args, Settings& settings, std::string& errors) {
  // The name goes in before the pointers are taken, because an insert could move the strings that
  // argv points into.
  args.insert(args.begin(), "kesta-test-sim");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  testing::internal::CaptureStderr();
  const bool read =
      toolcli::ReadOptions(static_cast<int>(argv.size()), argv.data(), kTexts, kOptions, settings);
  errors = testing::internal::GetCapturedStderr();
  return read;
}

TEST(ToolCommandLine, ReadsValuesAndFlagsInAnyOrder) {
  Settings settings;
  std::string errors;
  ASSERT_TRUE(Read({"--count", "2", "--quiet", "--path", "/tmp/x"}, settings, errors));
  EXPECT_EQ(settings.path, "/tmp/x");
  EXPECT_EQ(settings.count, 2);
  EXPECT_TRUE(settings.quiet);
  EXPECT_EQ(errors, "");
}

struct Refusal {
  const char* name;
  std::vector<std::string> args;
  const char* errors;
};

class ToolCommandLineRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(ToolCommandLineRefusal, NamesTheReasonAndTheUsage) {
  Settings settings;
  std::string errors;
  EXPECT_FALSE(Read(GetParam().args, settings, errors));
  // The whole text is compared, so the order of reason and short usage, and each line end, is part
  // of the expectation.
  EXPECT_EQ(errors, GetParam().errors);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolCommandLineRefusal,
    testing::Values(
        Refusal{"UnknownOption",
                {"--bogus", "1"},
                "kesta-test-sim: unknown option --bogus\nusage: one line\n"},
        Refusal{"NoOption", {"file"}, "kesta-test-sim: unknown option file\nusage: one line\n"},
        Refusal{"MissingValue",
                {"--quiet", "--count"},
                "kesta-test-sim: --count needs a value\nusage: one line\n"},
        Refusal{"EmptyPath",
                {"--path", ""},
                "kesta-test-sim: bad value for --path: \nusage: one line\n"},
        Refusal{"BadValueWithReason",
                {"--count", "3"},
                "kesta-test-sim: bad value for --count: 3: one or two\nusage: one line\n"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// EXPECT_EXIT runs each request in a child process, so the exit does not end the test program. The
// empty pattern matches whatever is written to standard error.
TEST(ToolCommandLineDeathTest, HelpAndVersionEndTheProgramWell) {
  for (const char* request : {"--help", "-h", "--version"}) {
    EXPECT_EXIT(toolcli::AnswerInformationRequest(kTexts, request), testing::ExitedWithCode(0), "")
        << request;
  }
  toolcli::AnswerInformationRequest(kTexts, "--helpful");  // any other argument returns
}

}  // namespace
