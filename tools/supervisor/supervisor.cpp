// The supervisor's three commands over the process's message queue.
#include "tools/supervisor/supervisor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "platform/linux/process_command_line.h"
#include "platform/message_queue.h"
#include "platform/tick_count.h"

namespace supervisor {
namespace {

#ifndef KESTA_PROGRAM_VERSION
#error "KESTA_PROGRAM_VERSION names the program's version"
#endif

using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "kesta-supervisor";
constexpr const char* kUsageLine =
    "usage: kesta-supervisor list | send --message N (--to ID | --pid PID) [--timeout SECONDS] "
    "LETTER... | "
    "watch --message N [--count K] [--timeout SECONDS]";
constexpr const char* kHelp =
    "  list    one line per live queue of the runtime directory, \"PID PROGRAM ID RUN\": its\n"
    "          process identifier, program name, the identifier in its messages and its\n"
    "          first argument (a driver's run name); \"-\" for what it has not got\n"
    "  send    posts each lower-case LETTER in turn to the driver whose identifier is ID (or\n"
    "          the driver that runs as process PID) on message number N and prints its\n"
    "          answer, \"ID CODE VALUE\", or \"ID - timeout\" when none comes within SECONDS\n"
    "          (5); status 0 when every letter was answered\n"
    "  watch   prints every message of number N as it comes, \"TIME ID CODE VALUE\" (TIME in\n"
    "          UTC), until K came or SECONDS passed (no limit without --timeout); status 0\n"
    "          when K came (without --count, at the end), 1 when fewer came\n"
    "  The runtime directory is $KESTA_RUNTIME_DIR, else $XDG_RUNTIME_DIR/kesta, else\n"
    "  kesta-<uid> in $TMPDIR or /tmp.\n"
    "  --help     this text\n"
    "  --version  the program's version\n";
constexpr const char* kVersion = "kesta-supervisor " KESTA_PROGRAM_VERSION "\n";

// lParam carries the code in its low byte and the value in the 24 bits above: 0x00000C47 is code
// 'G' (0x47) with value 12.
constexpr std::uint32_t kCodeMask = 0xFF;
constexpr unsigned kValueShift = 8;
constexpr char kCaseDistance = 'a' - 'A';
// Serves both as the upper end of the PeekMessage filter and as the largest 32-bit number an
// option takes.
constexpr std::uint32_t kAllMessages = 0xFFFFFFFF;
constexpr std::uint64_t kMaxProcessId = INT32_MAX;
// What list shows for an item a queue's owner has not got.
constexpr const char* kNone = "-";
// The longest time-out taken, so that its milliseconds stay countable (a day).
constexpr double kMaxTimeoutSeconds = 86400.0;

// Digits are checked first because strtoull itself would take leading blanks and a sign. Against a
// 32-bit `max`, a number too long for 64 bits is refused too, since strtoull then returns its
// largest value. `value` may be written even when the result is false.
bool ToUnsigned(const std::string& text, std::uint64_t max, std::uint64_t& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  char* end = nullptr;
  value = std::strtoull(text.c_str(), &end, 10);
  return *end == '\0' && value <= max;
}

// The character check keeps out signs, exponents, "inf" and "nan", which strtod would take.
// "1.2.3" passes it, but strtod stops at the second point, so the test of `end` refuses it; a lone
// "." fails the same way.
bool ToSeconds(const std::string& text, double& seconds) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  char* end = nullptr;
  seconds = std::strtod(text.c_str(), &end);
  return *end == '\0' && std::isfinite(seconds) && seconds > 0 && seconds <= kMaxTimeoutSeconds;
}

// One option with its value; false with the reason in `error`.
bool TakeOption(const std::string& option, const std::string& value, Options& options,
                std::string& error) {
  std::uint64_t number = 0;
  double seconds = 0;
  // Number 0 is refused because ParseOptions reads a message of 0 as "not given".
  if (option == "--message" && ToUnsigned(value, kAllMessages, number) && number != 0) {
    options.message = static_cast<std::uint32_t>(number);
  } else if (option == "--to" && options.action == Action::Send &&
             ToUnsigned(value, kAllMessages, number)) {
    // Identifier 0 is allowed: `to` is optional, so 0 stays distinct from "not given".
    options.to = static_cast<std::uint32_t>(number);
  } else if (option == "--pid" && options.action == Action::Send &&
             ToUnsigned(value, kMaxProcessId, number) && number != 0) {
    options.pid = static_cast<platform::ProcessId>(number);
  } else if (option == "--count" && options.action == Action::Watch &&
             ToUnsigned(value, UINT64_MAX, number) && number != 0) {
    options.count = number;
  } else if (option == "--timeout" && ToSeconds(value, seconds)) {
    options.timeoutSeconds = seconds;
  } else {
    // An unknown option, an option of another command (--count with send) and a value out of range
    // all end here with the same wording.
    error = "bad value " + value + " of " + option;
    return false;
  }
  return true;
}

// The information requests count only as the first word; "send --help" is read as an option that
// lacks its value.
std::optional<Action> ActionOf(const std::string& word) {
  if (word == "list") return Action::List;
  if (word == "send") return Action::Send;
  if (word == "watch") return Action::Watch;
  if (word == "--help") return Action::Help;
  if (word == "--version") return Action::Version;
  return std::nullopt;
}

std::optional<Options> Refuse(std::string& error, std::string reason) {
  error = std::move(reason);
  return std::nullopt;
}

// Rounded up, so that a tiny time-out such as 0.0004 seconds becomes 1 ms and not 0. The limit of
// a day, 86,400,000 ms, fits in 32 bits.
std::uint32_t MillisecondsOf(double seconds) {
  return static_cast<std::uint32_t>(std::ceil(seconds * platform::kMillisecondsPerSecond));
}

// Rounded up, so that the last fraction of a millisecond is waited out rather than polled with a
// wait of 0. A deadline already past gives 0, not a negative number turned huge by the cast.
std::uint32_t RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<std::uint32_t>(left.count()) : 0;
}

