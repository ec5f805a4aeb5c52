// The text and number validators, as tables per function: field cutting, the parity and digit
// checks, the decimal, hexadecimal and quoted number forms with their outputs on refusal, the
// range family, the 8-byte numbers, decimal printing, the XOR checks over CommandBuffer, and
// texts longer than the 256-byte stores (run under ASan, the outputs are exactly as large as
// the interface asks).
#include "util/validators.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "driver/state/driver_state.h"
#include "util/util_state.h"

namespace {

using namespace util;

// An output text of exactly the size the interface asks for, filled so that clearing shows.
class OutputText {
 public:
  // make_unique zeroes the array, so the fill with 'x' has to follow it. Without the fill, Cleared
  // would be true before the function under test had done anything.
  OutputText() : store_(std::make_unique<char[]>(kTextStoreSize)) {
    std::memset(store_.get(), 'x', kTextStoreSize);
  }
  // The store stays owned by this object, so the pointer is valid only as long as the OutputText
  // lives.
  char* Data() { return store_.get(); }
  // strnlen bounds the search for the terminator. A store that was never written holds nothing but
  // 'x', and an unbounded read would run past its end.
  std::string Text() const {
    return std::string(store_.get(), strnlen(store_.get(), kTextStoreSize));
  }
  // Looks at every byte of the store, so a function that only puts a terminator at the front does
  // not count as having cleared it.
  bool Cleared() const {
    for (std::size_t i = 0; i < kTextStoreSize; ++i) {
      if (store_[i] != '\0') {
        return false;
      }
    }
    return true;
  }

 private:
  std::unique_ptr<char[]> store_;
};

// A text as a test name can hold it, so that each row is named by its input: letters and
// digits as they are, a blank as "_", other characters by name or code; "Empty" for "".
std::string TextName(std::string_view text) {
  // GoogleTest accepts only letters, digits and underscores in a test name, and names must differ
  // within one instantiation. Different texts can spell alike here, such as "Q" and an apostrophe,
  // so such a pair cannot share a table unless something else in the name differs.
  static const std::map<char, const char*> kSpelled{
      {' ', "_"},  {'\t', "Tab"},  {',', "Comma"}, {'.', "Point"}, {'$', "Dollar"},   {'\'', "Q"},
      {'"', "DQ"}, {'-', "Minus"}, {'+', "Plus"},  {':', "Colon"}, {';', "Semicolon"}};
  if (text.empty()) {
    return "Empty";
  }
  std::string name;
  for (const char c : text) {
    const auto spelled = kSpelled.find(c);
    // The cast is needed because isalnum is undefined for negative values, which a plain char
    // above 127 can have.
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      name += c;
    } else if (spelled != kSpelled.end()) {
      name += spelled->second;
    } else {
      // Needs four bytes: 'x', two hexadecimal digits and the terminator. A slash becomes "x2F".
      char code[8];
      // Without the cast a negative char would be widened with its sign and print as eight digits.
      std::snprintf(code, sizeof code, "x%02X", static_cast<unsigned char>(c));
      name += code;
    }
  }
  return name;
}

// Wraps a raw output buffer in a span so that ValueOfNumber can read it, for the 6-byte and 8-byte
// outputs alike. size must be the real size of the buffer.
std::uint64_t Value(const std::uint8_t* bytes, std::size_t size) {
  return ValueOfNumber(std::span<const std::uint8_t>(bytes, size));
}

// ---- Field cutting

struct FieldCase {
  std::string text;
  std::int32_t field;
  std::optional<std::string> expected;  // nullopt: missing
};

// Serves twice: GoogleTest prints a failing row with it, and PrintToStringParamName makes the test
// name from it, so it may write only characters a name allows. Field 2 of "a", tab, "b" becomes
// "aTabb_Field2".
void PrintTo(const FieldCase& c, std::ostream* os) {
  *os << TextName(c.text) << "_Field" << c.field;
}

class NapisZawieraDanaTest : public testing::TestWithParam<FieldCase> {};

// Checks both outcomes: a found field is compared as text, and a missing one must leave the whole
// output zeroed.
TEST_P(NapisZawieraDanaTest, CutsTheField) {
  OutputText output;
  const bool found = NapisZawieraDana(GetParam().text.c_str(), GetParam().field, output.Data());
  // ASSERT and not EXPECT, because the branch for a found field dereferences expected, which holds
  // a value only when both sides agree.
  ASSERT_EQ(found, GetParam().expected.has_value());
  if (found) {
    EXPECT_EQ(output.Text(), *GetParam().expected);
  } else {
    EXPECT_TRUE(output.Cleared());
  }
}

// An empty field counts as missing but still takes a number: with two tabs between "a" and "c",
// field 2 is missing and "c" is field 3. Blank, semicolon and colon do not separate here, and
// field 0 does not exist.
INSTANTIATE_TEST_SUITE_P(
    Fields, NapisZawieraDanaTest,
    testing::Values(FieldCase{"a\tb\tc", 1, "a"}, FieldCase{"a\tb\tc", 2, "b"},
                    FieldCase{"a\tb\tc", 3, "c"}, FieldCase{"a\tb\tc", 4, std::nullopt},
                    FieldCase{"a\t\tc", 2, std::nullopt}, FieldCase{"a\t\tc", 3, "c"},
                    FieldCase{"\tb", 1, std::nullopt}, FieldCase{"\tb", 2, "b"},
                    FieldCase{"a\t", 2, std::nullopt}, FieldCase{"a b;c:d", 1, "a b;c:d"},
                    FieldCase{"a\tb", 0, std::nullopt}, FieldCase{"", 1, std::nullopt},
                    // Only the low 8 bits of the field number count.
                    FieldCase{"a\tb", 257, "a"}, FieldCase{"a\tb", 256, std::nullopt}),
    testing::PrintToStringParamName());

