// The text forms of the fault script and of the pacing option (grammar in printer_simulator.h).
#include <charconv>
#include <string>
#include <vector>

#include "tools/printer-sim/printer_simulator.h"

namespace printersim {
namespace {

// Bounds command codes, the value of answer= and each byte of send=, so the later cast to
// std::uint8_t in ParseSend loses nothing.
constexpr std::uint32_t kMaxByte = 0xFF;
constexpr std::uint32_t kMaxNoise = 4096;
constexpr std::uint32_t kMaxDelayMs = 600'000;
constexpr std::size_t kMaxSendBytes = 256;

// The parts are views into `text`, which must outlive them. Empty parts are kept, and there is at
// least one part even for empty text: "a::b" gives "a", "", "b".
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    // With no separator left, npos as the length takes the rest of the text. After a trailing
    // separator `start` equals the size, which substr accepts, giving an empty last part.
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A decimal or 0x-hex number at the start of `text`; the rest stays in `text`.
bool TakeNumber(std::string_view& text, std::uint64_t& value) {
  int base = 10;
  // The prefix counts only when something follows it, so "0x3" reads as hex 3, not as a 0 with the
  // repeat "x3".
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // from_chars stops at the first character that is no digit of the base, which leaves a repeat
  // behind: "0x1Fx2" gives 31 and the rest "x2". It skips no spaces, takes no sign, and reports an
  // error for a number beyond 64 bits.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

// Takes its own copy of the view, so the caller's text is not consumed. `value` may have been
// written even when trailing characters make the result false.
bool WholeNumber(std::string_view text, std::uint64_t& value) {
  return TakeNumber(text, value) && text.empty();
}

// Sets the target together with its default point, which stands unless ParsePoint replaces it
// afterwards.
bool ParseSelector(std::string_view item, FaultRule& rule, std::string& error) {
  const std::size_t eq = item.find('=');
  const std::string_view key = item.substr(0, eq);
  // Without "=" the whole item is the key and the value is empty, so a bare word fails as a
  // missing number before its key is looked at.
  const std::string_view value = eq == std::string_view::npos ? "" : item.substr(eq + 1);
  // Tested ahead of the number, because "*" would not parse as one.
  if (key == "block" && value == "*") {
    rule.target = FaultTarget::AnyBlock;
    rule.point = FaultPoint::SecondHalf;
    return true;
  }
  if (!WholeNumber(value, rule.number)) {
    error = "a selector needs a number: '" + std::string(item) + "'";
    return false;
  }
  if (key == "block") {
    rule.target = FaultTarget::Block;
    rule.point = FaultPoint::SecondHalf;
    if (rule.number < kBlockCount) return true;
    error = "block " + std::to_string(rule.number) + " is outside 0.." +
            std::to_string(kBlockCount - 1);
    return false;
  }
  if (key == "cmd") {
    rule.target = FaultTarget::Command;
    rule.point = FaultPoint::Prefix;
    if (rule.number <= kMaxByte) return true;
    error = "command code " + std::to_string(rule.number) + " is outside 0..255";
    return false;
  }
  if (key == "byte") {
    rule.target = FaultTarget::Bytes;
    rule.point = FaultPoint::AfterBytes;
    if (rule.number > 0) return true;
    error = "byte= counts from 1";
    return false;
  }
  error = "unknown selector '" + std::string(item) + "' (block=, cmd=, byte=)";
  return false;
}

// Needs the target and number that ParseSelector stored, since they decide which points are
// allowed.
bool ParsePoint(std::string_view name, FaultRule& rule, std::string& error) {
  // Command 1 takes the points of a block: "cmd=1:at=first" is accepted and "cmd=1:at=final" is
  // refused.
  const bool block = rule.target == FaultTarget::Block || rule.target == FaultTarget::AnyBlock ||
                     (rule.target == FaultTarget::Command && rule.number == 1);
  if (rule.target == FaultTarget::Bytes) {
    error = "byte= takes no at=";
    return false;
  }
  if (name == "prefix") {
    rule.point = FaultPoint::Prefix;
  } else if (name == "first" && block) {
    rule.point = FaultPoint::FirstHalf;
  } else if (name == "second" && block) {
    rule.point = FaultPoint::SecondHalf;
  } else if (name == "final" && !block) {
    rule.point = FaultPoint::Final;
  } else {
    error = "at=" + std::string(name) +
            (block ? " does not fit a block (prefix, first, second)"
                   : " does not fit a command (prefix, final)");
    return false;
  }
  return true;
}

// "x" COUNT at the end of an action's value (or of a bare action).
bool TakeCount(std::string_view rest, FaultRule& rule, std::string& error) {
  // No repeat given: rule.times keeps its default.
  if (rest.empty()) return true;
  if (rest.front() != 'x') {
    error = "unexpected '" + std::string(rest) + "' (a repeat is written xN or x*)";
    return false;
  }
  rest.remove_prefix(1);
  if (rest == "*") {
    rule.times = kRepeatForever;
    return true;
  }
  std::uint64_t count = 0;
  // The upper limit also keeps the cast to int below lossless.
  if (!WholeNumber(rest, count) || count == 0 || count > 1'000'000) {
    error = "bad repeat count 'x" + std::string(rest) + "'";
    return false;
  }
  rule.times = static_cast<int>(count);
  return true;
}

// `maxValue` is read only for actions that take a value.
struct ActionName {
  std::string_view name;
  FaultAction action;
  bool takesValue;
  std::uint32_t maxValue;
};

// ParseAction takes the first entry whose name begins the item, so a name that starts with another
// entry's name would have to stand before it.
constexpr ActionName kActions[] = {
    {"answer", FaultAction::Answer, true, kMaxByte},
    {"garbage", FaultAction::Garbage, true, kMaxNoise},
    {"delay", FaultAction::Delay, true, kMaxDelayMs},
    {"nak", FaultAction::Nak, false, 0},
    {"silent", FaultAction::Silent, false, 0},
    {"hangup", FaultAction::Hangup, false, 0},
};

// "send=" V {"," V} ["x" COUNT]
bool ParseSend(std::string_view item, std::string_view rest, FaultRule& rule, std::string& error) {
  rule.action = FaultAction::Send;
  while (true) {
    std::uint64_t value = 0;
    // The size is checked before the append, so the 257th byte is refused. A trailing comma fails
    // here too, as no number follows it.
    if (!TakeNumber(rest, value) || value > kMaxByte || rule.bytes.size() == kMaxSendBytes) {
      error = "bad byte list in '" + std::string(item) + "' (bytes 0..255, at most " +
              std::to_string(kMaxSendBytes) + ")";
      return false;
    }
    rule.bytes.push_back(static_cast<std::uint8_t>(value));
    // For "send=0x02,16x3" the comma leads to another pass, then "x3" goes to TakeCount: bytes 2
    // and 16, three times.
    if (rest.empty() || rest.front() != ',') return TakeCount(rest, rule, error);
    rest.remove_prefix(1);
  }
}

bool ParseAction(std::string_view item, FaultRule& rule, std::string& error) {
  constexpr std::string_view kSend = "send=";
  if (item.substr(0, kSend.size()) == kSend) {
    return ParseSend(item, item.substr(kSend.size()), rule, error);
  }
  for (const ActionName& entry : kActions) {
    // Only the start is compared, because a value or repeat may follow directly: "nakx3" matches
    // "nak" and leaves "x3".
    if (item.substr(0, entry.name.size()) != entry.name) continue;
    std::string_view rest = item.substr(entry.name.size());
    rule.action = entry.action;
    if (entry.takesValue) {
      std::uint64_t value = 0;
      if (rest.empty() || rest.front() != '=') {
        error = std::string(entry.name) + " needs a value: '" + std::string(item) + "'";
        return false;
      }
      rest.remove_prefix(1);
      if (!TakeNumber(rest, value) || value > entry.maxValue) {
        error =
            "bad value in '" + std::string(item) + "' (0.." + std::to_string(entry.maxValue) + ")";
        return false;
      }
      rule.value = static_cast<std::uint32_t>(value);
    }
    // The text gives no value for nak, so its byte is filled in here.
    if (entry.action == FaultAction::Nak) rule.value = kNak;
    return TakeCount(rest, rule, error);
  }
  error = "unknown action '" + std::string(item) +
          "' (answer=, nak, silent, garbage=, delay=, hangup, send=)";
  return false;
}

std::optional<FaultRule> ParseRule(std::string_view text, std::string& error) {
  const std::vector<std::string_view> items = Split(text, ':');
  FaultRule rule;
  // items.front() exists even for empty text, as Split returns at least one part.
  if (!ParseSelector(Trim(items.front()), rule, error)) return std::nullopt;
  std::size_t next = 1;
  if (next < items.size() && Trim(items[next]).substr(0, 3) == "at=") {
    if (!ParsePoint(Trim(items[next]).substr(3), rule, error)) return std::nullopt;
    ++next;
  }
  // Exactly one item, the action, must remain: "block=3:nak" has next 1 of 2 items, and with an
  // at= part it is 2 of 3. This also guarantees that items[next] exists.
  if (next + 1 != items.size()) {
    error = "a rule is SELECTOR[:at=POINT]:ACTION, not '" + std::string(text) + "'";
    return std::nullopt;
  }
  if (!ParseAction(Trim(items[next]), rule, error)) return std::nullopt;
  // Can be checked only now that both target and action are known.
  if (rule.target == FaultTarget::Bytes && rule.action != FaultAction::Hangup) {
    error = "byte= allows only hangup";
    return std::nullopt;
  }
  return rule;
}

}  // namespace

// Rules keep their order in the text. Empty parts are skipped, so a trailing ";" is fine and empty
// text gives an empty list, not nullopt. One bad rule rejects the whole script.
std::optional<std::vector<FaultRule>> ParseFaultScript(std::string_view text, std::string& error) {
  std::vector<FaultRule> rules;
  for (const std::string_view part : Split(text, ';')) {
    const std::string_view rule = Trim(part);
    if (rule.empty()) continue;
    auto parsed = ParseRule(rule, error);
    if (!parsed) {
      error = "fault '" + std::string(rule) + "': " + error;
      return std::nullopt;
    }
    rules.push_back(*parsed);
  }
  return rules;
}

std::optional<Pacing> ParsePacing(std::string_view text, std::string& error) {
  Pacing pacing;
  pacing.enabled = true;
  const std::size_t colon = text.find(':');
  const std::string_view speed = text.substr(0, colon);
  if (speed == "follow") {
    // baudRate keeps its default, which Wire uses until the line reports the program's speed.
    pacing.followLine = true;
  } else {
    std::uint64_t baud = 0;
    if (!WholeNumber(speed, baud) || baud < 50 || baud > 4'000'000) {
      error = "pacing speed '" + std::string(speed) + "' is not a baud rate (50..4000000)";
      return std::nullopt;
    }
    pacing.baudRate = static_cast<std::uint32_t>(baud);
  }
  // Without a frame part, bitsPerFrame keeps its default.
  if (colon == std::string_view::npos) return pacing;
  // The frame: data bits 5..8, parity N/E/O/M/S, stop bits 1 or 2 (e.g. "8E1").
  const std::string_view frame = text.substr(colon + 1);
  // The length test comes first because the others index the three characters. A bare colon, as in
  // "9600:", gives an empty frame and is refused.
  const bool wellFormed = frame.size() == 3 && frame[0] >= '5' && frame[0] <= '8' &&
                          std::string_view("NEOMS").find(frame[1]) != std::string_view::npos &&
                          (frame[2] == '1' || frame[2] == '2');
  if (!wellFormed) {
    error = "frame '" + std::string(frame) + "' is not like 8E1 (data 5-8, N/E/O/M/S, stop 1-2)";
    return std::nullopt;
  }
  const std::uint32_t startBit = 1;
  const std::uint32_t parityBit = frame[1] == 'N' ? 0 : 1;
  // "8E1" gives 1 + 8 + 1 + 1 = 11 bits and "8N1" gives 10. At 9600 baud ByteTime turns 11 bits
  // into 1145833 ns per byte.
  pacing.bitsPerFrame = startBit + static_cast<std::uint32_t>(frame[0] - '0') + parityBit +
                        static_cast<std::uint32_t>(frame[2] - '0');
  return pacing;
}

}  // namespace printersim