// The queue that the drivers' answers reach; it must exist before anything is posted.
bool OpenQueue(std::FILE* err) {
  std::string problem;
  if (platform::CreateMessageQueue(&problem)) return true;
  std::fprintf(err, "%s: %s\n", kProgram, problem.c_str());
  return false;
}

// The next message of number `number` before `deadline` (without one: no limit); any other
// message is taken and dropped.
std::optional<platform::Message> NextMessage(std::uint32_t number,
                                             std::optional<Clock::time_point> deadline) {
  for (;;) {
    platform::Message message;
    // What is already queued is looked at before the wait, so a matching message that has come is
    // returned even when the deadline has just passed.
    while (platform::PeekMessage(message, 0, kAllMessages)) {
      if (message.number == number) return message;
    }
    // Worked out anew in each round, so that messages of other numbers do not prolong the limit.
    const std::uint32_t wait = deadline ? RemainingMs(*deadline) : platform::kInfinite;
    if (!platform::WaitMessage(wait)) return std::nullopt;
  }
}

char CodeOf(const platform::Message& message) {
  return static_cast<char>(message.lParam & kCodeMask);
}

// Only '!' to '~' are shown as they are. A space becomes 0x20, which keeps the fields of a line
// separable at spaces. The cast to unsigned char stops a negative char from being widened to eight
// hex digits.
std::string CodeText(char code) {
  if (code > ' ' && code < '\x7F') return std::string(1, code);
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned char>(code));
  return text;
}

std::string UtcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Taken from the same `now` as the seconds, so that both parts tell one instant; the remainder
  // keeps only the part below a second.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &parts);
  char text[48];
  std::snprintf(text, sizeof text, "%s.%03dZ", date, static_cast<int>(millis));
  return text;
}

// Flushed after each line, since output to a pipe or a file is otherwise held in the buffer and a
// reader would see messages late.
void PrintLine(std::FILE* out, const std::string& line) {
  std::fprintf(out, "%s\n", line.c_str());
  std::fflush(out);
}