// "second" starts at offset 6 of the same store and has to end up at its front, so the function
// may not clear or overwrite the output before it has taken the field from the input.
TEST(NapisZawieraDana, OutputMayBeTheInputStore) {
  OutputText store;
  std::strcpy(store.Data(), "first\tsecond\tthird");
  ASSERT_TRUE(NapisZawieraDana(store.Data(), 2, store.Data()));
  EXPECT_EQ(store.Text(), "second");
}

TEST(NapisZawieraDana, AFieldOf255CharactersFitsTheOutput) {
  // With "a" and the tab in front the line is 2 + 253 = 255 characters, the longest that fits a
  // 256-byte store with its terminator.
  const std::string field(253, 'f');
  const std::string line = "a\t" + field;
  OutputText output;
  ASSERT_TRUE(NapisZawieraDana(line.c_str(), 2, output.Data()));
  EXPECT_EQ(output.Text(), field);
}

struct SeparatorCase {
  // The function under test is part of the row, so one test body covers both separators. The field
  // number is already 8 bits wide here, unlike the 32-bit one of NapisZawieraDana.
  bool (*cut)(const char*, std::uint8_t, char*);
  std::string text;
  std::uint8_t field;
  std::optional<std::string> expected;
};

// The prefix tells apart rows whose text and field are the same for both functions. The int
// conversion matters, because a uint8_t would be written to the stream as a character.
void PrintTo(const SeparatorCase& c, std::ostream* os) {
  *os << (c.cut == ColonField ? "Colon_" : "Semicolon_") << TextName(c.text) << "_Field"
      << int(c.field);
}

class OtherSeparatorTest : public testing::TestWithParam<SeparatorCase> {};

TEST_P(OtherSeparatorTest, CutsByItsSeparator) {
  OutputText output;
  const bool found = GetParam().cut(GetParam().text.c_str(), GetParam().field, output.Data());
  ASSERT_EQ(found, GetParam().expected.has_value());
  if (found) {
    EXPECT_EQ(output.Text(), *GetParam().expected);
  } else {
    EXPECT_TRUE(output.Cleared());
  }
}

// Each function knows one separator: a tab is ordinary text to ColonField, and a colon to
// SemicolonField. Empty fields are missing here too, as field 2 of "12::45" shows.
INSTANTIATE_TEST_SUITE_P(Separators, OtherSeparatorTest,
                         testing::Values(SeparatorCase{ColonField, "12:30:45", 2, "30"},
                                         SeparatorCase{ColonField, "12::45", 2, std::nullopt},
                                         SeparatorCase{ColonField, "a\tb:c", 1, "a\tb"},
                                         SeparatorCase{SemicolonField, "x;y;z", 3, "z"},
                                         SeparatorCase{SemicolonField, ";y", 1, std::nullopt},
                                         SeparatorCase{SemicolonField, "x:y", 1, "x:y"}),
                         testing::PrintToStringParamName());

// ---- Trimming and unquoting

struct EditCase {
  std::string text;
  std::string expected;
  // What UnquoteText should return. The trimming test does not look at it.
  bool result;
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << TextName(c.text); }

class TrimSpacesTest : public testing::TestWithParam<EditCase> {};

// The function edits the characters inside the std::string, whose own length stays as it was. Both
// sides are therefore compared up to the terminator, since comparing the strings themselves would
// include the old tail.
TEST_P(TrimSpacesTest, RemovesBlanksAtBothEnds) {
  std::string text = GetParam().text;
  TrimSpaces(text.data());
  EXPECT_STREQ(text.c_str(), GetParam().expected.c_str());
}

// Only the blank character is trimmed. Tabs stay, as they separate fields, and so does the blank
// inside "a b".
INSTANTIATE_TEST_SUITE_P(Texts, TrimSpacesTest,
                         testing::Values(EditCase{"  a b  ", "a b", true},
                                         EditCase{"   ", "", true}, EditCase{"", "", true},
                                         EditCase{"\ta\t", "\ta\t", true},
                                         EditCase{"abc", "abc", true}),
                         testing::PrintToStringParamName());

class UnquoteTextTest : public testing::TestWithParam<EditCase> {};

// Result and text are both checked, since a refusal must also leave the text as it was.
TEST_P(UnquoteTextTest, RemovesTheApostrophes) {
  std::string text = GetParam().text;
  EXPECT_EQ(UnquoteText(text.data()), GetParam().result);
  EXPECT_STREQ(text.c_str(), GetParam().expected.c_str());
}

// At least one character has to stand between the apostrophes: "''" is refused, while "'''" is a
// quoted apostrophe. A blank between them is content and is kept.
INSTANTIATE_TEST_SUITE_P(Texts, UnquoteTextTest,
                         testing::Values(EditCase{"'AB'", "AB", true}, EditCase{"'''", "'", true},
                                         EditCase{"' '", " ", true}, EditCase{"''", "''", false},
                                         EditCase{"'AB", "'AB", false},
                                         EditCase{"AB'", "AB'", false}, EditCase{"", "", false}),
                         testing::PrintToStringParamName());

// ---- Parity, digits, decimal signs

struct ParityCase {
  std::string text;
  // nullopt marks a text that must be refused.
  std::optional<std::uint8_t> parity;
};

void PrintTo(const ParityCase& c, std::ostream* os) { *os << TextName(c.text); }

class ParityTest : public testing::TestWithParam<ParityCase> {};

// 77 is none of the codes 0, 1 and 2, so value_or(77) demands that a refusal leaves the output
// untouched.
TEST_P(ParityTest, NamesGiveTheirCodeOthersLeaveTheOutput) {
  std::uint8_t parity = 77;
  const bool valid = PoprawnyNapisOpisujacyParzystosc(GetParam().text.c_str(), &parity);
  ASSERT_EQ(valid, GetParam().parity.has_value());
  EXPECT_EQ(parity, GetParam().parity.value_or(77));
}

