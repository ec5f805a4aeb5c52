// The options take their value from the next argument or after "=" (--port 3, --port=3); each
// may be given once. A plain line and a printer of a configuration file exclude each other.
#include "probe/probe_options.h"

#include <array>
#include <charconv>
#include <limits>
#include <string_view>

namespace probe {

namespace {

// The printer, port and text limits all fit in eight bits, so the casts to std::uint8_t in
// TakeValue lose nothing. The error messages there spell the same numbers out.
constexpr std::uint8_t kLowestPrinter = 1;
constexpr std::uint8_t kHighestPrinter = 99;  // the printer numbers of a configuration file
constexpr std::uint32_t kLowestPort = 1;
constexpr std::uint32_t kHighestPort = 255;
constexpr std::uint32_t kHighestText = 255;
// The driver keeps its paths in text stores of 255 characters: a longer one would be cut.
constexpr std::size_t kMaxPathLength = 255;

struct ParityName {
  std::string_view name;
  std::uint8_t mode;
};
constexpr std::array<ParityName, 3> kParityNames{{
    {"none", driver::kParityModeNone},
    {"odd", driver::kParityModeOdd},
    {"even", driver::kParityModeEven},
}};

// A decimal number from `lowest` to `highest`, nothing else in the text.
std::optional<std::uint32_t> Number(std::string_view text, std::uint32_t lowest,
                                    std::uint32_t highest) {
  // from_chars skips no blanks and takes no plus sign, and a minus sign fails for an unsigned
  // type. A number too large for 32 bits comes back as an error, not wrapped.
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end must be the text's end: "12x" parses as 12 but stops at the x and is refused.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return {};
  if (value < lowest || value > highest) return {};
  return value;
}

// Serves one parse. A non-empty result_.error is the stop signal: Run takes no further argument
// once it is set, and the combination check is skipped.
class Parser {
 public:
  explicit Parser(const std::vector<std::string>& arguments) : arguments_(arguments) {}

  // next_ moves on before Take runs, so it already points at the following argument when Value
  // needs one.
  ParsedOptions Run() {
    while (result_.error.empty() && next_ < arguments_.size()) Take(arguments_[next_++]);
    if (result_.error.empty()) CheckCombination();
    return result_;
  }

 private:
  // The first error stays; a later one never replaces it.
  void Fail(std::string error) {
    if (result_.error.empty()) result_.error = std::move(error);
  }

  // The value of option `name`: after "=" in the same argument, or the next argument.
  std::optional<std::string> Value(std::string_view name, std::optional<std::string> inline_) {
    // An empty inline value counts as given: "--port=" does not reach for the next argument but
    // fails later as a number.
    if (inline_) return inline_;
    // The next argument is taken whatever it looks like: in "--text --help" the value is "--help",
    // which then fails as a number.
    if (next_ < arguments_.size()) return arguments_[next_++];
    Fail(std::string(name) + " needs a value");
    return {};
  }

  // Whether `name` comes for the first time.
  bool FirstTime(std::string_view name) {
    for (const std::string& seen : seen_) {
      if (seen == name) {
        Fail(std::string(name) + " is given twice");
        return false;
      }
    }
    // Names are kept without their "=" part, so "--port=3 --port 4" is caught as a repeat. Given
    // reads the same list.
    seen_.emplace_back(name);
    return true;
  }

  void Take(std::string_view argument) {
    std::string_view name = argument;
    std::optional<std::string> inline_;
    // Only the first "=" divides, so "--device=a=b" gives the value "a=b".
    if (const std::size_t equals = argument.find('='); equals != std::string_view::npos) {
      name = argument.substr(0, equals);
      inline_ = std::string(argument.substr(equals + 1));
    }
    if (!FirstTime(name)) return;
    if (name == "--help" || name == "--version") {
      if (inline_) return Fail(std::string(name) + " takes no value");
      (name == "--help" ? result_.options.help : result_.options.version) = true;
      return;
    }
    // Checked before Value, so an unknown option is reported as such even when nothing follows it.
    if (!IsValueOption(name)) return Fail("unknown option " + std::string(argument));
    if (const std::optional<std::string> value = Value(name, inline_)) TakeValue(name, *value);
  }