// The failure is reported here, so callers only test for an empty result and add no message of
// their own.
std::optional<std::vector<platform::QueueOwner>> LiveQueues(std::FILE* err) {
  std::string problem;
  auto owners = platform::ListMessageQueues(&problem);
  if (!owners) std::fprintf(err, "%s: %s\n", kProgram, problem.c_str());
  return owners;
}

// An empty item would leave a gap and shift the fields behind it for anyone who splits the line at
// spaces.
std::string OrNone(const std::string& text) { return text.empty() ? kNone : text; }

// A driver's run name is its first argument.
std::string RunName(platform::ProcessId pid) {
  const std::vector<std::string> arguments = platform::ProcessCommandLine(pid);
  // Both a process without arguments and one whose command line came back empty give "-".
  return arguments.size() > 1 ? OrNone(arguments[1]) : kNone;
}

std::string ListLine(const platform::QueueOwner& owner) {
  const std::string identifier = owner.identifier ? std::to_string(*owner.identifier) : kNone;
  return std::to_string(owner.pid) + " " + OrNone(owner.program) + " " + identifier + " " +
         RunName(owner.pid);
}

// The identifier of the driver that send addresses: --to's, or the one that the process of
// --pid put into its messages.
std::optional<std::uint32_t> Addressee(const Options& options, std::FILE* err) {
  // ParseOptions lets send through with exactly one of --to and --pid, so `pid` holds a value in
  // everything below this line.
  if (options.to) return options.to;
  const auto owners = LiveQueues(err);
  if (!owners) return std::nullopt;
  const auto owner = std::find_if(owners->begin(), owners->end(),
                                  [&](const auto& queue) { return queue.pid == *options.pid; });
  const std::string pid = std::to_string(*options.pid);
  if (owner == owners->end()) {
    std::fprintf(err, "%s: process %s has no live queue\n", kProgram, pid.c_str());
    return std::nullopt;
  }
  if (!owner->identifier) {
    std::fprintf(err, "%s: process %s has posted no message yet (its identifier is unknown)\n",
                 kProgram, pid.c_str());
  }
  // Empty after the message above, which Send takes as a failure.
  return owner->identifier;
}

}  // namespace

// The first word picks the command, the loop reads the rest in any order, and what is missing is
// checked only at the end. A repeated option overwrites the earlier value, while letters add up in
// the order given.
std::optional<Options> ParseOptions(const std::vector<std::string>& arguments, std::string& error) {
  if (arguments.empty()) return Refuse(error, "a command is needed");
  Options options;
  const std::optional<Action> action = ActionOf(arguments[0]);
  if (!action) return Refuse(error, "unknown command " + arguments[0]);
  options.action = *action;
  const bool takesOptions = options.action == Action::Send || options.action == Action::Watch;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    // Tested inside the loop, so "list" alone passes and "list x" is refused.
    if (!takesOptions) return Refuse(error, arguments[0] + " takes nothing behind it");
    if (!word.starts_with("--")) {
      // Send subtracts the case distance from each letter, which gives a capital only for 'a' to
      // 'z'.
      const bool letter = word.size() == 1 && word[0] >= 'a' && word[0] <= 'z';
      if (options.action != Action::Send || !letter) {
        return Refuse(error, "bad word " + word + " (a command is one lower-case letter)");
      }
      options.letters.push_back(word[0]);
      continue;
    }
    if (i + 1 >= arguments.size()) return Refuse(error, word + " needs a value");
    // The next word is taken as the value whatever it looks like: "--message --to" is refused as a
    // bad value of --message.
    if (!TakeOption(word, arguments[++i], options, error)) return std::nullopt;
  }
  if (takesOptions && options.message == 0) return Refuse(error, "--message N is needed");
  if (options.action == Action::Send) {
    // Equal means both or neither were given; either way the addressee is not settled.
    if (options.to.has_value() == options.pid.has_value()) {
      return Refuse(error, "one of --to ID and --pid PID is needed");
    }
    if (options.letters.empty()) return Refuse(error, "a LETTER to send is needed");
  }
  return options;
}

