// A process's program and command line from /proc/PID/exe, /proc/PID/cmdline and
// /proc/PID/comm.
#include "platform/linux/process_command_line.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>

namespace platform {
namespace {

// The kernel's mark on the executable link of a program whose file was replaced or removed
// while it runs (a rebuilt program), which is no part of the program's name.
constexpr std::string_view kDeletedMark = " (deleted)";

std::string ProcFile(ProcessId pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

std::string LastPart(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExecutableName(ProcessId pid) {
  char target[PATH_MAX];
  const ssize_t length = ::readlink(ProcFile(pid, "exe").c_str(), target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return "";
  std::string path(target, static_cast<std::size_t>(length));
  if (path.ends_with(kDeletedMark)) path.resize(path.size() - kDeletedMark.size());
  return LastPart(path);
}

std::string ShortName(ProcessId pid) {
  std::ifstream comm(ProcFile(pid, "comm"));
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

std::string ProcessProgramName(ProcessId pid) {
  std::string name = ExecutableName(pid);
  if (!name.empty()) return name;
  const std::vector<std::string> arguments = ProcessCommandLine(pid);
  if (!arguments.empty() && !arguments[0].empty()) return LastPart(arguments[0]);
  return ShortName(pid);
}

std::vector<std::string> ProcessCommandLine(ProcessId pid) {
  std::ifstream file(ProcFile(pid, "cmdline"), std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // Each argument ends with a NUL byte.
  std::vector<std::string> arguments;
  std::size_t start = 0;
  for (std::size_t end = text.find('\0'); end != std::string::npos;
       start = end + 1, end = text.find('\0', start)) {
    arguments.push_back(text.substr(start, end - start));
  }
  // A program that rewrote its arguments may leave the last one without its NUL.
  if (start < text.size()) arguments.push_back(text.substr(start));
  return arguments;
}

}  // namespace platform
