/*
 * Supplies the parts of ReadOptions that need no template: the two requests that end the program,
 * the refusal on standard error and the wording of a bad value.
 */
#include "tools/simulator_program/command_line.h"

#include <cstdio>
#include <cstdlib>

namespace toolcli {

void AnswerInformationRequest(const ProgramTexts& texts, std::string_view argument) {
  if (argument == "--help" || argument == "-h") {
    std::fputs(texts.usage, stdout);
    std::exit(EXIT_SUCCESS);
  }
  if (argument == "--version") {
    std::fputs(texts.version, stdout);
    std::exit(EXIT_SUCCESS);
  }
}

void ReportBadUsage(const ProgramTexts& texts, const std::string& reason) {
  std::fprintf(stderr, "%s: %s\n%s\n", texts.name, reason.c_str(), texts.usageLine);
}

std::string BadValueReason(std::string_view name, std::string_view value,
                           const std::string& error) {
  std::string reason = "bad value for " + std::string(name) + ": " + std::string(value);
  if (!error.empty()) reason += ": " + error;
  return reason;
}

// The target is overwritten even by an empty value, so after false its former content is gone.
bool StoreNonEmpty(std::string& target, std::string_view value) {
  target = value;
  return !value.empty();
}

}  // namespace toolcli
