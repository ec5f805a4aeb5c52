// Starting a program with posix_spawn, so that nothing runs in a copy of a test process whose
// other threads may hold locks, and waiting for its lines and its end with poll().
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testsupport {
namespace {

// How long a child that was told its last command may take to end on its own.
constexpr int kEndWaitMs = 2000;
constexpr int kCommandDescriptor = 3;
constexpr int kFileMode = 0600;

// A pipe whose ends do not survive into other children; the spawn's dup2 clears that flag on
// the copy a child keeps.
std::pair<platform::UniqueFd, platform::UniqueFd> MakePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe: " + std::string(strerror(errno)));
  return {platform::UniqueFd(ends[0]), platform::UniqueFd(ends[1])};
}

// Closes the spawn's file actions on every way out of the start.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* Get() { return &actions_; }

  void Open(int descriptor, const std::string& path, int flags) {
    posix_spawn_file_actions_addopen(&actions_, descriptor, path.c_str(), flags, kFileMode);
  }
  void Duplicate(const platform::UniqueFd& from, int descriptor) {
    posix_spawn_file_actions_adddup2(&actions_, from.Get(), descriptor);
  }

 private:
  posix_spawn_file_actions_t actions_;
};

constexpr int kWriteFlags = O_WRONLY | O_CREAT | O_TRUNC;

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> arguments, ChildPipes pipes) {
  auto [outputRead, outputWrite] = MakePipe();
  auto [commandRead, commandWrite] = MakePipe();
  SpawnActions actions;
  actions.Open(STDIN_FILENO, "/dev/null", O_RDONLY);
  if (pipes.outputFile.empty()) {
    actions.Duplicate(outputWrite, STDOUT_FILENO);
  } else {
    actions.Open(STDOUT_FILENO, pipes.outputFile, kWriteFlags);
  }
  if (!pipes.errorFile.empty()) {
    actions.Open(STDERR_FILENO, pipes.errorFile, kWriteFlags);
  } else if (pipes.joinStandardError) {
    actions.Duplicate(outputWrite, STDERR_FILENO);
  }
  if (pipes.commands) actions.Duplicate(commandRead, kCommandDescriptor);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, argv[0], actions.Get(), nullptr, argv.data(), environ);
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + arguments[0] + ": " + strerror(spawned));
  }
  // The child's copies alone keep the pipes open, so that its end is seen as the output's end.
  output_ = std::move(outputRead);
  if (pipes.commands) commands_ = std::move(commandWrite);
}

ChildProcess::~ChildProcess() {
  // A child told its last command ends on its own; one that does not (it waits) is killed.
  if (commands_.Valid()) {
    commands_.Reset();
    while (Line(kEndWaitMs)) {
    }
  }
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ChildProcess::Tell(const std::string& line) {
  const std::string text = line + "\n";
  return ::write(commands_.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::optional<std::string> ChildProcess::Line(int waitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    const std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{output_.Get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    char chunk[256];
    const ssize_t got = ::read(output_.Get(), chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::pair<std::string, int> ChildProcess::Finish() { return FinishWithin(kNoLimit); }

std::pair<std::string, int> ChildProcess::FinishWithin(int waitMs) {
  std::string all = std::move(buffer_);
  buffer_.clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  char chunk[256];
  for (;;) {
    if (waitMs != kNoLimit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{output_.Get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        ::kill(pid_, SIGKILL);
        break;
      }
    }
    const ssize_t got = ::read(output_.Get(), chunk, sizeof chunk);
    if (got <= 0) break;
    all.append(chunk, static_cast<std::size_t>(got));
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
  return {all, WIFEXITED(status) ? WEXITSTATUS(status) : kNotEnded};
}

void ChildProcess::Signal(int signal) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

int ChildProcess::WaitForExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || reaped_) return kNotEnded;
  const platform::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  pollfd ended{process.Get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int ready = -1;
  do {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    ready = process.Valid()
                ? ::poll(&ended, 1, static_cast<int>(std::max<long long>(left.count(), 0)))
                : -1;
  } while (ready < 0 && errno == EINTR);
  int status = 0;
  if (ready != 1 || ::waitpid(pid_, &status, 0) != pid_) return kNotEnded;
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : kSignalledStatusBase + WTERMSIG(status);
}

}  // namespace testsupport
