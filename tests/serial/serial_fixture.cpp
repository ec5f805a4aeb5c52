// Helpers shared by the serial unit's tests.
#include "serial_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>

#include "winseria.h"
#include "wire_trace.h"

namespace serial_test {

TestEnvironment::TestEnvironment() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kesta-serial-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category());
  root_ = pattern;
  std::filesystem::create_directories(DosDevices());
  setenv("KESTA_DOSDEVICES", DosDevices().c_str(), 1);
  setenv("KESTA_REGISTRY", Hive().c_str(), 1);
  testsupport::PrintWireTraceOnFailure();
}

TestEnvironment::~TestEnvironment() {
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::unique_ptr<platform::PseudoTerminal> LinkPty(const TestEnvironment& environment,
                                                  int comNumber) {
  auto pty = platform::PseudoTerminal::Create();
  if (pty && !pty->LinkAs(environment.DosDevices().string(), comNumber)) pty.reset();
  return pty;
}

ReportedError TakeReportedError() {
  char buffer[WINSERIA_ERROR_TEXT_SIZE] = {};
  char* text = buffer;
  ReportedError reported;
  reported.isError = IsError(&text, &reported.code) != 0;
  reported.text = buffer;
  return reported;
}

std::string Cp1250(const std::string& utf8) {
  static const std::map<std::string, char> kLetters{
      {"ą", '\xB9'}, {"ć", '\xE6'}, {"ę", '\xEA'}, {"ł", '\xB3'}, {"ń", '\xF1'}, {"ó", '\xF3'},
      {"ś", '\x9C'}, {"ź", '\x9F'}, {"ż", '\xBF'}, {"Ą", '\xA5'}, {"Ć", '\xC6'}, {"Ę", '\xCA'},
      {"Ł", '\xA3'}, {"Ń", '\xD1'}, {"Ó", '\xD3'}, {"Ś", '\x8C'}, {"Ź", '\x8F'}, {"Ż", '\xAF'}};
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if (static_cast<unsigned char>(utf8[i]) < 0x80) {
      out += utf8[i];
      continue;
    }
    const auto letter = kLetters.find(utf8.substr(i, 2));
    if (letter == kLetters.end())
      ADD_FAILURE() << "no Windows-1250 letter in " << utf8;
    else
      out += letter->second;
    ++i;
  }
  return out;
}

namespace {

// The kernel's PF_EXITING: a joined thread may still be listed for a moment while it finishes
// its exit; it is then on its way out, not alive.
constexpr unsigned long kTaskExiting = 0x4;

// Whether thread `tid` of this process is alive and not ending: the task's flags are field 9
// of its stat line, counted from the state behind the ")" that closes its name (field 3).
bool ThreadAlive(const std::string& tid) {
  std::ifstream stat("/proc/self/task/" + tid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;  // gone since it was listed
  const std::size_t nameEnd = line.rfind(')');
  if (nameEnd == std::string::npos) return false;
  std::istringstream fields(line.substr(nameEnd + 1));
  std::string skipped;
  for (int field = 3; field < 9; ++field) fields >> skipped;
  unsigned long flags = 0;
  if (!(fields >> flags)) return false;
  return (flags & kTaskExiting) == 0;
}

}  // namespace

int CountThreads() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    if (ThreadAlive(entry.path().filename().string())) ++count;
  }
  return count;
}

int CountDescriptors() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

}  // namespace serial_test
