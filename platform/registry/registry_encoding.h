// The byte encodings of a registry export file and their lossless conversion to and from the
// text the hive works on. An export is either 8-bit text (REGEDIT4, or a version-5 file saved
// as UTF-8, with or without a byte-order mark) or UTF-16LE with a byte-order mark (what the
// system's own registry editor writes for version 5). UTF-16 is held as UTF-8; an unpaired
// surrogate is held as its 3-byte form, so that decoding and encoding again gives back the very
// bytes that were read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::regfile {

enum class TextEncoding {
  kEightBit,        // bytes taken as they are
  kUtf8WithBom,     // bytes as they are after the byte-order mark
  kUtf16LeWithBom,  // UTF-16 little endian after the byte-order mark
};

struct DecodedText {
  std::string text;
  TextEncoding encoding = TextEncoding::kEightBit;
  // A UTF-16 file of odd length ends in a lone byte that is no character; it is kept here and
  // written back unchanged.
  std::string strayByte;
};

DecodedText DecodeFileBytes(std::string_view bytes);

// The file bytes for `text` in `encoding`; nullopt when the text is not valid UTF-8 and so
// cannot be written as UTF-16.
std::optional<std::string> EncodeFileText(std::string_view text, TextEncoding encoding,
                                          std::string_view strayByte);

// UTF-16LE bytes (string data of a version-5 file) as UTF-8.
std::string Utf16LeToUtf8(std::string_view bytes);

}  // namespace platform::regfile
