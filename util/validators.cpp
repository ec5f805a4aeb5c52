// The text and number validators: field cutting, trimming and unquoting, the parity and digit
// checks, the 6- and 8-byte number forms (kept in 64-bit integers, stored as little-endian
// byte arrays), the numeric range family built on them, decimal printing, and the XOR checks
// over CommandBuffer. The exported functions never throw and refuse null pointers.
#include "util/validators.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "driver/state/driver_state.h"
#include "platform/ascii.h"
#include "util/text_utilities.h"
#include "util/util_state.h"

namespace util {

namespace {

constexpr char kBlank = ' ';
constexpr char kApostrophe = '\'';
// Two apostrophes and at least one character between them, so a bare pair of apostrophes is
// refused.
constexpr std::size_t kMinQuotedLength = 3;
constexpr std::size_t kMaxQuotedCharacters = kSixByteNumberSize;
// Two digits for each of the 6 bytes, 12 in all. This limit alone keeps a hexadecimal value within
// 48 bits, so the conversion loop needs no overflow test.
constexpr std::size_t kMaxHexDigits = 2 * kSixByteNumberSize;
constexpr std::string_view kHexPrefix = "0x";
constexpr std::uint64_t kDecimalBase = 10;
constexpr std::uint64_t kHexBase = 16;
constexpr unsigned kBitsPerByte = 8;

constexpr std::uint32_t kMaxWordValue = 0xFFFF;
constexpr std::uint32_t kMaxByteValue = 0xFF;
constexpr std::uint32_t kMaxBooleanValue = 1;

// Knows upper-case letters only; HexSixByteForm turns its text to upper case before the digits
// come here. Anything else gives -1.
int HexDigitValue(char c) noexcept {
  if (platform::IsAsciiDigit(c)) {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Copies an input text into a store; false for a null pointer or a text over 255 characters.
bool CopyText(const char* text, TextStore& store) noexcept {
  // Filling first leaves an empty text behind on every refusal, and it supplies the terminating
  // zero that the memcpy below does not copy.
  store.fill('\0');
  if (text == nullptr) {
    return false;
  }
  // Reads at most 256 bytes, so a text without a terminator in that range gives 256 and is refused
  // instead of being read further.
  const std::size_t length = strnlen(text, kTextStoreSize);
  if (length > kMaxTextLength) {
    return false;
  }
  std::memcpy(store.data(), text, length);
  return true;
}

// The extra byte moved is the terminating zero. `count` must not exceed the length, or the
// unsigned subtraction wraps.
void RemovePrefix(TextStore& store, std::size_t count) noexcept {
  const std::size_t length = std::strlen(store.data());
  std::memmove(store.data(), store.data() + count, length - count + 1);
}

void RemoveSuffix(TextStore& store, std::size_t count) noexcept {
  store[std::strlen(store.data()) - count] = '\0';
}

SixByteNumber ZeroSix() noexcept { return SixByteNumber{}; }

// The three 6-byte forms, each on its own copy of the text; a refusal leaves the number 0.
bool DecimalSixByteForm(const char* text, SixByteNumber& number) noexcept {
  number = ZeroSix();
  TextStore store;
  if (!CopyText(text, store)) {
    return false;
  }
  TrimSpaces(store.data());
  const std::string_view digits = TextView(store.data());
  // DecimalToUInt64 skips blanks anywhere and reads an empty text as 0, so both cases are excluded
  // here: after trimming, "12 34" is refused rather than read as 1234.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), platform::IsAsciiDigit)) {
    return false;
  }
  const std::uint64_t value = ValueOfNumber(DecimalToUInt64(store.data()));
  // The status catches values beyond 64 bits, the comparison those between 49 and 64 bits. The
  // status must be read before another DecimalToUInt64 replaces it.
  if (Util.NumberParseStatus != NumberStatus::Valid || value > kMaxSixByteValue) {
    return false;
  }
  StoreNumber(value, number);
  return true;
}

// Removes the one marker of a hexadecimal text (already trimmed and upper case); false when it
// has none.
bool RemoveHexMarker(TextStore& store) noexcept {
  const std::string_view text = TextView(store.data());
  // The order of the tests decides which marker goes, and only one does. "0X1H" loses its final H
  // and keeps the X, which then fails as a digit. A marker standing alone leaves an empty text,
  // which the caller refuses.
  if (text.starts_with('$') || text.starts_with('H')) {
    RemovePrefix(store, 1);
    return true;
  }
  if (text.ends_with('H')) {
    RemoveSuffix(store, 1);
    return true;
  }
  if (text.size() > 1 && text.starts_with("0X")) {
    RemovePrefix(store, 2);
    return true;
  }
  return false;
}

bool HexSixByteForm(const char* text, SixByteNumber& number) noexcept {
  number = ZeroSix();
  TextStore store;
  if (!CopyText(text, store)) {
    return false;
  }
  TrimSpaces(store.data());
  UpperCaseText(store.data());
  if (!RemoveHexMarker(store)) {
    return false;
  }
  const std::string_view digits = TextView(store.data());
  if (digits.empty() || digits.size() > kMaxHexDigits) {
    return false;
  }
  std::uint64_t value = 0;
  for (const char c : digits) {
    const int digit = HexDigitValue(c);
    if (digit < 0) {
      return false;
    }
    // For "$1A" the value goes from 1 to 1 * 16 + 10 = 26, stored as the bytes 26, 0, 0, 0, 0, 0.
    value = value * kHexBase + static_cast<std::uint64_t>(digit);
  }
  StoreNumber(value, number);
  return true;
}

bool QuotedSixByteForm(const char* text, SixByteNumber& number) noexcept {
  number = ZeroSix();
  TextStore store;
  if (!CopyText(text, store)) {
    return false;
  }
  // Trimming comes before unquoting, so blanks outside the apostrophes are dropped while those
  // inside count as characters.
  TrimSpaces(store.data());
  if (!UnquoteText(store.data())) {
    return false;
  }
  const std::string_view characters = TextView(store.data());
  if (characters.empty() || characters.size() > kMaxQuotedCharacters) {
    return false;
  }
  // The character codes themselves become the bytes, the first one least significant: 'AB' gives
  // 65 + 66 * 256 = 16961. Bytes behind a shorter text keep the zeros set at the start.
  std::copy(characters.begin(), characters.end(), number.begin());
  return true;
}

bool EightByteForm(const char* text, EightByteNumber& number) noexcept {
  number.fill(0);
  TextStore store;
  if (!CopyText(text, store)) {
    return false;
  }
  // Unlike the 6-byte decimal form, this one tests nothing beforehand: an empty text is a valid 0
  // and "1 000" is 1000.
  number = DecimalToUInt64(store.data());
  if (Util.NumberParseStatus != NumberStatus::Valid) {
    // A failed reading returns the digits gathered so far or a wrapped value, which must not reach
    // the caller.
    number.fill(0);
    return false;
  }
  return true;
}

bool AnySixByteForm(const char* text, SixByteNumber& number) noexcept {
  // The forms exclude each other: plain digits, a hexadecimal marker, or apostrophes at both ends.
  // Each one zeroes the number before it starts, so the number is 0 when all three refuse.
  return DecimalSixByteForm(text, number) || HexSixByteForm(text, number) ||
         QuotedSixByteForm(text, number);
}

// PoprawnaLiczbaTypuLong's rule: any form whose value fits 32 bits; 0 on refusal.
bool LongNumber(const char* text, std::uint32_t& value) noexcept {
  SixByteNumber number;
  // Bytes 4 and 5 hold bits 32 to 47. 4294967296 sets byte 4 to 1 and is refused, while 4294967295
  // passes.
  const bool valid = AnySixByteForm(text, number) && number[4] == 0 && number[5] == 0;
  value = valid ? static_cast<std::uint32_t>(ValueOfNumber(number)) : 0;
  return valid;
}

bool LongInRange(const char* text, std::uint32_t lowest, std::uint32_t highest,
                 std::uint32_t& value) noexcept {
  // LongNumber writes the value before the limits are compared, so a number outside the range
  // gives false but stays in `value`.
  return LongNumber(text, value) && value >= lowest && value <= highest;
}

// An exported 6-byte form: the number is written whether or not the text is valid.
std::uint8_t ExportSixByteForm(bool (*form)(const char*, SixByteNumber&), const char* text,
                               std::uint8_t* output) noexcept {
  if (output == nullptr) {
    return false;
  }
  SixByteNumber number;
  const bool valid = form(text, number);
  // The form leaves the number zero on refusal, so the output then receives six zero bytes.
  std::memcpy(output, number.data(), number.size());
  return valid;
}

// A number of 0 to `highest` stored only when valid.
template <typename Value>
bool NumberUpTo(const char* text, std::uint32_t highest, Value* output) noexcept {
  // Converting into a local variable keeps the caller's output untouched on refusal. `highest`
  // must fit in Value, or the cast below would cut the number.
  std::uint32_t value = 0;
  if (output == nullptr || !LongInRange(text, 0, highest, value)) {
    return false;
  }
  *output = static_cast<Value>(value);
  return true;
}

// `initial` XOR the bytes of CommandBuffer from `first` on, `count` of them, never past the
// buffer's end.
std::uint8_t XorOfPositions(std::uint8_t initial, std::size_t first, std::size_t count) noexcept {
  // When `first` lies at or past the buffer's end the loop does not run and `initial` comes back
  // unchanged.
  const std::size_t end = std::min(first + count, driver::Driver.CommandBuffer.size());
  std::uint8_t result = initial;
  for (std::size_t position = first; position < end; ++position) {
    result = static_cast<std::uint8_t>(result ^ driver::Driver.CommandBuffer[position]);
  }
  return result;
}

// Collects the digits of a number with at most one decimal sign, which must stand between
// digits, and counts the digits behind the sign; false at the first character that breaks the
// form, with the decimals counted so far.
bool ReadDecimalNumber(std::string_view text, TextStore& digits, std::uint8_t& decimals) noexcept {
  // No terminator is written and `decimals` is only added to, so the caller must pass a zeroed
  // store and a zero count.
  std::size_t count = 0;
  bool signSeen = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (platform::IsAsciiDigit(c)) {
      digits[count++] = c;
      // "12,50" collects the digits "1250" and counts 2 decimals.
      decimals = static_cast<std::uint8_t>(decimals + (signSeen ? 1 : 0));
    } else if (ZnakJestKropkaLubPrzecinkiem(c) != 0 && i != 0 && !signSeen) {
      signSeen = true;
    } else {
      return false;
    }
  }
  // Refuses a sign at the end, as in "12.". back() needs a text that is not empty, which the
  // caller has checked.
  return platform::IsAsciiDigit(text.back());
}

// Stops once no decimals are left, so zeros of the whole part survive: "1000" with 2 decimals
// becomes "10" with 0.
void DropTrailingDecimalZeros(TextStore& digits, std::uint8_t& decimals) noexcept {
  std::size_t length = std::strlen(digits.data());
  while (decimals > 0 && length > 0 && digits[length - 1] == '0') {
    digits[--length] = '\0';
    --decimals;
  }
}

}  // namespace

// ---- Companions

bool FieldOfText(const char* text, std::uint8_t fieldNumber, char separator,
                 char* output) noexcept {
  if (output == nullptr) {
    return false;
  }
  TextStore store;
  // The copy must be made before the output is cleared, since both may be the same store. The
  // result is tested only afterwards, so a refused text also clears the output.
  const bool copied = CopyText(text, store);
  ClearText(output);
  const std::string_view line = TextView(store.data());
  if (!copied || fieldNumber == 0 || line.empty()) {
    return false;
  }
  std::size_t start = 0;
  // Each round steps over one separator. In "A;B;;D" field 4 starts at index 5 after three rounds;
  // field 3 starts at index 4, on a separator, and counts as missing.
  for (std::uint8_t separators = 0; separators + 1 < fieldNumber; ++separators) {
    const std::size_t next = line.find(separator, start);
    if (next == std::string_view::npos) {
      return false;
    }
    start = next + 1;
  }
  // The length test comes first because a separator at the end of the line puts `start` one past
  // the last character.
  if (start >= line.size() || line[start] == separator) {
    return false;
  }
  // For the last field find gives npos, which min turns into the end of the line.
  const std::size_t end = std::min(line.find(separator, start), line.size());
  // copy writes no terminator; the cleared output already holds it.
  line.copy(output, end - start, start);
  return true;
}

bool ColonField(const char* text, std::uint8_t fieldNumber, char* output) noexcept {
  return FieldOfText(text, fieldNumber, kColonSeparator, output);
}

bool SemicolonField(const char* text, std::uint8_t fieldNumber, char* output) noexcept {
  return FieldOfText(text, fieldNumber, kSemicolonSeparator, output);
}

void TrimSpaces(char* text) noexcept {
  const std::size_t length = std::strlen(text);
  std::size_t first = 0;
  while (first < length && text[first] == kBlank) {
    ++first;
  }
  std::size_t end = length;
  // The bound `first` makes a text of blanks alone end up empty.
  while (end > first && text[end - 1] == kBlank) {
    --end;
  }
  std::memmove(text, text + first, end - first);
  text[end - first] = '\0';
}

bool UnquoteText(char* text) noexcept {
  const std::size_t length = std::strlen(text);
  // The length test must stand first: for an empty text, `length - 1` would wrap.
  if (length < kMinQuotedLength || text[0] != kApostrophe || text[length - 1] != kApostrophe) {
    return false;
  }
  std::memmove(text, text + 1, length - 2);
  text[length - 2] = '\0';
  return true;
}

EightByteNumber DecimalToUInt64(const char* text) noexcept {
  // Each call resets the status, so callers test it directly after the call. The returned number
  // is meaningful only when it is Valid: "12A4" returns 12 with BadCharacter.
  Util.NumberParseStatus = NumberStatus::Valid;
  std::uint64_t value = 0;
  for (; *text != '\0'; ++text) {
    if (*text == kBlank) {
      continue;
    }
    if (!platform::IsAsciiDigit(*text)) {
      Util.NumberParseStatus = NumberStatus::BadCharacter;
      break;
    }
    const auto digit = static_cast<std::uint64_t>(*text - '0');
    // Both steps can overflow. For 18446744073709551616 the multiplication still fits, and adding
    // the last digit, 6, is what passes the limit.
    if (__builtin_mul_overflow(value, kDecimalBase, &value) ||
        __builtin_add_overflow(value, digit, &value)) {
      Util.NumberParseStatus = NumberStatus::Overflow;
      break;
    }
  }
  EightByteNumber number;
  StoreNumber(value, number);
  return number;
}

const char* UInt64ToDecimal(const EightByteNumber& number) noexcept {
  static std::array<char, kUInt64DecimalSize> text;
  std::uint64_t value = ValueOfNumber(number);
  std::size_t position = text.size() - 1;
  text[position] = '\0';
  // Digits are produced from the last to the first, so the text is built backwards and the
  // returned pointer usually lies inside the store, not at its start. Testing after the step
  // prints "0" for zero.
  do {
    text[--position] = static_cast<char>('0' + value % kDecimalBase);
    value /= kDecimalBase;
  } while (value != 0);
  return text.data() + position;
}

void UInt48ToDecimal(const SixByteNumber& number, std::span<char> output) noexcept {
  if (output.empty()) {
    return;
  }
  // The two upper bytes stay 0, which keeps the value while widening. The conversion overwrites
  // UInt64ToDecimal's shared store.
  EightByteNumber wide{};
  std::copy(number.begin(), number.end(), wide.begin());
  const std::string_view text = UInt64ToDecimal(wide);
  // One place is kept for the terminator. A short output keeps the leading digits: 123456 in 4
  // characters becomes "123".
  const std::size_t count = std::min(text.size(), output.size() - 1);
  text.copy(output.data(), count);
  output[count] = '\0';
}

std::uint64_t ValueOfNumber(std::span<const std::uint8_t> bytes) noexcept {
  std::uint64_t value = 0;
  const std::size_t count = std::min(bytes.size(), kEightByteNumberSize);
  // Runs from the most significant byte down: the bytes 0x34, 0x12 give 0x12, then 0x1234. Bytes
  // past the eighth are ignored.
  for (std::size_t i = count; i-- > 0;) {
    value = (value << kBitsPerByte) | bytes[i];
  }
  return value;
}

// A span shorter than the value drops its upper bytes silently, which is why DecimalSixByteForm
// checks the limit first. Bytes beyond the value's eight become 0.
void StoreNumber(std::uint64_t value, std::span<std::uint8_t> bytes) noexcept {
  for (std::uint8_t& byte : bytes) {
    byte = static_cast<std::uint8_t>(value);
    value >>= kBitsPerByte;
  }
}

std::uint8_t XorOfAnswer(std::uint8_t initial, std::uint8_t start, std::uint8_t count) noexcept {
  return XorOfPositions(initial, driver::kAnswerAreaBase + start, count);
}

std::uint8_t XorOfCommandData(std::uint8_t initial, std::uint8_t start,
                              std::uint8_t count) noexcept {
  return XorOfPositions(initial, driver::kCommandDataBase + start, count);
}

void VerifyAnswerXor(std::uint8_t initial, std::uint8_t start, std::uint8_t count) noexcept {
  // Without this exit, `count - 1` would become 255 after the cast.
  if (count == 0) {
    return;
  }
  const std::uint8_t expected = XorOfAnswer(initial, start, static_cast<std::uint8_t>(count - 1));
  // The answer area starts at position 1, so the record's last byte lies at start + count. With
  // start 0 and count 4, positions 1 to 3 are combined and compared with position 4. The largest
  // sum, 510, is still inside the buffer.
  const std::size_t checkPosition = static_cast<std::size_t>(start) + count;
  if (expected != driver::Driver.CommandBuffer[checkPosition]) {
    driver::RaiseError(driver::kErrorCheckByte);
  }
}

}  // namespace util