// A name is either the whole word or its first letter, in any case: "NO" lies between the two and
// is refused. Blanks around a name are not trimmed, and the code itself, "2", is not a name.
INSTANTIATE_TEST_SUITE_P(
    Names, ParityTest,
    testing::Values(ParityCase{"none", 0}, ParityCase{"Even", 2}, ParityCase{"odd", 1},
                    ParityCase{"N", 0}, ParityCase{"e", 2}, ParityCase{"O", 1},
                    ParityCase{"NONE", 0}, ParityCase{"NO", std::nullopt},
                    ParityCase{" ODD", std::nullopt}, ParityCase{"ODD ", std::nullopt},
                    ParityCase{"", std::nullopt}, ParityCase{"EVENS", std::nullopt},
                    ParityCase{"X", std::nullopt}, ParityCase{"2", std::nullopt}),
    testing::PrintToStringParamName());

// Goes through all 256 codes, including those that are negative where char is signed. For anything
// but a digit the output becomes 0 and does not keep its 99, so a caller has to use the result to
// tell '0' from a refusal.
TEST(ZnakJestCyfra, OnlyTheTenDigitsAreDigits) {
  for (int code = 0; code < 256; ++code) {
    const char c = static_cast<char>(code);
    std::uint8_t digit = 99;
    const bool isDigit = code >= '0' && code <= '9';
    ASSERT_EQ(ZnakJestCyfra(c, &digit), isDigit) << code;
    EXPECT_EQ(digit, isDigit ? code - '0' : 0) << code;
  }
}

TEST(ZnakJestKropkaLubPrzecinkiem, OnlyPointAndComma) {
  for (int code = 0; code < 256; ++code) {
    const char c = static_cast<char>(code);
    EXPECT_EQ(ZnakJestKropkaLubPrzecinkiem(c), c == '.' || c == ',') << code;
  }
}

// ---- Decimal fractions

struct FractionCase {
  std::string text;
  bool trimZeros;
  bool valid;
  // The digits read as one number without their decimal sign. Together with decimals it gives the
  // fraction: "12,50" is 1250 with 2 decimals.
  std::uint32_t value;
  std::uint8_t decimals;
};

void PrintTo(const FractionCase& c, std::ostream* os) {
  *os << TextName(c.text) << (c.trimZeros ? "_TrimZeros" : "");
}

class FractionTest : public testing::TestWithParam<FractionCase> {};

// Both outputs start at 99 and every row expects something else, so they must be written on
// refusal too: value becomes 0 and decimals keeps what was counted.
TEST_P(FractionTest, GivesTheDigitsAndTheirDecimals) {
  std::uint32_t value = 99;
  std::uint8_t decimals = 99;
  const FractionCase& c = GetParam();
  EXPECT_EQ(PoprawnaLiczbaZmiennoprzecinkowa(c.text.c_str(), &value, &decimals, c.trimZeros),
            c.valid);
  EXPECT_EQ(value, c.value);
  EXPECT_EQ(decimals, c.decimals);
}

// Trimming drops zeros after the decimal sign only: "12,50" becomes 125 with 1 decimal and "1,000"
// becomes 1 with none, but "100" stays 100. A sign needs digits on both sides. "1.2.3" is refused
// at its second point, with one decimal counted so far.
INSTANTIATE_TEST_SUITE_P(
    Texts, FractionTest,
    testing::Values(
        FractionCase{"12,50", false, true, 1250, 2}, FractionCase{"12,50", true, true, 125, 1},
        FractionCase{"12.5", false, true, 125, 1}, FractionCase{"1,000", true, true, 1, 0},
        FractionCase{"1,000", false, true, 1000, 3}, FractionCase{"0,000", true, true, 0, 0},
        FractionCase{"100", true, true, 100, 0},
        FractionCase{"4294967295", false, true, 4294967295U, 0},
        FractionCase{".5", false, false, 0, 0}, FractionCase{"5.", false, false, 0, 0},
        FractionCase{"1.2.3", false, false, 0, 1}, FractionCase{"1,25x", false, false, 0, 2},
        FractionCase{" 1.5", false, false, 0, 0}, FractionCase{"-1", false, false, 0, 0},
        FractionCase{"", false, false, 0, 0}, FractionCase{"4294967296", false, false, 0, 0},
        // The digits exceed 32 bits: refused, the decimals stay counted.
        FractionCase{"429496729,6", false, false, 0, 1},
        // With trim-zeros as well: the decimals as counted, before a zero was dropped.
        FractionCase{"4294967296,00", true, false, 0, 2}),
    testing::PrintToStringParamName());

// ---- 8-byte numbers

struct NumberCase {
  std::string text;
  bool valid;
  std::uint64_t value;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << TextName(c.text); }

// The outputs come from the heap at exactly kEightByteNumberSize bytes, so a write past the eighth
// byte leaves the allocation.
class EightByteTest : public testing::TestWithParam<NumberCase> {};

TEST_P(EightByteTest, ReadsDecimalDigitsSkippingBlanks) {
  auto number = std::make_unique<std::uint8_t[]>(kEightByteNumberSize);
  // The fill makes a number that was not written differ from 0, so the refused rows show that the
  // output is really cleared.
  std::memset(number.get(), 0xAA, kEightByteNumberSize);
  EXPECT_EQ(PoprawnaLiczbaOsmiobajtowa(GetParam().text.c_str(), number.get()), GetParam().valid);
  EXPECT_EQ(Value(number.get(), kEightByteNumberSize), GetParam().value);
}

