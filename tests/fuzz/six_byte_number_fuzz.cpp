// Fuzz target of the 6-byte number forms and the checks built on them: any text, of any length,
// is either refused with a zero output or accepted with a value that fits, and an accepted
// decimal text prints back as its own digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/validators.h"

namespace {

using namespace util;

std::uint64_t ValueOf(const std::uint8_t* bytes) {
  return ValueOfNumber(std::span<const std::uint8_t>(bytes, kSixByteNumberSize));
}

// The decimal text of a trimmed digit string without its leading zeros.
std::string Canonical(std::string text) {
  const std::size_t first = text.find_first_not_of(' ');
  const std::size_t last = text.find_last_not_of(' ');
  text = text.substr(first, last - first + 1);
  const std::size_t nonZero = text.find_first_not_of('0');
  return nonZero == std::string::npos ? "0" : text.substr(nonZero);
}

void CheckForm(std::uint8_t (*form)(const char*, std::uint8_t*), const std::string& text) {
  std::uint8_t number[kSixByteNumberSize];
  std::memset(number, 0xAA, sizeof number);
  const bool valid = form(text.c_str(), number) != 0;
  if (!valid && ValueOf(number) != 0) {
    std::abort();
  }
  if (valid && text.size() > kMaxTextLength) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), size));
  CheckForm(PoprawnaLiczbaSzesciobajtowaDec, text);
  CheckForm(PoprawnaLiczbaSzesciobajtowaHex, text);
  CheckForm(PoprawnaLiczbaSzesciobajtowaWCudzyslowie, text);
  CheckForm(PoprawnaLiczbaSzesciobajtowa, text);

  std::uint8_t number[kSixByteNumberSize];
  if (PoprawnaLiczbaSzesciobajtowaDec(text.c_str(), number) != 0) {
    SixByteNumber six;
    std::memcpy(six.data(), number, six.size());
    std::array<char, kUInt48DecimalSize> printed;
    UInt48ToDecimal(six, printed);
    if (Canonical(text) != printed.data()) {
      std::abort();
    }
  }

  std::uint32_t value = 0;
  const bool isLong = PoprawnaLiczbaTypuLong(text.c_str(), &value) != 0;
  const bool isAny = PoprawnaLiczbaSzesciobajtowa(text.c_str(), number) != 0;
  if (isLong != (isAny && ValueOf(number) <= 0xFFFFFFFFU) || (isLong && value != ValueOf(number))) {
    std::abort();
  }
  std::uint8_t byte = 0x5A;
  if (PoprawnaLiczbaTypuByte(text.c_str(), &byte) == 0 ? byte != 0x5A
                                                       : !(isLong && value <= 0xFF)) {
    std::abort();
  }
  std::uint8_t eight[kEightByteNumberSize];
  static_cast<void>(PoprawnaLiczbaOsmiobajtowa(text.c_str(), eight));
  std::uint32_t fraction = 0;
  std::uint8_t decimals = 0;
  static_cast<void>(PoprawnaLiczbaZmiennoprzecinkowa(text.c_str(), &fraction, &decimals, 1));
  std::uint8_t hexByte = 0;
  static_cast<void>(PoprawnaLiczbaHEXTypuByte(text.c_str(), &hexByte));
  return 0;
}