// ---- Exports

using namespace util;

extern "C" {

std::uint8_t NapisZawieraDana(const char* text, std::int32_t fieldNumber, char* field) {
  return FieldOfText(text, static_cast<std::uint8_t>(fieldNumber), kTabSeparator, field);
}

std::uint8_t PoprawnyNapisOpisujacyParzystosc(const char* text, std::uint8_t* parity) {
  TextStore store;
  if (parity == nullptr || !CopyText(text, store)) {
    return false;
  }
  UpperCaseText(store.data());
  std::string_view name = TextView(store.data());
  // Full words shrink to their first letter, so one comparison below serves both spellings.
  // Nothing is trimmed, so a blank beside the name refuses it, and `parity` then keeps its old
  // value.
  if (name == "NONE" || name == "EVEN" || name == "ODD") {
    name = name.substr(0, 1);
  }
  if (name == "N") {
    *parity = driver::kParityModeNone;
  } else if (name == "O") {
    *parity = driver::kParityModeOdd;
  } else if (name == "E") {
    *parity = driver::kParityModeEven;
  } else {
    return false;
  }
  return true;
}

std::uint8_t ZnakJestCyfra(char character, std::uint8_t* digit) {
  if (digit == nullptr) {
    return false;
  }
  const bool valid = platform::IsAsciiDigit(character);
  *digit = valid ? static_cast<std::uint8_t>(character - '0') : 0;
  return valid;
}

std::uint8_t ZnakJestKropkaLubPrzecinkiem(char character) {
  return character == '.' || character == ',';
}

std::uint8_t PoprawnaLiczbaZmiennoprzecinkowa(const char* text, std::uint32_t* value,
                                              std::uint8_t* decimals, std::uint8_t trimZeros) {
  TextStore store;
  if (value == nullptr || decimals == nullptr) {
    return false;
  }
  *value = 0;
  *decimals = 0;
  if (!CopyText(text, store) || TextView(store.data()).empty()) {
    return false;
  }
  TextStore digits{};
  // A refusal here leaves the value 0 but keeps the decimals counted up to the offending
  // character: "1.2x" gives 1.
  if (!ReadDecimalNumber(TextView(store.data()), digits, *decimals)) {
    return false;
  }
  const std::uint8_t counted = *decimals;
  // Zeros are dropped before the 32-bit check, so "4294967295,0" passes with `trimZeros` and is
  // refused without it. "12,50" gives 1250 with 2 decimals, or 125 with 1 when trimmed.
  if (trimZeros != 0) {
    DropTrailingDecimalZeros(digits, *decimals);
  }
  if (!LongNumber(digits.data(), *value)) {
    // Refused beyond 32 bits: the decimals as counted, before any zero was dropped.
    *decimals = counted;
    return false;
  }
  return true;
}

std::uint8_t PoprawnaLiczbaOsmiobajtowa(const char* text, std::uint8_t number[8]) {
  if (number == nullptr) {
    return false;
  }
  EightByteNumber value{};
  const bool valid = EightByteForm(text, value);
  // Written for invalid texts too, as eight zero bytes.
  std::memcpy(number, value.data(), value.size());
  return valid;
}

std::uint8_t PoprawnaLiczbaSzesciobajtowaDec(const char* text, std::uint8_t number[6]) {
  return ExportSixByteForm(DecimalSixByteForm, text, number);
}

std::uint8_t PoprawnaLiczbaSzesciobajtowaHex(const char* text, std::uint8_t number[6]) {
  return ExportSixByteForm(HexSixByteForm, text, number);
}

std::uint8_t PoprawnaLiczbaSzesciobajtowaWCudzyslowie(const char* text, std::uint8_t number[6]) {
  return ExportSixByteForm(QuotedSixByteForm, text, number);
}

std::uint8_t PoprawnaLiczbaSzesciobajtowa(const char* text, std::uint8_t number[6]) {
  return ExportSixByteForm(AnySixByteForm, text, number);
}

std::uint8_t PoprawnaLiczbaTypuLong(const char* text, std::uint32_t* value) {
  return value != nullptr && LongNumber(text, *value);
}

std::uint8_t PoprawnaLiczbaZPodanegoZakresu(const char* text, std::uint32_t lowest,
                                            std::uint32_t highest, std::uint32_t* value) {
  // A valid number outside the limits is still written to `value`; only the result tells that it
  // was refused.
  return value != nullptr && LongInRange(text, lowest, highest, *value);
}

std::uint8_t PoprawnaLiczbaTypuWord(const char* text, std::uint32_t* value) {
  return NumberUpTo(text, kMaxWordValue, value);
}

std::uint8_t PoprawnaLiczbaTypuByte(const char* text, std::uint8_t* value) {
  return NumberUpTo(text, kMaxByteValue, value);
}

std::uint8_t PoprawnaLiczbaHEXTypuByte(const char* text, std::uint8_t* value) {
  TextStore store;
  // Adding the prefix must not pass 255 characters, so at most 253 are accepted; this also bounds
  // the strcpy below.
  if (value == nullptr || !CopyText(text, store) ||
      std::strlen(store.data()) + kHexPrefix.size() > kMaxTextLength) {
    return false;
  }
  // "1F" becomes "0x1F" and is read as 31. A text with its own marker, such as "$1F", fails
  // because only one marker is removed, and a leading blank fails because it now stands inside the
  // text.
  TextStore prefixed{};
  kHexPrefix.copy(prefixed.data(), kHexPrefix.size());
  std::strcpy(prefixed.data() + kHexPrefix.size(), store.data());
  return PoprawnaLiczbaTypuByte(prefixed.data(), value);
}

std::uint8_t PoprawnaLiczbaTypuBoolean(const char* text, std::uint8_t* value) {
  // Any accepted number form will do as long as its value is 0 or 1, so "$1" counts as well as
  // "1".
  return NumberUpTo(text, kMaxBooleanValue, value);
}

}  // extern "C"
