// What the link simulator is expected to be sent: request frames as they come on the wire, in
// the hex form of its log, read from a file and compared with the frames it received.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace linksim {

using Bytes = std::vector<std::uint8_t>;

// One frame a line, its bytes as two hex digits each, separated by blanks. A line that starts
// with "<" (a reply in a saved log) is passed over and a leading ">" is dropped, so a log of
// the simulator serves as the expectation; blank lines and lines starting with "#" are
// comments. Returns nullopt and puts the reason into `error` for a file that cannot be read.
std::optional<std::vector<Bytes>> ReadExpectedFrames(const std::string& path, std::string& error);

// "identical: N frames", or the first difference; `identical` tells which.
std::string CompareFrames(const std::vector<Bytes>& expected, const std::vector<Bytes>& received,
                          bool& identical);

}  // namespace linksim
