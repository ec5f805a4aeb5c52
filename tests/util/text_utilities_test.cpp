// The text store functions as tables: NormaliseLine, SubText, SplitAtLastChar, SplitPath with
// both directory separators, SameFileName, and the appending of a character at both ends of a
// full store, which leaves it unchanged (run under ASan, the stores are exactly 256 bytes).
#include "util/text_utilities.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "varnodrv.h"

namespace {

using namespace util;

// Gives each test its own writable copy, since the functions under test edit the store they are
// given. The braces zero the array before CopyIntoStore runs, so bytes the copy does not reach are
// zero.
TextStore Store(const std::string& text) {
  TextStore store{};
  CopyIntoStore(store.data(), text);
  return store;
}

// Copies the text out of the store, so a later edit of the store cannot change what was read and
// EXPECT_EQ compares characters, not addresses.
std::string Text(const TextStore& store) { return std::string(TextView(store.data())); }

struct NormaliseCase {
  const char* input;
  const char* expected;
};

class Normalise : public ::testing::TestWithParam<NormaliseCase> {};

// NormaliseLine works in place, so the result is read back from the same store. For " ab ;
// comment" the cut at the semicolon leaves " ab ", trimming gives "ab" and upper-casing "AB".
TEST_P(Normalise, CutsTrimsAndUpperCases) {
  TextStore text = Store(GetParam().input);
  NormaliseLine(text.data());
  EXPECT_EQ(Text(text), GetParam().expected);
}

// "a b;c;d" fixes the cut at the first semicolon, as a cut at the last would give "A B;C", and
// shows that an inner blank stays. Tabs are trimmed like blanks, and a text of nothing else
// becomes empty.
INSTANTIATE_TEST_SUITE_P(Texts, Normalise,
                         ::testing::Values(NormaliseCase{" ab ; comment", "AB"},
                                           NormaliseCase{";all", ""}, NormaliseCase{"x", "X"},
                                           NormaliseCase{"", ""},
                                           NormaliseCase{"\t com3:9600 \t", "COM3:9600"},
                                           NormaliseCase{"a b;c;d", "A B"},
                                           NormaliseCase{"  \t ", ""}));

// Positions count from 1 and both ends are included, so 3 to 4 of "abcdef" is "cd".
struct SubTextCase {
  std::uint8_t first;
  std::uint8_t last;
  const char* expected;
};

class Sub : public ::testing::TestWithParam<SubTextCase> {};

TEST_P(Sub, KeepsThePositionsAsked) {
  TextStore text = Store("abcdef");
  SubText(text.data(), GetParam().first, GetParam().last);
  EXPECT_EQ(Text(text), GetParam().expected);
}

// A last position past the end stops at the end of the text (2 to 99 gives "bcdef"). A first
// position of 0, one past the text, or a range that runs backwards gives an empty text and not a
// shortened one.
INSTANTIATE_TEST_SUITE_P(Texts, Sub,
                         ::testing::Values(SubTextCase{2, 99, "bcdef"}, SubTextCase{0, 3, ""},
                                           SubTextCase{1, 1, "a"}, SubTextCase{6, 6, "f"},
                                           SubTextCase{7, 9, ""}, SubTextCase{4, 3, ""},
                                           SubTextCase{3, 4, "cd"}));

// head is what SplitAtLastChar returns and rest is what stays in the store. keep decides whether
// the separator remains at the end of the head.
struct SplitLastCase {
  const char* text;
  bool keep;
  const char* head;
  const char* rest;
};

class SplitLast : public ::testing::TestWithParam<SplitLastCase> {};

// The call has to come before the store is read, because it removes the head from it. The returned
// head is copied into a std::string at once, so the comparison is by content.
TEST_P(SplitLast, GivesTheHeadAndKeepsTheRest) {
  const SplitLastCase c = GetParam();
  TextStore text = Store(c.text);
  EXPECT_EQ(std::string(SplitAtLastChar(text.data(), '\\', c.keep)), c.head);
  EXPECT_EQ(Text(text), c.rest);
}

// Without a separator the head is empty and the text stays whole. "\abc" shows the edge case: with
// keep the head is "\" and "abc" remains, but without keep the head would be empty and the text
// keeps its separator.
INSTANTIATE_TEST_SUITE_P(Texts, SplitLast,
                         ::testing::Values(SplitLastCase{"a\\b\\c", true, "a\\b\\", "c"},
                                           SplitLastCase{"a\\b\\c", false, "a\\b", "c"},
                                           SplitLastCase{"abc", true, "", "abc"},
                                           SplitLastCase{"\\abc", false, "", "\\abc"},
                                           SplitLastCase{"\\abc", true, "\\", "abc"},
                                           SplitLastCase{"ab\\", true, "ab\\", ""}));

struct SplitPathCase {
  const char* path;
  const char* drive;
  const char* directory;
  const char* name;
  const char* extension;
  // The sum of the parts found, as the rows show: 16 drive, 8 directory, 4 name, 2 extension. A
  // full path gives 16 + 8 + 4 + 2 = 30, and "dir.d/name" gives 8 + 4 = 12.
  std::uint8_t mask;
};

// GoogleTest finds this overload by argument type and names a failing row by its path, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const SplitPathCase& c, std::ostream* out) { *out << c.path; }

class Paths : public ::testing::TestWithParam<SplitPathCase> {};

// All four parts are compared in each row, so SplitPath must leave an empty text for a part the
// path lacks, and not just omit its bit from the mask.
TEST_P(Paths, SplitIntoTheirParts) {
  const SplitPathCase c = GetParam();
  PathParts parts;
  EXPECT_EQ(SplitPath(c.path, parts), c.mask);
  EXPECT_EQ(Text(parts.drive), c.drive);
  EXPECT_EQ(Text(parts.directory), c.directory);
  EXPECT_EQ(Text(parts.name), c.name);
  EXPECT_EQ(Text(parts.extension), c.extension);
}

// The directory ends at the last separator of either kind, so "jobs/sub\a.b.c" splits after the
// backslash. The extension starts at the last dot of what follows, giving "a.b" and ".c". A dot
// inside a directory, as in "dir.d/name", starts no extension.
INSTANTIATE_TEST_SUITE_P(
    Texts, Paths,
    ::testing::Values(SplitPathCase{"D:\\DIR\\FILE.TXT", "D:", "\\DIR\\", "FILE", ".TXT", 30},
                      SplitPathCase{"FILE", "", "", "FILE", "", 4},
                      SplitPathCase{".TXT", "", "", "", ".TXT", 2},
                      SplitPathCase{"/home/op/jobs/order.txt", "", "/home/op/jobs/", "order",
                                    ".txt", 14},
                      SplitPathCase{"jobs/sub\\a.b.c", "", "jobs/sub\\", "a.b", ".c", 14},
                      SplitPathCase{"dir.d/name", "", "dir.d/", "name", "", 12},
                      SplitPathCase{"", "", "", "", "", 0}));

// Directories are dropped and case is ignored, but the extension counts: "konfig" and "konfig.txt"
// are different files.
TEST(SameFileNames, IgnoreCaseAndDirectories) {
  EXPECT_TRUE(SameFileName("d:\\a\\konfig.txt", "KONFIG.TXT"));
  EXPECT_TRUE(SameFileName("/srv/jobs/konfig.txt", "KONFIG.TXT"));
  EXPECT_FALSE(SameFileName("a.txt", "b.txt"));
  EXPECT_FALSE(SameFileName("konfig.txt", "konfig.$$$"));
  EXPECT_FALSE(SameFileName("konfig", "konfig.txt"));
}

// A store of exactly 256 bytes on the heap, so that ASan sees a byte written past it.
std::unique_ptr<char[]> FullStore() {
  auto store = std::make_unique<char[]>(kTextStoreSize);
  // kMaxTextLength characters and the terminator after them fill the store, so there is no room
  // for one more character.
  std::memset(store.get(), 'a', kMaxTextLength);
  store[kMaxTextLength] = '\0';
  return store;
}

// "bc" becomes "bcd" and then "abcd". The loop after ZerowanieNapisu goes over the whole array,
// because a single zero at the front would already make the text look empty.
TEST(CharacterAppending, AtBothEndsOfAText) {
  TextStore text = Store("bc");
  DolaczenieZnakuDoNapisu(text.data(), 'd');
  DolaczenieNapisuDoZnaku('a', text.data());
  EXPECT_EQ(Text(text), "abcd");
  ZerowanieNapisu(text.data());
  for (char c : text) EXPECT_EQ(c, '\0');
}

// The text is copied first, since the calls work in place. Adding in front is the harder case: it
// would have to move the whole text and its terminator up by one, past the end of the store.
TEST(CharacterAppending, LeavesAFullTextUnchanged) {
  const auto store = FullStore();
  const std::string before(store.get());
  DolaczenieZnakuDoNapisu(store.get(), 'x');
  EXPECT_EQ(std::string(store.get()), before);
  DolaczenieNapisuDoZnaku('x', store.get());
  EXPECT_EQ(std::string(store.get()), before);
}

// There is nothing to compare here: the test passes when the three calls return without touching
// the null pointer.
TEST(CharacterAppending, RefusesNullTexts) {
  DolaczenieZnakuDoNapisu(nullptr, 'x');
  DolaczenieNapisuDoZnaku('x', nullptr);
  ZerowanieNapisu(nullptr);
}

}  // namespace
