// Move-only owners of file descriptors: UniqueFd closes what it holds, WakeFd is an eventfd
// that another thread signals to end a poll() early.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Closes now, reporting whether the close went well (it can report a late write error).
  bool Reset() {
    if (fd_ < 0) return true;
    return ::close(std::exchange(fd_, -1)) == 0;
  }

 private:
  int fd_ = -1;
};

// An eventfd used as a level-triggered wake-up: Signal() makes it readable until Drain().
class WakeFd {
 public:
  WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  bool Valid() const { return fd_.Valid(); }
  int Get() const { return fd_.Get(); }
  void Signal() const {
    const std::uint64_t one = 1;
    // A full counter is still readable, so a failed write loses no wake-up.
    [[maybe_unused]] ssize_t written = ::write(fd_.Get(), &one, sizeof one);
  }
  void Drain() const {
    std::uint64_t value = 0;
    [[maybe_unused]] ssize_t got = ::read(fd_.Get(), &value, sizeof value);
  }

 private:
  UniqueFd fd_;
};

}  // namespace platform