int List(std::FILE* out, std::FILE* err) {
  const auto owners = LiveQueues(err);
  if (!owners) return kExitFailed;
  for (const platform::QueueOwner& owner : *owners) PrintLine(out, ListLine(owner));
  return kExitOk;
}

// Handles one letter at a time: post, wait for its answer, print, then go on. A letter without an
// answer costs only the exit status, but a failed post ends the run with the remaining letters
// unsent.
int Send(const Options& options, std::FILE* out, std::FILE* err) {
  const std::optional<std::uint32_t> to = Addressee(options, err);
  if (!to) return kExitFailed;
  if (!OpenQueue(err)) return kExitFailed;
  const std::uint32_t timeoutMs =
      MillisecondsOf(options.timeoutSeconds.value_or(kDefaultSendTimeoutSeconds));
  const std::string id = std::to_string(*to);
  bool allAnswered = true;
  for (const char letter : options.letters) {
    std::string problem;
    if (!platform::PostBroadcastMessage({options.message, *to, static_cast<std::uint8_t>(letter)},
                                        &problem)) {
      std::fprintf(err, "%s: %s\n", kProgram, problem.c_str());
      return kExitFailed;
    }
    // The answer carries the letter's capital: 'g' (103) less 32 is 'G' (71). A message with the
    // lower-case letter itself is therefore not taken for the answer.
    const char answer = static_cast<char>(letter - kCaseDistance);
    // Each letter gets the full time-out, so three unanswered letters at 5 seconds take about 15
    // seconds.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::optional<platform::Message> reply;
    // Messages from other drivers and late answers to a different letter are passed over without
    // moving the deadline. The loop leaves `reply` filled on a match and empty on a time-out.
    while ((reply = NextMessage(options.message, deadline))) {
      if (reply->wParam == *to && CodeOf(*reply) == answer) break;
    }
    if (!reply) {
      allAnswered = false;
      PrintLine(out, id + " - timeout");
      continue;
    }
    PrintLine(out, id + " " + answer + " " + std::to_string(reply->lParam >> kValueShift));
  }
  return allAnswered ? kExitOk : kExitFailed;
}

int Watch(const Options& options, std::FILE* out, std::FILE* err) {
  if (!OpenQueue(err)) return kExitFailed;
  std::optional<Clock::time_point> deadline;
  // One deadline covers the whole watch, unlike the one per letter in Send; left empty,
  // NextMessage waits without limit.
  if (options.timeoutSeconds) {
    deadline = Clock::now() + std::chrono::milliseconds(MillisecondsOf(*options.timeoutSeconds));
  }
  std::uint64_t seen = 0;
  while (!options.count || seen < *options.count) {
    const std::optional<platform::Message> message = NextMessage(options.message, deadline);
    if (!message) break;
    ++seen;
    PrintLine(out, UtcNow() + " " + std::to_string(message->wParam) + " " +
                       CodeText(CodeOf(*message)) + " " +
                       std::to_string(message->lParam >> kValueShift));
  }
  // Running out of time is a failure only when --count asked for a number of messages that did not
  // come.
  return !options.count || seen == *options.count ? kExitOk : kExitFailed;
}

// Refusals of the command line go to `err` with their own exit status, so a script can tell a
// wrong call from a command that failed. Help and version are answered without touching a queue.
int Run(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err) {
  std::string error;
  const std::optional<Options> options = ParseOptions(arguments, error);
  if (!options) {
    std::fprintf(err, "%s: %s\n%s\n", kProgram, error.c_str(), kUsageLine);
    return kExitUsage;
  }
  switch (options->action) {
    case Action::Help:
      std::fprintf(out, "%s\n%s", kUsageLine, kHelp);
      return kExitOk;
    case Action::Version:
      std::fputs(kVersion, out);
      return kExitOk;
    case Action::List:
      return List(out, err);
    case Action::Send:
      return Send(*options, out, err);
    case Action::Watch:
      return Watch(*options, out, err);
  }
  return kExitUsage;
}

}  // namespace supervisor
