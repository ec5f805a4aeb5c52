// The ASCII character classes and case that the system's texts are compared with. Its texts are
// Windows-1250 bytes: only the ASCII digits and letters count, whatever the C locale says.
#pragma once

namespace platform {

constexpr bool IsAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The upper case of an ASCII letter; every other byte as it is.
constexpr char AsciiUpper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace platform
