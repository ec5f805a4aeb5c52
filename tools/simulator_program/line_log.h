// A simulator's log (--log FILE|-): a file made anew, or standard error for "-", written one
// whole line at a time and unbuffered, so that a reader following the log sees each line as
// soon as it is written.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace toolcli {

using LineLog = std::function<void(std::string_view line)>;

// The log at `path`, which adds the line break to each line; empty when it cannot be opened.
// The function may be copied and called from several threads.
LineLog OpenLineLog(const std::string& path);

}  // namespace toolcli