// Blanks are skipped wherever they stand, so "1 2 3" is 123, and a text without digits is a valid
// 0. The 6-byte forms refuse both. 18446744073709551615 is the largest 64-bit value, and one more
// is refused with 0.
INSTANTIATE_TEST_SUITE_P(Texts, EightByteTest,
                         testing::Values(NumberCase{"18446744073709551615", true, UINT64_MAX},
                                         NumberCase{"18446744073709551616", false, 0},
                                         NumberCase{"99999999999999999999", false, 0},
                                         NumberCase{"12a", false, 0}, NumberCase{"", true, 0},
                                         NumberCase{"   ", true, 0}, NumberCase{"1 2 3", true, 123},
                                         NumberCase{" 42 ", true, 42}, NumberCase{"$FF", false, 0}),
                         testing::PrintToStringParamName());

struct StatusCase {
  std::string text;
  NumberStatus status;
  std::uint64_t value;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << TextName(c.text); }

class DecimalToUInt64Test : public testing::TestWithParam<StatusCase> {};

TEST_P(DecimalToUInt64Test, SetsTheParseStatus) {
  // The status is shared state in Util and keeps its value between calls. Presetting Overflow
  // shows that DecimalToUInt64 sets it anew for a valid text and for a bad character.
  Util.NumberParseStatus = NumberStatus::Overflow;
  const EightByteNumber number = DecimalToUInt64(GetParam().text.c_str());
  EXPECT_EQ(Util.NumberParseStatus, GetParam().status);
  // The number is compared only when the status is Valid. What it holds after a failure is not
  // fixed by this test.
  if (GetParam().status == NumberStatus::Valid) {
    EXPECT_EQ(ValueOfNumber(number), GetParam().value);
  }
}

// The two overflows arise at different steps. In 18446744073709551616 the first nineteen digits
// times ten still fit and adding the 6 goes over, while 184467440737095516150 is the largest value
// times ten, so the multiplication itself goes over.
INSTANTIATE_TEST_SUITE_P(
    Texts, DecimalToUInt64Test,
    testing::Values(StatusCase{"123", NumberStatus::Valid, 123},
                    StatusCase{"", NumberStatus::Valid, 0},
                    StatusCase{"12a", NumberStatus::BadCharacter, 0},
                    StatusCase{"-1", NumberStatus::BadCharacter, 0},
                    StatusCase{"18446744073709551616", NumberStatus::Overflow, 0},
                    StatusCase{"184467440737095516150", NumberStatus::Overflow, 0}),
    testing::PrintToStringParamName());

// ---- The 6-byte forms

using SixByteForm = std::uint8_t (*)(const char*, std::uint8_t*);

struct SixByteCase {
  // Goes in front of the test name, so the same text can appear under several forms.
  const char* form;
  SixByteForm function;
  std::string text;
  bool valid;
  std::uint64_t value;
};

void PrintTo(const SixByteCase& c, std::ostream* os) { *os << c.form << "_" << TextName(c.text); }

class SixByteTest : public testing::TestWithParam<SixByteCase> {};

// Runs any of the four functions through the pointer in its row. The buffer is exactly six bytes,
// filled so that a refusal has to write the zero that the table expects.
TEST_P(SixByteTest, ConvertsOrGivesZero) {
  auto number = std::make_unique<std::uint8_t[]>(kSixByteNumberSize);
  std::memset(number.get(), 0xAA, kSixByteNumberSize);
  EXPECT_EQ(GetParam().function(GetParam().text.c_str(), number.get()), GetParam().valid)
      << GetParam().form << " «" << GetParam().text << "»";
  EXPECT_EQ(Value(number.get(), kSixByteNumberSize), GetParam().value)
      << GetParam().form << " «" << GetParam().text << "»";
}

// These four helpers tie the label of a row to its function, so a table cannot name one form and
// call another.
SixByteCase Dec(std::string text, bool valid, std::uint64_t value) {
  return {"Dec", PoprawnaLiczbaSzesciobajtowaDec, std::move(text), valid, value};
}
SixByteCase Hex(std::string text, bool valid, std::uint64_t value) {
  return {"Hex", PoprawnaLiczbaSzesciobajtowaHex, std::move(text), valid, value};
}
SixByteCase Quoted(std::string text, bool valid, std::uint64_t value) {
  return {"Quoted", PoprawnaLiczbaSzesciobajtowaWCudzyslowie, std::move(text), valid, value};
}
// For the function that takes all the notations: decimal, marked hexadecimal and quoted text.
SixByteCase Any(std::string text, bool valid, std::uint64_t value) {
  return {"Any", PoprawnaLiczbaSzesciobajtowa, std::move(text), valid, value};
}

// 281474976710655 is the largest value of six bytes, 2 to the 48th minus 1. Blanks around the
// digits are ignored, but a blank between them or a text without digits is refused.
INSTANTIATE_TEST_SUITE_P(
    Decimal, SixByteTest,
    testing::Values(Dec("281474976710655", true, 0xFFFFFFFFFFFF), Dec("  12  ", true, 12),
                    Dec("0", true, 0), Dec("FF", false, 0), Dec("$FF", false, 0),
                    Dec("12H", false, 0), Dec("1 2", false, 0), Dec("", false, 0),
                    Dec("   ", false, 0), Dec("-1", false, 0),
                    // More than six bytes is refused, not cut to its low bytes.
                    Dec("281474976710656", false, 0), Dec("18446744073709551615", false, 0),
                    Dec("18446744073709551616", false, 0)),
    testing::PrintToStringParamName());

