// kesta-supervisor: the supervising side of the drivers' control channel, for the person or
// program that shares a printer line between drivers. It speaks the channel through the
// platform's message queue only: a message of the channel's number carries the driver's
// identifier in wParam and, in lParam, the code (bits 0 to 7: a lower-case command letter to a
// driver, the upper-case answer from it) and a 24-bit value (bits 8 to 31).
//
//   list                                    one line per live queue: "PID PROGRAM ID RUN"
//   send --message N (--to ID | --pid PID) [--timeout S] LETTER...
//                                           each letter in turn, each answer "ID CODE VALUE",
//                                           "ID - timeout" for a letter not answered in S
//   watch --message N [--count K] [--timeout S]
//                                           every message of N, "TIME ID CODE VALUE"
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace supervisor {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

inline constexpr double kDefaultSendTimeoutSeconds = 5.0;

enum class Action { List, Send, Watch, Help, Version };

struct Options {
  Action action = Action::Help;
  std::uint32_t message = 0;
  std::optional<std::uint32_t> to;  // the driver that send posts to
  std::optional<std::int32_t> pid;  // or the process whose driver it posts to
  std::optional<double> timeoutSeconds;
  std::optional<std::uint64_t> count;
  std::vector<char> letters;
};

// The options of a command line, or nothing with the reason in `error`.
std::optional<Options> ParseOptions(const std::vector<std::string>& arguments, std::string& error);

// Each action writes its lines to `out`, flushed line by line, and a failure's reason to `err`;
// the result is the exit status.
int List(std::FILE* out, std::FILE* err);
int Send(const Options& options, std::FILE* out, std::FILE* err);
int Watch(const Options& options, std::FILE* out, std::FILE* err);

// The whole program: parses `arguments` (without the program's name) and runs the action.
int Run(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err);

}  // namespace supervisor
