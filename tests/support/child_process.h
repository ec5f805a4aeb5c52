// A built program of the system run as a child of a test: its standard output (and, if asked,
// its standard error) on a pipe that the test reads line by line or to the end, or in files of
// the test's choosing, and, if asked, a pipe of commands on its descriptor 3. The child is
// killed and reaped when the object goes, so that a failing test leaves no process behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/unique_fd.h"

namespace testsupport {

struct ChildPipes {
  bool commands = false;           // a pipe of commands on the child's descriptor 3
  bool joinStandardError = false;  // standard error on the output pipe too
  std::string outputFile{};        // when set, standard output goes to this file, not the pipe
  std::string errorFile{};         // when set, standard error goes to this file
};

class ChildProcess {
 public:
  // Far beyond any wait of a working program.
  static constexpr int kGuardMs = 10000;
  // The status of a child that did not end within the wait asked for.
  static constexpr int kNotEnded = -1;
  // A child that a signal ended reports this plus the signal's number, as a shell does.
  static constexpr int kSignalledStatusBase = 128;
  // Finish waits as long as the child runs.
  static constexpr int kNoLimit = -1;

  // Starts `arguments[0]` (a path) with the rest as its arguments; throws std::runtime_error
  // when it cannot be started.
  explicit ChildProcess(std::vector<std::string> arguments, ChildPipes pipes = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Writes one line to the child's commands; false when it could not be written whole.
  bool Tell(const std::string& line);
  // The next line of its output, or nothing when none comes within `waitMs`.
  std::optional<std::string> Line(int waitMs = kGuardMs);
  // Everything it writes until it ends, and its exit status (-1 when it did not exit).
  std::pair<std::string, int> Finish();
  // The same within `waitMs`: a child that has not ended by then is killed, with kNotEnded.
  std::pair<std::string, int> FinishWithin(int waitMs);
  // Sends the child `signal` (while it has not been reaped).
  void Signal(int signal);
  // Its exit status once it has ended, 128 + the signal's number when a signal ended it, or
  // kNotEnded when it has not ended within `limit`. The wait sleeps on the child's process
  // descriptor, which becomes readable when it ends.
  int WaitForExit(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  platform::UniqueFd output_;
  platform::UniqueFd commands_;
  std::string buffer_;
};

}  // namespace testsupport