// A number needs exactly one mark: "$", "H" or "0x" in front, or "H" behind, in either case. Bare
// "12" or "FF" is refused, as is a mark without digits or a second mark. Twelve digits fill the
// six bytes and a thirteenth is refused. An odd count is fine: "$123" is 0x123.
INSTANTIATE_TEST_SUITE_P(
    Hexadecimal, SixByteTest,
    testing::Values(Hex("$1A", true, 26), Hex("H1A", true, 26), Hex("1AH", true, 26),
                    Hex("0x1a", true, 26), Hex("1ah", true, 26), Hex(" $ff ", true, 255),
                    Hex("0FFH", true, 255), Hex("$123", true, 0x123),
                    Hex("0x1234567890AB", true, 0x1234567890AB),
                    Hex("$FFFFFFFFFFFF", true, 0xFFFFFFFFFFFF), Hex("12", false, 0),
                    Hex("FF", false, 0), Hex(" 12 ", false, 0), Hex(" FF ", false, 0),
                    Hex("$", false, 0), Hex("H", false, 0), Hex("0x", false, 0),
                    Hex("0x1234567890ABC", false, 0), Hex("$G1", false, 0), Hex("$1 2", false, 0),
                    Hex("$$1", false, 0), Hex("0x$1", false, 0)),
    testing::PrintToStringParamName());

// The first character goes to the lowest byte: 'AB' is 0x41 and 0x42, so 0x4241. Blanks outside
// the apostrophes are trimmed, while one inside counts, so ' A' is 0x4120. Six characters fill the
// number and a seventh is refused.
INSTANTIATE_TEST_SUITE_P(Quoted, SixByteTest,
                         testing::Values(Quoted("'AB'", true, 0x4241), Quoted("'''", true, 39),
                                         Quoted(" 'A' ", true, 65), Quoted("' A'", true, 0x4120),
                                         Quoted("'abcdef'", true, 0x666564636261),
                                         Quoted("'abcdefg'", false, 0), Quoted("''", false, 0),
                                         Quoted("'A", false, 0), Quoted("A", false, 0),
                                         Quoted("\"A\"", false, 0)),
                         testing::PrintToStringParamName());

// One row for each notation the single forms take. "0FFH" is read as hexadecimal although it
// starts with a digit, and more than six bytes is refused here as well.
INSTANTIATE_TEST_SUITE_P(Forms, SixByteTest,
                         testing::Values(Any("255", true, 255), Any("$FF", true, 255),
                                         Any("0FFH", true, 255), Any("'A'", true, 65),
                                         Any("0x10", true, 16), Any("xyz", false, 0),
                                         Any("281474976710656", false, 0), Any("", false, 0)),
                         testing::PrintToStringParamName());

// Compares the bytes themselves, because the tables above read the outputs through ValueOfNumber.
// The last digit pair, AB, has to be in the first byte.
TEST(SixByteHex, DigitPairsFillTheBytesFromTheRight) {
  std::uint8_t number[kSixByteNumberSize];
  ASSERT_TRUE(PoprawnaLiczbaSzesciobajtowaHex("0x1234567890AB", number));
  const std::uint8_t expected[kSixByteNumberSize] = {0xAB, 0x90, 0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(std::memcmp(number, expected, sizeof expected), 0);
}

// ---- The numeric family

struct LongCase {
  std::string text;
  bool valid;
  std::uint32_t value;
};

void PrintTo(const LongCase& c, std::ostream* os) { *os << TextName(c.text); }

class TypuLongTest : public testing::TestWithParam<LongCase> {};

// Unlike the word and byte checks, this one writes 0 over the 99 when it refuses.
TEST_P(TypuLongTest, AcceptsThirtyTwoBitValuesAndGivesZeroOtherwise) {
  std::uint32_t value = 99;
  EXPECT_EQ(PoprawnaLiczbaTypuLong(GetParam().text.c_str(), &value), GetParam().valid);
  EXPECT_EQ(value, GetParam().value);
}

// The value decides and not the number of digits, so a long run of leading zeros is accepted.
// 4294967296 and "$100000000" are both one more than 32 bits hold. 'ABCD' gives 0x44434241, which
// is 1145258561. Signs are not read.
INSTANTIATE_TEST_SUITE_P(
    Texts, TypuLongTest,
    testing::Values(LongCase{"123", true, 123}, LongCase{" 123 ", true, 123},
                    LongCase{"00000000000000000000000000123", true, 123},
                    LongCase{"4294967295", true, 4294967295U}, LongCase{"4294967296", false, 0},
                    LongCase{"'ABCD'", true, 1145258561}, LongCase{"$FFFFFFFF", true, 0xFFFFFFFF},
                    LongCase{"$100000000", false, 0}, LongCase{"12 3", false, 0},
                    LongCase{"+5", false, 0}, LongCase{"-5", false, 0}, LongCase{"", false, 0},
                    LongCase{"281474976710656", false, 0}),
    testing::PrintToStringParamName());

// value is what the output must hold after the call, also when valid is false.
struct RangeCase {
  std::string text;
  std::uint32_t lowest;
  std::uint32_t highest;
  bool valid;
  std::uint32_t value;
};

void PrintTo(const RangeCase& c, std::ostream* os) {
  *os << TextName(c.text) << "_From" << c.lowest << "To" << c.highest;
}

class RangeTest : public testing::TestWithParam<RangeCase> {};

// The long check fills the output before the range is applied. "11" against 1 to 10 is therefore
// refused with 11 stored, and "x" is refused with 0, so a caller must go by the result and not by
// the stored value.
TEST_P(RangeTest, StoresWhatTheLongCheckGave) {
  std::uint32_t value = 99;
  const RangeCase& c = GetParam();
  EXPECT_EQ(PoprawnaLiczbaZPodanegoZakresu(c.text.c_str(), c.lowest, c.highest, &value), c.valid);
  EXPECT_EQ(value, c.value);
}

// Both limits belong to the range. A refused "0" leaves the same output as an unreadable text.
// With the limits reversed, 10 to 1, no number fits and 5 is refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, RangeTest,
    testing::Values(RangeCase{"11", 1, 10, false, 11}, RangeCase{"x", 1, 10, false, 0},
                    RangeCase{"0", 1, 10, false, 0}, RangeCase{"1", 1, 10, true, 1},
                    RangeCase{"10", 1, 10, true, 10}, RangeCase{"$A", 1, 10, true, 10},
                    RangeCase{"4294967295", 0, 0xFFFFFFFF, true, 0xFFFFFFFF},
                    RangeCase{"5", 10, 1, false, 5}),
    testing::PrintToStringParamName());