  // This list and the branches of TakeValue must agree: a name added only here would fall into the
  // last branch and be stored as the identifier file.
  static bool IsValueOption(std::string_view name) {
    for (std::string_view known : {"--config", "--printer", "--port", "--device", "--speed",
                                   "--parity", "--text", "--identifier-file"}) {
      if (name == known) return true;
    }
    return false;
  }

  void TakeValue(std::string_view name, const std::string& value) {
    ProbeOptions& o = result_.options;
    if (name == "--config") {
      TakePath(name, value, o.configFile);
    } else if (name == "--printer") {
      const auto number = Number(value, kLowestPrinter, kHighestPrinter);
      if (!number) return Fail("--printer takes a printer number 1 to 99");
      o.printer = static_cast<std::uint8_t>(*number);
    } else if (name == "--port") {
      const auto number = Number(value, kLowestPort, kHighestPort);
      if (!number) return Fail("--port takes a COM number 1 to 255");
      o.port = static_cast<std::uint8_t>(*number);
    } else if (name == "--device") {
      // RunProbe reads an empty device as none given, so an empty value is refused here.
      if (value.empty()) return Fail("--device needs a device");
      o.device = value;
    } else if (name == "--speed") {
      // The upper bound is the largest signed 32-bit value, so the cast below cannot turn
      // negative.
      const auto speed = Number(value, 1, std::numeric_limits<std::int32_t>::max());
      if (!speed) return Fail("--speed takes a speed in baud");
      o.speed = static_cast<std::int32_t>(*speed);
    } else if (name == "--parity") {
      TakeParity(value);
    } else if (name == "--text") {
      const auto number = Number(value, 0, kHighestText);
      if (!number) return Fail("--text takes a text number 0 to 255");
      o.text = static_cast<std::uint8_t>(*number);
    } else {
      TakePath(name, value, o.identifierFile);
    }
  }

  void TakePath(std::string_view name, const std::string& value, std::string& path) {
    // An empty path must not pass, because FromConfiguration takes an empty configFile to mean
    // that --config is absent.
    if (value.empty() || value.size() > kMaxPathLength) {
      return Fail(std::string(name) + " needs a path of 1 to 255 characters");
    }
    path = value;
  }

  void TakeParity(std::string_view value) {
    for (const ParityName& parity : kParityNames) {
      if (parity.name == value) {
        result_.options.parity = parity.mode;
        return;
      }
    }
    Fail("--parity takes none, odd or even");
  }

  // Asks what was typed, not what is stored: "--speed 9600" leaves the same value as the default,
  // yet it must still clash with --config.
  bool Given(std::string_view name) const {
    for (const std::string& seen : seen_) {
      if (seen == name) return true;
    }
    return false;
  }

  // Runs after the last argument, so the order of the options does not matter. --port and --device
  // may stand together, and --text and --identifier-file go with either kind of connection.
  void CheckCombination() {
    const ProbeOptions& o = result_.options;
    if (o.help || o.version) return;
    const bool plain = Given("--port") || Given("--device");
    // Unequal means that just one of the two was given, as in "--port 3 --printer 5".
    if (o.FromConfiguration() != Given("--printer")) {
      return Fail("--config and --printer go together");
    }
    if (o.FromConfiguration() && (plain || Given("--speed") || Given("--parity"))) {
      return Fail(
          "--config takes the line from the configuration: no --port, --device, "
          "--speed or --parity beside it");
    }
    if (!o.FromConfiguration() && !plain) {
      Fail("the printer is named by --config and --printer, or by --port or --device");
    }
  }

  // A reference, not a copy: the caller's vector must outlive the parser.
  const std::vector<std::string>& arguments_;
  std::size_t next_ = 0;
  std::vector<std::string> seen_;
  ParsedOptions result_;
};

}  // namespace

ParsedOptions ParseProbeOptions(const std::vector<std::string>& arguments) {
  return Parser(arguments).Run();
}

}  // namespace probe
