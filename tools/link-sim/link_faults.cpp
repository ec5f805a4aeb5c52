// The fault script's text form: each fault's kind, its value where the kind takes one, and
// how often it acts.
#include "tools/link-sim/link_faults.h"

#include <charconv>
#include <string>
#include <system_error>

namespace linksim {

namespace {

// The status bits that a status fault may carry: bits 4 to 6 ask for service frames, the low
// nibble 1 to 7 reports a failure; bit 3 is the reply in two parts, which has a kind of its own.
constexpr unsigned kStatusBits = 0x77;
constexpr unsigned kMaxNoise = 255;
constexpr unsigned kMaxByte = 255;
constexpr unsigned long kMaxCount = 1'000'000;
constexpr int kDecimalBase = 10;
constexpr int kHexBase = 16;
constexpr std::string_view kHexMark = "0x";
constexpr std::string_view kHexMarkUpper = "0X";

enum class ValueRule { None, Noise, Status, Byte };

struct KindName {
  std::string_view name;
  LinkFault::Kind kind;
  ValueRule value;
};

constexpr KindName kKinds[] = {
    {"crc", LinkFault::Kind::DamagedCrc, ValueRule::None},
    {"noise", LinkFault::Kind::Noise, ValueRule::Noise},
    {"preamble", LinkFault::Kind::DamagedPreamble, ValueRule::None},
    {"no-preamble", LinkFault::Kind::MissingPreamble, ValueRule::None},
    {"status", LinkFault::Kind::Status, ValueRule::Status},
    {"two-parts", LinkFault::Kind::TwoParts, ValueRule::None},
    {"length", LinkFault::Kind::Length, ValueRule::Byte},
    {"silence", LinkFault::Kind::Silence, ValueRule::None},
    {"close", LinkFault::Kind::CloseMidReply, ValueRule::None},
};

bool ValueFits(ValueRule rule, unsigned long value) {
  switch (rule) {
    case ValueRule::None:
      return false;
    case ValueRule::Noise:
      return value >= 1 && value <= kMaxNoise;
    case ValueRule::Status:
      return value != 0 && (value & ~kStatusBits) == 0;
    case ValueRule::Byte:
      return value <= kMaxByte;
  }
  return false;
}

bool ParseCount(std::string_view text, int& times) {
  if (text == "always") {
    times = kForever;
    return true;
  }
  unsigned long count = 0;
  if (!ParseNumber(text, kMaxCount, count) || count == 0) return false;
  times = static_cast<int>(count);
  return true;
}

std::optional<LinkFault> ParseFault(std::string_view text, std::string& error) {
  LinkFault fault;
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && !ParseCount(text.substr(colon + 1), fault.times)) {
    error = "bad count in \"" + std::string(text) + "\" (a number from 1, or always)";
    return std::nullopt;
  }
  const std::string_view head = text.substr(0, colon);
  const std::size_t eq = head.find('=');
  const std::string_view name = head.substr(0, eq);
  for (const KindName& kind : kKinds) {
    if (kind.name != name) continue;
    fault.kind = kind.kind;
    const bool hasValue = eq != std::string_view::npos;
    if (hasValue != (kind.value != ValueRule::None)) {
      // Built in place: an optimised g++ 12 sees a false overlap in "\"" + string.
      error = name;
      error.insert(error.begin(), '"');
      error.append(hasValue ? "\" takes no value" : "\" needs a value");
      return std::nullopt;
    }
    unsigned long value = 0;
    if (hasValue &&
        (!ParseNumber(head.substr(eq + 1), kMaxByte, value) || !ValueFits(kind.value, value))) {
      error = "bad value in \"" + std::string(head) + "\"";
      return std::nullopt;
    }
    fault.value = static_cast<std::uint8_t>(value);
    return fault;
  }
  error = "unknown fault \"" + std::string(name) + "\"";
  return std::nullopt;
}

}  // namespace

bool ParseNumber(std::string_view text, unsigned long max, unsigned long& value) {
  // Decimal unless marked 0x: a leading 0 is no octal mark ("0100" is a hundred).
  int base = kDecimalBase;
  if (text.starts_with(kHexMark) || text.starts_with(kHexMarkUpper)) {
    text.remove_prefix(kHexMark.size());
    base = kHexBase;
  }
  const char* end = text.data() + text.size();
  unsigned long read = 0;
  const auto [stop, error] = std::from_chars(text.data(), end, read, base);
  if (error != std::errc{} || stop != end || read > max) return false;
  value = read;
  return true;
}

std::optional<std::vector<LinkFault>> ParseLinkFaults(std::string_view text, std::string& error) {
  std::vector<LinkFault> faults;
  while (true) {
    const std::size_t semicolon = text.find(';');
    const auto fault = ParseFault(text.substr(0, semicolon), error);
    if (!fault) return std::nullopt;
    faults.push_back(*fault);
    if (semicolon == std::string_view::npos) return faults;
    text.remove_prefix(semicolon + 1);
  }
}

}  // namespace linksim