struct BoundedCase {
  // Chooses the function in the test body: "Word", "Byte" or "HexByte". Any other text runs the
  // Boolean check.
  const char* function;
  std::string text;
  bool valid;
  std::uint32_t value;  // the output after the call; 99 when left unchanged
};

void PrintTo(const BoundedCase& c, std::ostream* os) {
  *os << c.function << "_" << TextName(c.text);
}

class BoundedNumberTest : public testing::TestWithParam<BoundedCase> {};

TEST_P(BoundedNumberTest, StoresOnlyAValidValue) {
  const BoundedCase& c = GetParam();
  bool valid = false;
  std::uint32_t value = 99;
  // Copied into a std::string because comparing a const char* with a literal would compare
  // addresses.
  const std::string name = c.function;
  // The word check writes 32 bits and the other three write one byte, so they need outputs of
  // their own size. The byte is widened afterwards, and one comparison serves all four.
  if (name == "Word") {
    valid = PoprawnaLiczbaTypuWord(c.text.c_str(), &value);
  } else {
    std::uint8_t byte = 99;
    valid = name == "Byte"      ? PoprawnaLiczbaTypuByte(c.text.c_str(), &byte)
            : name == "HexByte" ? PoprawnaLiczbaHEXTypuByte(c.text.c_str(), &byte)
                                : PoprawnaLiczbaTypuBoolean(c.text.c_str(), &byte);
    value = byte;
  }
  EXPECT_EQ(valid, c.valid) << name << " «" << c.text << "»";
  EXPECT_EQ(value, c.value) << name << " «" << c.text << "»";
}

// HexByte takes bare digits, so "12" is 0x12, which is 18. The marks and blanks that the Byte
// check accepts are refused there. Leading zeros are allowed as long as the value fits:
// "0000000000FF" is 255, but "100" is 256 and leaves the 99.
INSTANTIATE_TEST_SUITE_P(
    Texts, BoundedNumberTest,
    testing::Values(
        BoundedCase{"Word", "65535", true, 65535}, BoundedCase{"Word", "$FFFF", true, 65535},
        BoundedCase{"Word", "65536", false, 99}, BoundedCase{"Word", "x", false, 99},
        BoundedCase{"Byte", "255", true, 255}, BoundedCase{"Byte", "$FF", true, 255},
        BoundedCase{"Byte", "0FFH", true, 255}, BoundedCase{"Byte", "'A'", true, 65},
        BoundedCase{"Byte", "256", false, 99}, BoundedCase{"Byte", "", false, 99},
        BoundedCase{"HexByte", "ff", true, 255}, BoundedCase{"HexByte", "0", true, 0},
        BoundedCase{"HexByte", "0000000000FF", true, 255}, BoundedCase{"HexByte", "12", true, 18},
        BoundedCase{"HexByte", "$1", false, 99}, BoundedCase{"HexByte", "1H", false, 99},
        BoundedCase{"HexByte", " 1", false, 99}, BoundedCase{"HexByte", "100", false, 99},
        BoundedCase{"HexByte", "", false, 99}, BoundedCase{"Boolean", "0", true, 0},
        BoundedCase{"Boolean", "1", true, 1}, BoundedCase{"Boolean", "$1", true, 1},
        BoundedCase{"Boolean", "2", false, 99}, BoundedCase{"Boolean", "yes", false, 99}),
    testing::PrintToStringParamName());

// ---- Decimal printing

struct PrintCase {
  std::uint64_t value;
  const char* text;
};

void PrintTo(const PrintCase& c, std::ostream* os) { *os << "Value" << c.value; }

class UInt64ToDecimalTest : public testing::TestWithParam<PrintCase> {};

// StoreNumber has to fill the number first, since it starts uninitialised. The returned text is
// compared at once and not kept.
TEST_P(UInt64ToDecimalTest, WritesDigitsWithoutLeadingZeros) {
  EightByteNumber number;
  StoreNumber(GetParam().value, number);
  EXPECT_STREQ(UInt64ToDecimal(number), GetParam().text);
}

// Zero must still print one digit although leading zeros are dropped. The largest value prints
// twenty digits, the longest text a 64-bit number can give.
INSTANTIATE_TEST_SUITE_P(Values, UInt64ToDecimalTest,
                         testing::Values(PrintCase{0, "0"}, PrintCase{7, "7"},
                                         PrintCase{1234567890123, "1234567890123"},
                                         PrintCase{UINT64_MAX, "18446744073709551615"}),
                         testing::PrintToStringParamName());

// Six bytes of 0xFF are the largest 48-bit value, so every byte has to arrive and the two bytes
// added by widening have to be zero.
TEST(UInt48ToDecimal, WidensTheSixBytes) {
  SixByteNumber number;
  number.fill(0xFF);
  std::array<char, kUInt48DecimalSize> text;
  UInt48ToDecimal(number, text);
  EXPECT_STREQ(text.data(), "281474976710655");
}

// Four bytes hold three characters and the terminator. The leading digits are kept, so 123456 is
// cut to "123".
TEST(UInt48ToDecimal, CutsToTheOutputSize) {
  SixByteNumber number;
  StoreNumber(123456, number);
  std::array<char, 4> text;
  UInt48ToDecimal(number, text);
  EXPECT_STREQ(text.data(), "123");
}

// ---- XOR checks over CommandBuffer

