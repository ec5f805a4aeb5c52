// The trace sink of trace.h: one descriptor, opened once under a lock, written without one
// (the kernel keeps each write() to a file opened for appending whole and in order).
#include "platform/trace.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/linux/errno_error.h"
#include "platform/linux/unique_fd.h"

namespace platform {
namespace detail {
std::atomic<TraceState> traceState{TraceState::kUnknown};
}  // namespace detail

namespace {

constexpr mode_t kTraceFileMode = 0666;  // as any new file, less the umask
constexpr char kHexDigits[] = "0123456789ABCDEF";

std::mutex sinkLock;
// The descriptor as writers read it; its owner is never destroyed, since other threads may
// still trace while the program ends.
std::atomic<int> sinkFd{-1};
UniqueFd& SinkOwner() {
  static UniqueFd* owner = new UniqueFd;
  return *owner;
}

void WriteWhole(int fd, std::string_view text) {
  // A short write to a regular file only happens when the disk is full; the rest is dropped
  // rather than retried, so that a line is never split between two writers.
  [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
}

void WarnUnopenable(const char* path, int error) {
  const std::string warning = std::string("kesta: cannot open the trace file ") + path + ": " +
                              ErrnoText(error) + "; no trace is written\n";
  WriteWhole(STDERR_FILENO, warning);
}

// "2026-12-18T22:41:23.123456Z 81234.567890 4242 ": the wall time for the reader, the
// monotonic time for intervals that a clock change cannot falsify, the process for a file that
// several programs share.
void AppendStamp(std::string& line, const TraceTime& time) {
  const timespec& wall = time.wall;
  const timespec& monotonic = time.monotonic;
  std::tm parts{};
  ::gmtime_r(&wall.tv_sec, &parts);
  char stamp[96];
  const int length = std::snprintf(
      stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ %ld.%06ld %d ",
      parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
      parts.tm_sec, wall.tv_nsec / 1000, static_cast<long>(monotonic.tv_sec),
      monotonic.tv_nsec / 1000, static_cast<int>(::getpid()));
  if (length > 0) line.append(stamp, static_cast<std::size_t>(length));
}

void WriteLine(const TraceTime& time, std::string_view source, std::string_view text) {
  const int fd = sinkFd.load(std::memory_order_acquire);
  if (fd < 0) return;
  std::string line;
  line.reserve(64 + source.size() + text.size());
  AppendStamp(line, time);
  line.append(source);
  line.push_back(' ');
  line.append(text);
  line.push_back('\n');
  WriteWhole(fd, line);
}

}  // namespace

bool detail::OpenTraceSink() {
  std::lock_guard guard(sinkLock);
  const TraceState decided = traceState.load(std::memory_order_relaxed);
  if (decided != TraceState::kUnknown) return decided == TraceState::kOn;
  const char* path = std::getenv(kTraceVariable);
  if (path == nullptr || *path == '\0') {
    traceState.store(TraceState::kOff, std::memory_order_relaxed);
    return false;
  }
  UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kTraceFileMode));
  if (!fd.Valid()) {
    WarnUnopenable(path, errno);
    traceState.store(TraceState::kOff, std::memory_order_relaxed);
    return false;
  }
  sinkFd.store(fd.Get(), std::memory_order_release);
  SinkOwner() = std::move(fd);
  traceState.store(TraceState::kOn, std::memory_order_release);
  return true;
}

TraceTime TraceNow() {
  TraceTime time;
  ::clock_gettime(CLOCK_REALTIME, &time.wall);
  ::clock_gettime(CLOCK_MONOTONIC, &time.monotonic);
  return time;
}

void TraceLine(std::string_view source, std::string_view text) {
  WriteLine(TraceNow(), source, text);
}

void TraceLineAt(const TraceTime& time, std::string_view source, std::string_view text) {
  WriteLine(time, source, text);
}

void AppendTraceHex(std::string& text, std::uint8_t byte) {
  text.push_back(' ');
  text.push_back(kHexDigits[byte >> 4]);
  text.push_back(kHexDigits[byte & 0x0F]);
}

void TraceBytes(std::string_view source, std::string_view direction, const std::uint8_t* data,
                std::size_t count) {
  std::string text;
  for (std::size_t start = 0; start < count; start += kTraceBytesPerLine) {
    const std::size_t end = std::min(count, start + kTraceBytesPerLine);
    text.assign(direction);
    for (std::size_t i = start; i < end; ++i) AppendTraceHex(text, data[i]);
    WriteLine(TraceNow(), source, text);
  }
}

void TraceByteLine::Add(std::string_view source, const char* direction, const std::uint8_t* data,
                        std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (count_ == kTraceBytesPerLine || (count_ > 0 && direction != direction_)) Flush(source);
    if (count_ == 0) {
      first_ = TraceNow();
      direction_ = direction;
      text_.assign(direction);
    }
    AppendTraceHex(text_, data[i]);
    ++count_;
  }
}

void TraceByteLine::Flush(std::string_view source) {
  if (count_ == 0) return;
  WriteLine(first_, source, text_);
  count_ = 0;
}

void TraceToFile(const std::string& path) {
  std::lock_guard guard(sinkLock);
  ::setenv(kTraceVariable, path.c_str(), 1);
  if (detail::traceState.load(std::memory_order_relaxed) == detail::TraceState::kOff)
    detail::traceState.store(detail::TraceState::kUnknown, std::memory_order_relaxed);
}

void ResetTraceForTesting() {
  std::lock_guard guard(sinkLock);
  sinkFd.store(-1);
  SinkOwner().Reset();
  detail::traceState.store(detail::TraceState::kUnknown, std::memory_order_relaxed);
}

}  // namespace platform
