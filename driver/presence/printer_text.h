// The printer's stored texts as command 157 hands them out: the final answer carries a kind
// byte (0: 40 characters follow, 1: 20 characters) and the characters, which the driver takes
// as they are, blanks and zero bytes included. An operation for a client of the driver, on the
// caller's thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace driver {

// A text store: a zero-terminated text of at most 255 characters in 256 bytes.
inline constexpr std::size_t kPrinterTextStoreSize = 256;
using PrinterTextStore = std::array<char, kPrinterTextStoreSize>;

// Reads text `number` into `text`, which is cleared (all 256 bytes zero) first, and puts the
// count of characters read into `length` (40, 20, or 0 on failure). A zero byte among the
// characters ends the text for whoever reads it as a zero-terminated text; `length` tells how
// many characters came, so that none is lost. False with the command's code in DriverError,
// or with 23 for a kind byte of 2 or more.
bool ReadPrinterText(std::uint8_t number, PrinterTextStore& text, std::size_t& length) noexcept;
// The same for a caller that takes the text as a zero-terminated text.
bool ReadPrinterText(std::uint8_t number, PrinterTextStore& text) noexcept;
// Reads text `number` and tells whether it equals `expected` exactly, both taken as
// zero-terminated texts; false when the text cannot be read.
bool PrinterTextMatches(std::uint8_t number, std::string_view expected) noexcept;

}  // namespace driver
