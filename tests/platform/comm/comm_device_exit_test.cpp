// A program that ends with a COM port still open must exit cleanly: the serial unit keeps its
// port objects (and their threads) to the end of the program, so the device layer's objects are
// torn down at exit while the unit's watcher still waits on the device. Each run is a real
// child process that opens a pseudo-terminal port through the unit and leaves without closing.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/pseudo_terminal.h"
#include "winseria.h"

namespace {

constexpr int kCom = 7;
constexpr int kRuns = 50;
constexpr int kSetupFailed = 3;
constexpr int kOpenFailed = 4;
// Far more than a child's open and exit take; a child that hangs in its exit dies of SIGALRM,
// so the test fails instead of waiting for it for ever.
constexpr unsigned kChildAlarmSeconds = 20;

// The child: a private dosdevices directory and hive, a port opened through the unit, then
// the ordinary end of a program (static objects destroyed) without UnInitializePort.
[[noreturn]] void RunChild(const std::filesystem::path& root) {
  ::alarm(kChildAlarmSeconds);
  const std::filesystem::path dosdevices = root / "dosdevices";
  std::error_code error;
  std::filesystem::create_directories(dosdevices, error);
  if (error) _exit(kSetupFailed);
  ::setenv("KESTA_DOSDEVICES", dosdevices.c_str(), 1);
  ::setenv("KESTA_REGISTRY", (root / "system.reg").c_str(), 1);
  // Left open on purpose: the line must stay up until the process has gone. Held from a
  // static, so that the leak checker sees it kept rather than lost.
  static platform::PseudoTerminal* line = nullptr;
  line = platform::PseudoTerminal::Create().release();
  if (line == nullptr || !line->LinkAs(dosdevices.string(), kCom)) _exit(kSetupFailed);
  if (InitializePort(kCom, 38400, 1, 1) != 0) _exit(kOpenFailed);
  std::exit(0);
}

std::filesystem::path MakeRoot() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kesta-exit-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

TEST(ProcessExit, ProgramLeavingAnOpenPortExitsCleanly) {
  const std::filesystem::path root = MakeRoot();
  ASSERT_FALSE(root.empty());
  for (int run = 0; run < kRuns; ++run) {
    const std::filesystem::path childRoot = root / std::to_string(run);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) RunChild(childRoot);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "run " << run << " ended by signal " << WTERMSIG(status)
                                   << (WTERMSIG(status) == SIGALRM ? " (it hung)" : "");
    ASSERT_EQ(WEXITSTATUS(status), 0) << "run " << run;
  }
  std::filesystem::remove_all(root);
}

}  // namespace
