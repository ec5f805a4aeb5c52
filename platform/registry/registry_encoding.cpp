// Conversion between the byte encodings of an export file and the hive's text: byte-order
// marks, UTF-16LE to UTF-8 and back, unpaired surrogates kept in their 3-byte form.
#include "platform/registry/registry_encoding.h"

#include <cstdint>

namespace platform::regfile {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// Neither mark contains a zero byte, so the view built from the plain literal has its full length
// (2 here, 3 above); a literal with a zero in it would be cut short there.
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";

constexpr char32_t kHighSurrogateFirst = 0xD800;
constexpr char32_t kLowSurrogateFirst = 0xDC00;
// One past the last low surrogate, 0xDFFF, so that the range tests below are half-open.
constexpr char32_t kSurrogateEnd = 0xE000;
constexpr char32_t kFirstSupplementary = 0x10000;
constexpr char32_t kLastCodePoint = 0x10FFFF;

bool IsHighSurrogate(char32_t unit) {
  return unit >= kHighSurrogateFirst && unit < kLowSurrogateFirst;
}
bool IsLowSurrogate(char32_t unit) { return unit >= kLowSurrogateFirst && unit < kSurrogateEnd; }

// Picks the sequence length by range, then stores six bits per trailing byte: 0x20AC becomes E2 82
// AC. Surrogates are not refused but take the three-byte branch, which is how an unpaired one
// survives decoding. The caller must keep the value within kLastCodePoint.
void AppendUtf8(char32_t codePoint, std::string& out) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < kFirstSupplementary) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

// Writes one 16-bit unit, low byte first. Higher bits are dropped, so a supplementary code point
// must be split into two units beforehand.
void AppendUtf16Le(char32_t unit, std::string& out) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>((unit >> 8) & 0xFF);
}

// Reads one UTF-8 sequence at `pos` (surrogates in 3-byte form accepted); nullopt when the
// bytes there are no valid sequence.
std::optional<char32_t> NextCodePoint(std::string_view text, std::size_t& pos) {
  // `pos` must lie inside the text. It moves only on success, so after nullopt it still points at
  // the offending byte.
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 0;
  char32_t codePoint = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if (lead >= 0xC2 && lead < 0xE0) {
    length = 2, codePoint = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    length = 3, codePoint = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead < 0xF5) {
    length = 4, codePoint = lead & 0x07, minimum = kFirstSupplementary;
  } else {
    // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong forms, and
    // 0xF5 upwards would exceed kLastCodePoint.
    return std::nullopt;
  }
  if (pos + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  // The minimum refuses overlong forms (E0 80 80 gives 0, below 0x800); the upper bound catches
  // what the lead byte lets through, as F4 90 80 80 gives 0x110000.
  if (codePoint < minimum || codePoint > kLastCodePoint) return std::nullopt;
  pos += length;
  return codePoint;
}

std::optional<std::string> Utf8ToUtf16Le(std::string_view text) {
  std::string out;
  // Enough for any input: one to three bytes yield one unit of two bytes, four bytes yield two
  // units.
  out.reserve(text.size() * 2);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::optional<char32_t> codePoint = NextCodePoint(text, pos);
    if (!codePoint) return std::nullopt;
    if (*codePoint < kFirstSupplementary) {
      AppendUtf16Le(*codePoint, out);
      continue;
    }
    // For 0x1F600 the offset is 0xF600; its upper ten bits (0x3D) give 0xD83D and its lower ten
    // (0x200) give 0xDE00.
    const char32_t offset = *codePoint - kFirstSupplementary;
    AppendUtf16Le(kHighSurrogateFirst + (offset >> 10), out);
    AppendUtf16Le(kLowSurrogateFirst + (offset & 0x3FF), out);
  }
  return out;
}

}  // namespace

std::string Utf16LeToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto unitAt = [&](std::size_t i) -> char32_t {
    // The casts to unsigned char keep bytes from 0x80 up from being sign-extended into the other
    // half of the unit.
    return static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
  };
  // A lone last byte is skipped here, so a caller that needs it must save it first, as
  // DecodeFileBytes does.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char32_t unit = unitAt(i);
    if (IsHighSurrogate(unit) && i + 3 < bytes.size() && IsLowSurrogate(unitAt(i + 2))) {
      const char32_t low = unitAt(i + 2);
      AppendUtf8(
          kFirstSupplementary + ((unit - kHighSurrogateFirst) << 10) + (low - kLowSurrogateFirst),
          out);
      // Steps over the low surrogate; the loop's own increment steps over the high one.
      i += 2;
      continue;
    }
    AppendUtf8(unit, out);
  }
  return out;
}

DecodedText DecodeFileBytes(std::string_view bytes) {
  DecodedText decoded;
  if (bytes.starts_with(kUtf16LeBom)) {
    std::string_view body = bytes.substr(kUtf16LeBom.size());
    if (body.size() % 2 != 0) {
      // Copied before the suffix is removed, since EncodeFileText needs it to restore the odd
      // length.
      decoded.strayByte = std::string(body.substr(body.size() - 1));
      body.remove_suffix(1);
    }
    decoded.text = Utf16LeToUtf8(body);
    decoded.encoding = TextEncoding::kUtf16LeWithBom;
  } else if (bytes.starts_with(kUtf8Bom)) {
    decoded.text = std::string(bytes.substr(kUtf8Bom.size()));
    decoded.encoding = TextEncoding::kUtf8WithBom;
  } else {
    // The encoding keeps its default, kEightBit, and the bytes are not checked for being valid
    // UTF-8.
    decoded.text = std::string(bytes);
  }
  return decoded;
}

std::optional<std::string> EncodeFileText(std::string_view text, TextEncoding encoding,
                                          std::string_view strayByte) {
  switch (encoding) {
    case TextEncoding::kEightBit:
      return std::string(text);
    case TextEncoding::kUtf8WithBom:
      return std::string(kUtf8Bom) + std::string(text);
    case TextEncoding::kUtf16LeWithBom: {
      std::optional<std::string> body = Utf8ToUtf16Le(text);
      if (!body) return std::nullopt;
      return std::string(kUtf16LeBom) + *body + std::string(strayByte);
    }
  }
  // Reached only when `encoding` holds none of the enumerators.
  return std::nullopt;
}

}  // namespace platform::regfile
