#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace drivertest {
namespace {

// How long a child that was told its last command may take to end on its own.
constexpr int kEndWaitMs = 2000;
constexpr int kCommandDescriptor = 3;

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> arguments, ChildPipes pipes) {
  int out[2];
  int in[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    if (pipes.joinStandardError) ::dup2(out[1], STDERR_FILENO);
    if (pipes.commands) ::dup2(in[0], kCommandDescriptor);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  output_ = platform::UniqueFd(out[0]);
  if (pipes.commands) {
    commands_ = platform::UniqueFd(in[1]);
  } else {
    ::close(in[1]);
  }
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

std::pair<std::string, int> ChildProcess::Finish() {
  std::string all = std::move(buffer_);
  buffer_.clear();
  char chunk[256];
  ssize_t got = 0;
  while ((got = ::read(output_.Get(), chunk, sizeof chunk)) > 0) {
    all.append(chunk, static_cast<std::size_t>(got));
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
  return {all, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace drivertest
