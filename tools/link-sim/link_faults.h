// The fault script of the link simulator: changes to its replies to command frames, each
// acting a number of times, and their text form for the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linksim {

inline constexpr int kForever = -1;

// One change of the replies to command frames, acting `times` times (kForever: always).
struct LinkFault {
  enum class Kind {
    DamagedCrc,       // the reply's CRC is wrong
    Noise,            // `value` noise bytes before the preamble
    DamagedPreamble,  // the first preamble byte is another one
    MissingPreamble,  // the first preamble byte is left out
    Status,           // status `value` (bits 4 to 6, or a low nibble 1 to 7), no data
    TwoParts,         // the reply comes in two parts: status 8, then the rest on frame 8
    Length,           // a reply head whose length byte is `value`, and nothing after it
    Silence,          // no reply
    CloseMidReply,    // half the reply, then the connection or line goes
  };
  Kind kind = Kind::DamagedCrc;
  std::uint8_t value = 0;
  int times = 1;
};

// A number of the command line, decimal or 0x-hex, the whole text, at most `max`.
bool ParseNumber(std::string_view text, unsigned long max, unsigned long& value);

// The text form, one fault or several separated by ';':
//   FAULT := KIND ["=" VALUE] [":" COUNT]
//   KIND  := "crc" | "noise=N" | "preamble" | "no-preamble" | "status=V" | "two-parts"
//          | "length=V" | "silence" | "close"
//   COUNT := N | "always"           (default 1)
// Numbers are decimal or 0x-hex. noise takes 1 to 255 bytes; status takes a value of bits 4
// to 6 and a low nibble of 0 to 7, not 0 ("status=0x10", "status=5"); length takes any byte.
// Examples: "crc:always"  "noise=3"  "status=0x20:2;two-parts"  "length=251"  "close".
// Returns nullopt and puts the reason into `error` for a malformed script.
std::optional<std::vector<LinkFault>> ParseLinkFaults(std::string_view text, std::string& error);

}  // namespace linksim
