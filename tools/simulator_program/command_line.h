// The command line of the simulators: --help and --version, a table of options that take a
// value and of flags, and the one form of a refusal (the program's name, the reason and the
// one-line usage on standard error), so that every simulator reads and refuses alike.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace toolcli {

// What a program tells of itself.
struct ProgramTexts {
  const char* name;       // "kesta-printer-sim"
  const char* usage;      // the --help text, written as it stands
  const char* usageLine;  // the one line shown under a refusal
  const char* version;    // the --version line, with its line break
};

// An option's value read into the settings; false for a bad value, with `error` telling why
// where there is more to say than the value itself.
template <typename Settings>
using ValueOption = std::function<bool(Settings&, std::string_view value, std::string& error)>;

template <typename Settings>
using FlagOption = std::function<void(Settings&)>;

template <typename Settings>
struct OptionTable {
  std::map<std::string_view, FlagOption<Settings>> flags;
  std::map<std::string_view, ValueOption<Settings>> values;
};

// --help and -h write the usage, --version the version, on standard output, and end the
// program with status 0; any other argument returns.
void AnswerInformationRequest(const ProgramTexts& texts, std::string_view argument);

// A bad command line: the program's name, the reason and the one-line usage on standard error.
void ReportBadUsage(const ProgramTexts& texts, const std::string& reason);

// Why a value was refused: "bad value for NAME: VALUE", with the option's own reason behind.
std::string BadValueReason(std::string_view name, std::string_view value, const std::string& error);

// A value that names something (a path, a directory) must not be empty.
bool StoreNonEmpty(std::string& target, std::string_view value);

// Reads every argument into `settings` through the table; false, with the refusal reported,
// on an unknown option, a missing value or a bad value.
template <typename Settings>
bool ReadOptions(int argc, char** argv, const ProgramTexts& texts,
                 const OptionTable<Settings>& table, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    AnswerInformationRequest(texts, name);
    if (const auto flag = table.flags.find(name); flag != table.flags.end()) {
      flag->second(settings);
      continue;
    }
    const auto option = table.values.find(name);
    if (option == table.values.end()) {
      ReportBadUsage(texts, "unknown option " + std::string(name));
      return false;
    }
    if (i + 1 == argc) {
      ReportBadUsage(texts, std::string(name) + " needs a value");
      return false;
    }
    std::string error;
    const std::string_view value = argv[++i];
    if (!option->second(settings, value, error)) {
      ReportBadUsage(texts, BadValueReason(name, value, error));
      return false;
    }
  }
  return true;
}

}  // namespace toolcli
