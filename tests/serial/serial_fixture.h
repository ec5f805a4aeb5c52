// Helpers shared by the serial unit's tests: a private dosdevices directory and hive per test
// process, pseudo-terminal ports linked into it, and the unit's last-error record read through
// the exported IsError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/linux/pseudo_terminal.h"

namespace serial_test {

// Creates a fresh temporary directory and points KESTA_DOSDEVICES (its "dosdevices") and
// KESTA_REGISTRY (its "system.reg") there. Call before the unit first touches a device or the
// hive; every test process gets its own directory.
class TestEnvironment {
 public:
  TestEnvironment();
  ~TestEnvironment();
  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path DosDevices() const { return root_ / "dosdevices"; }
  std::filesystem::path Hive() const { return root_ / "system.reg"; }

 private:
  std::filesystem::path root_;
};

// A pseudo-terminal whose subordinate side is COM<comNumber> in the environment's dosdevices.
std::unique_ptr<platform::PseudoTerminal> LinkPty(const TestEnvironment& environment,
                                                  int comNumber);

struct ReportedError {
  bool isError = false;
  std::string text;  // Windows-1250 bytes as handed out
  std::int32_t code = 0;
};
// IsError with a buffer of the documented size.
ReportedError TakeReportedError();

// The Windows-1250 bytes of a UTF-8 text with Polish letters, for comparing handed-out texts.
std::string Cp1250(const std::string& utf8);

// The threads and open descriptors of this process, from /proc/self.
int CountThreads();
int CountDescriptors();

}  // namespace serial_test
