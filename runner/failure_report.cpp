// The lines of failure_report.h.
#include "runner/failure_report.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "driver/state/driver_state.h"
#include "netserver/socket_layer.h"
#include "platform/comm/comm_device.h"
#include "runner/error_meanings.h"
#include "util/run_errors.h"
#include "util/run_report.h"

namespace runner {
namespace {

// Builds the text for a failed job from up to three parts, each made a prefixed line by Line: the
// code with its meaning, the system's reason, and the job's own message. Only the first is always
// there; an empty reason or message leaves its line out. Message text passes through DisplayText
// first, which turns Windows-1250 bytes into UTF-8.
constexpr std::string_view kProgram = "kesta-driver: ";
constexpr char kNotShown = '?';
constexpr unsigned char kFirstNonAscii = 0x80;

struct Letter {
  unsigned char windows1250;
  std::string_view utf8;
};
constexpr std::array kPolishLetters = std::to_array<Letter>({
    {0xA5, "Ą"},
    {0xB9, "ą"},
    {0xC6, "Ć"},
    {0xE6, "ć"},
    {0xCA, "Ę"},
    {0xEA, "ę"},
    {0xA3, "Ł"},
    {0xB3, "ł"},
    {0xD1, "Ń"},
    {0xF1, "ń"},
    {0xD3, "Ó"},
    {0xF3, "ó"},
    {0x8C, "Ś"},
    {0x9C, "ś"},
    {0x8F, "Ź"},
    {0x9F, "ź"},
    {0xAF, "Ż"},
    {0xBF, "ż"},
});

std::string Line(std::string_view text) { return std::string(kProgram) + std::string(text) + "\n"; }

// Why the job's connection failed, in the system's words; empty where it gave none.
std::string Reason(std::uint8_t code) {
  // In network mode a recorded connect failure is told whatever the code is, and the COM port is
  // never asked about.
  if (driver::Driver.NetworkMode) {
    netserver::ConnectFailure failure;
    if (!netserver::LastConnectFailure(failure)) return {};
    return "network: the connection to " + failure.address + " port " +
           std::to_string(failure.port) + " failed: " + failure.reason;
  }
  // On a COM port, only this code means that the port did not open, so other codes get no reason.
  if (code != util::kErrorConnectionNotOpen) return {};
  return platform::ExplainComFailure(driver::Driver.PortNumber);
}

}  // namespace

std::string DisplayText(std::string_view windows1250) {
  std::string text;
  for (const char c : windows1250) {
    // Where char is signed, 0xB3 would be -77 and pass the ASCII test below; as unsigned it is 179
    // and reaches the letter table.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < kFirstNonAscii) {
      text.push_back(c);
      continue;
    }
    const auto letter = std::ranges::find(kPolishLetters, byte, &Letter::windows1250);
    if (letter == kPolishLetters.end()) {
      text.push_back(kNotShown);
    } else {
      text += letter->utf8;
    }
  }
  return text;
}

std::string FailureReport(std::uint8_t code) {
  std::string report = Line(std::to_string(code) + ": " + std::string(MeaningOf(code)));
  const std::string reason = Reason(code);
  if (!reason.empty()) report += Line(reason);
  const std::string message = util::MessageTextOf(code);
  if (!message.empty()) report += Line("the message file says: " + DisplayText(message));
  return report;
}

}  // namespace runner
