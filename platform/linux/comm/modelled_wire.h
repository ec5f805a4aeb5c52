// The wire of a line whose device passes bytes straight on (a pseudo-terminal, a serial server
// across the network): each write moves the time the line is free again forward by its bytes
// times the frame time at the set speed, and the bytes whose time has not come count as still
// on the wire. The model only counts: it never delays a byte.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/comm/comm_backend.h"

namespace platform::detail {

class ModelledWire {
 public:
  void SetFrameTime(std::chrono::nanoseconds frameTime) { frameTime_ = frameTime; }
  void Sent(std::size_t bytes, TimePoint now) {
    if (frameTime_.count() == 0 || bytes == 0) return;
    freeAt_ = std::max(freeAt_, now) + frameTime_ * static_cast<std::int64_t>(bytes);
  }
  std::uint32_t OnWire(TimePoint now) const {
    if (now >= freeAt_) return 0;
    const auto frames = (freeAt_ - now + frameTime_ - std::chrono::nanoseconds(1)) / frameTime_;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(frames, UINT32_MAX));
  }
  TimePoint FreeAt() const { return freeAt_; }
  void Discard() { freeAt_ = TimePoint{}; }

 private:
  std::chrono::nanoseconds frameTime_{0};
  TimePoint freeAt_{};
};

}  // namespace platform::detail