class AnswerXorTest : public testing::Test {
 protected:
  // The driver state is global, so each test starts from a zeroed buffer. The 7 is neither 0 nor
  // the 46 of a failed check, which shows whether an error was left alone or overwritten.
  void SetUp() override {
    driver::Driver.CommandBuffer.fill(0);
    driver::Driver.DriverError = 7;
  }
  // Does not check the range: position plus the number of bytes has to stay within CommandBuffer.
  static void Put(std::size_t position, std::vector<std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), driver::Driver.CommandBuffer.begin() + position);
  }
};

// Start 1 with count 3 folds positions 2 to 4. The 0xFF before and the 0xF0 after them are there
// to spoil the result if the range is off by one. A count of 0 gives back the initial byte.
TEST_F(AnswerXorTest, AnswerCountsFromPositionOne) {
  Put(1, {0xFF, 0x01, 0x02, 0x04, 0xF0});
  EXPECT_EQ(XorOfAnswer(0x50, 1, 3), 0x50 ^ 0x01 ^ 0x02 ^ 0x04);
  EXPECT_EQ(XorOfAnswer(0x50, 0, 0), 0x50);
}

// Start 0 is position 257 here, so start 1 with count 3 covers 258 to 260, again with a byte on
// each side that must not be folded.
TEST_F(AnswerXorTest, CommandDataCountsFromPosition257) {
  Put(257, {0xFF, 0x11, 0x22, 0x44, 0x0F});
  EXPECT_EQ(XorOfCommandData(0, 1, 3), 0x11 ^ 0x22 ^ 0x44);
  EXPECT_EQ(XorOfCommandData(0, 0, 2), 0xFF ^ 0x11);
}

// Start 253 is position 257 + 253 = 510, so of the 255 bytes asked for just three are read. Start
// 255 leaves position 512 alone. In the answer check start 255 covers 256 to 510, of which the
// last is the only one not zero.
TEST_F(AnswerXorTest, NeverReadsPastPosition512) {
  Put(510, {0x01, 0x02, 0x04});
  EXPECT_EQ(XorOfCommandData(0, 253, 255), 0x01 ^ 0x02 ^ 0x04);
  EXPECT_EQ(XorOfCommandData(0, 255, 255), 0x04);
  // The answer check reaches position 510 at most.
  EXPECT_EQ(XorOfAnswer(0, 255, 255), 0x01);
}

TEST_F(AnswerXorTest, VerifyAcceptsARightCheckByteAndLeavesTheError) {
  // Start 1, count 33: positions 2 to 33, check byte at 34.
  std::uint8_t check = 0;
  for (std::size_t position = 2; position <= 33; ++position) {
    // Multiplying by 7 and keeping the low 8 bits gives every position a different byte, so
    // leaving one out changes the check.
    driver::Driver.CommandBuffer[position] = static_cast<std::uint8_t>(position * 7);
    check ^= driver::Driver.CommandBuffer[position];
  }
  driver::Driver.CommandBuffer[34] = check;
  VerifyAnswerXor(0, 1, 33);
  EXPECT_EQ(driver::Driver.DriverError, 7);

  // Flips one bit of the check byte, the smallest possible damage, which must already give error
  // 46.
  driver::Driver.CommandBuffer[34] ^= 0x01;
  VerifyAnswerXor(0, 1, 33);
  EXPECT_EQ(driver::Driver.DriverError, 46);
}

// Start 4 with count 3 means data at 5 and 6 and the check byte at 7. 0x10 ^ 0x20 is 0x30, and
// folding 0xA5 gives 0x95, the byte stored. Without the initial byte the result stays 0x30 and the
// check fails.
TEST_F(AnswerXorTest, VerifyFoldsTheInitialByte) {
  Put(5, {0x10, 0x20, 0x30 ^ 0xA5});
  VerifyAnswerXor(0xA5, 4, 3);
  EXPECT_EQ(driver::Driver.DriverError, 7);
  VerifyAnswerXor(0x00, 4, 3);
  EXPECT_EQ(driver::Driver.DriverError, 46);
}

// The count includes the check byte, so a count of 1 leaves no data: position 3 is compared
// directly with the initial byte.
TEST_F(AnswerXorTest, VerifyOfOneByteComparesItWithTheInitialByte) {
  Put(3, {0x5A});
  VerifyAnswerXor(0x5A, 2, 1);
  EXPECT_EQ(driver::Driver.DriverError, 7);
  VerifyAnswerXor(0x5B, 2, 1);
  EXPECT_EQ(driver::Driver.DriverError, 46);
}

// 0x77 matches none of the bytes stored, so any comparison at all would set error 46.
TEST_F(AnswerXorTest, VerifyOfNoBytesChecksNothing) {
  Put(1, {0x01, 0x02, 0x03});
  VerifyAnswerXor(0x77, 1, 0);
  EXPECT_EQ(driver::Driver.DriverError, 7);
}

// With start and count both 255 the data runs from 256 to 509 and the check byte is at 510. An
// 8-bit position would wrap here and read the wrong bytes.
TEST_F(AnswerXorTest, VerifyReachesTheLastAnswerPositions) {
  std::uint8_t check = 0;
  for (std::size_t position = 256; position < 510; ++position) {
    driver::Driver.CommandBuffer[position] = static_cast<std::uint8_t>(position);
    check ^= static_cast<std::uint8_t>(position);
  }
  driver::Driver.CommandBuffer[510] = check;
  VerifyAnswerXor(0, 255, 255);
  EXPECT_EQ(driver::Driver.DriverError, 7);
}

// ---- Texts longer than the stores

