// A program of the system run as a child of a test: its standard output (and, if asked, its
// standard error) on a pipe that the test reads line by line or to the end, and, if asked, a
// pipe of commands on its descriptor 3. The child is killed and reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace drivertest {

struct ChildPipes {
  bool commands = false;           // a pipe of commands on the child's descriptor 3
  bool joinStandardError = false;  // standard error on the output pipe too
};

class ChildProcess {
 public:
  // Far beyond any wait of a working program.
  static constexpr int kGuardMs = 10000;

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

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  platform::UniqueFd output_;
  platform::UniqueFd commands_;
  std::string buffer_;
};

}  // namespace drivertest
