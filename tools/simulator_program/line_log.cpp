#include "tools/simulator_program/line_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/linux/unique_fd.h"

namespace toolcli {
namespace {

constexpr mode_t kLogFileMode = 0666;  // as any new file, less the umask

// Writes the whole text, going on after a short write or a signal; false when the file
// takes no more.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

LineLog OpenLineLog(const std::string& path) {
  // Standard error through a descriptor of its own, so that closing the log leaves it open.
  const int fd = path == "-"
                     ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)
                     : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kLogFileMode);
  // Shared, since a simulator keeps copies of the log function.
  auto file = std::make_shared<platform::UniqueFd>(fd);
  if (!file->Valid()) return {};
  return [file](std::string_view line) {
    std::string text(line);
    text += '\n';
    WriteAll(file->Get(), text);
  };
}

}  // namespace toolcli