// Texts of 300 characters of every kind the functions look at.
std::vector<std::string> LongTexts() {
  // Its value would be 1, so only the length can be the reason for a refusal.
  std::string digits(300, '0');
  digits.back() = '1';
  std::string fields;
  // "ab" and a tab are three characters, so the loop ends at exactly 300. Field 1 would be a plain
  // "ab", yet it has to be refused as well.
  while (fields.size() < 300) {
    fields += "ab\t";
  }
  std::string quoted(300, 'q');
  quoted.front() = quoted.back() = '\'';
  std::string hex(300, 'F');
  hex.front() = '$';
  // 150 digits, the comma and 149 zeros make 300 characters. Trimming the zeros would leave 150,
  // so the length must be judged before trimming.
  std::string fraction = std::string(150, '1') + "," + std::string(149, '0');
  return {digits, fields, quoted, hex, fraction, std::string(300, ' '), std::string(300, 'x')};
}

TEST(LongInput, EveryExportedFunctionRefusesItWithinItsStores) {
  for (const std::string& text : LongTexts()) {
    // Adds the start of the text to each failure message, which tells the texts apart without
    // printing 300 characters.
    SCOPED_TRACE(text.substr(0, 8));
    const char* t = text.c_str();
    OutputText field;
    EXPECT_FALSE(NapisZawieraDana(t, 1, field.Data()));
    EXPECT_TRUE(field.Cleared());

    std::uint8_t byte = 99;
    EXPECT_FALSE(PoprawnyNapisOpisujacyParzystosc(t, &byte));
    EXPECT_FALSE(PoprawnaLiczbaTypuByte(t, &byte));
    EXPECT_FALSE(PoprawnaLiczbaHEXTypuByte(t, &byte));
    EXPECT_FALSE(PoprawnaLiczbaTypuBoolean(t, &byte));
    // One check covers the four calls above, because none of them may write its output on refusal.
    EXPECT_EQ(byte, 99);

    std::uint32_t value = 99;
    std::uint8_t decimals = 99;
    EXPECT_FALSE(PoprawnaLiczbaZmiennoprzecinkowa(t, &value, &decimals, 1));
    EXPECT_EQ(value, 0u);
    // Set back to 99 because the fraction check has just written 0, and the word check has to be
    // seen leaving its output alone.
    value = 99;
    EXPECT_FALSE(PoprawnaLiczbaTypuWord(t, &value));
    EXPECT_EQ(value, 99u);
    EXPECT_FALSE(PoprawnaLiczbaTypuLong(t, &value));
    EXPECT_EQ(value, 0u);
    // The long check left 0 here, so without this the range check would pass even if it wrote
    // nothing.
    value = 99;
    EXPECT_FALSE(PoprawnaLiczbaZPodanegoZakresu(t, 0, 0xFFFFFFFF, &value));
    EXPECT_EQ(value, 0u);

    auto eight = std::make_unique<std::uint8_t[]>(kEightByteNumberSize);
    EXPECT_FALSE(PoprawnaLiczbaOsmiobajtowa(t, eight.get()));
    EXPECT_EQ(Value(eight.get(), kEightByteNumberSize), 0u);
    for (const SixByteForm form :
         {PoprawnaLiczbaSzesciobajtowaDec, PoprawnaLiczbaSzesciobajtowaHex,
          PoprawnaLiczbaSzesciobajtowaWCudzyslowie, PoprawnaLiczbaSzesciobajtowa}) {
      auto six = std::make_unique<std::uint8_t[]>(kSixByteNumberSize);
      // Filled anew for each form, so every one of the four has to write the zeros itself.
      std::memset(six.get(), 0xAA, kSixByteNumberSize);
      EXPECT_FALSE(form(t, six.get()));
      EXPECT_EQ(Value(six.get(), kSixByteNumberSize), 0u);
    }
    EXPECT_FALSE(ColonField(t, 1, field.Data()));
    EXPECT_FALSE(SemicolonField(t, 1, field.Data()));
  }
}

// The limit from the other side: 254 zeros and a 7, and then 127 blanks, a 9 and 127 blanks, are
// 255 characters each and must be read in full.
TEST(LongInput, TwoHundredFiftyFiveCharactersAreStillRead) {
  std::string digits(255, '0');
  digits.back() = '7';
  std::uint32_t value = 0;
  EXPECT_TRUE(PoprawnaLiczbaTypuLong(digits.c_str(), &value));
  EXPECT_EQ(value, 7u);
  std::uint8_t number[kEightByteNumberSize];
  const std::string blanks = std::string(127, ' ') + "9" + std::string(127, ' ');
  EXPECT_TRUE(PoprawnaLiczbaOsmiobajtowa(blanks.c_str(), number));
  EXPECT_EQ(Value(number, kEightByteNumberSize), 9u);
  std::uint8_t byte = 99;
  // With "0x" in front the text would exceed 255 characters: refused, nothing overflows.
  EXPECT_FALSE(PoprawnaLiczbaHEXTypuByte(std::string(254, 'F').c_str(), &byte));
  EXPECT_EQ(byte, 99);
}

// A null text is treated like any refused text: the byte check leaves its output, the long check
// writes 0 and the field cutter clears its store. A null output is refused even when the text is
// valid.
TEST(NullPointers, AreRefusedWithoutWriting) {
  std::uint8_t byte = 99;
  std::uint32_t value = 99;
  OutputText field;
  EXPECT_FALSE(PoprawnaLiczbaTypuByte(nullptr, &byte));
  EXPECT_EQ(byte, 99);
  EXPECT_FALSE(PoprawnaLiczbaTypuLong("1", nullptr));
  EXPECT_FALSE(PoprawnaLiczbaTypuLong(nullptr, &value));
  EXPECT_EQ(value, 0u);
  EXPECT_FALSE(NapisZawieraDana(nullptr, 1, field.Data()));
  EXPECT_TRUE(field.Cleared());
  EXPECT_FALSE(NapisZawieraDana("a", 1, nullptr));
  EXPECT_FALSE(PoprawnaLiczbaSzesciobajtowa("1", nullptr));
  EXPECT_FALSE(ZnakJestCyfra('1', nullptr));
}

}  // namespace
