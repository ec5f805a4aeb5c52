// The data files: the open modes, the raw line reader as a table of files and terminators (with
// the reader state and the file position after every read), the marked-line readers with the
// input file's counts, the writers with their limits and the output file's header, and the
// sharing of the output and identifier files, seen by a second process through the platform's
// numbered files.
#include "util/data_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "driver/control/control_channel.h"
#include "driver/state/driver_state.h"
#include "platform/numbered_file.h"
#include "run_directory_fixture.h"
#include "util/driver_paths.h"
#include "util/text_utilities.h"
#include "util/util_state.h"
#include "varnodrv.h"

namespace {

using namespace util;

// A relative name: the fixture's helpers, the functions under test and the child processes forked
// below all have to reach the same file through it.
constexpr const char* kFile = "data.txt";

class DataFile : public utiltest::RunDirectory {
 protected:
  // The result of OtwartoPlik is dropped and only the handle returned. It starts at 99, which is
  // not kClosedHandle, so a test that gets kClosedHandle back knows that the failing open stored
  // it.
  std::int32_t Open(std::int32_t mode, const char* name = kFile) {
    std::int32_t handle = 99;
    OtwartoPlik(&handle, name, mode);
    return handle;
  }
  // A seek by 0 from the current place reports the position without moving it. It asks the
  // platform directly, so the check does not lean on SeekFile or Moje_feof, which are themselves
  // tested here.
  static long Position(std::int32_t handle) {
    return static_cast<long>(platform::FileSeek(handle, 0, platform::SeekOrigin::Current));
  }
  // The terminator is shared state in Util that both the line reader and the writers use, so set
  // it before the first read or write of a test. Tests that do not call this expect "\r\n".
  static void SetTerminator(const std::string& terminator) {
    CopyIntoStore(Util.LineTerminator.data(), terminator);
  }
};

// ---- Opening

struct OpenCase {
  // Becomes the suffix of the generated test's name, so within a table it must be unique and hold
  // only letters, digits and underscores.
  const char* name;
  std::int32_t mode;
  bool exists;
  bool opens;
  const char* contentAfterWrite;  // what the file holds after "new" is written (nullptr: none)
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const OpenCase& c, std::ostream* out) { *out << c.name; }

class OpenModes : public DataFile, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenModes, FollowTheirAccessAndCreation) {
  const OpenCase c = GetParam();
  // The old content tells the modes apart: appending gives "oldnew", rewriting gives "new", and a
  // read-only handle leaves "old".
  if (c.exists) WriteFile(kFile, "old");
  std::int32_t handle = Open(c.mode);
  EXPECT_EQ(handle != kClosedHandle, c.opens);
  if (!c.opens) {
    EXPECT_EQ(handle, kClosedHandle);
    // A refused open must leave the directory as it was: it neither creates the missing file nor
    // removes the existing one.
    EXPECT_EQ(Exists(kFile), c.exists);
    return;
  }
  const bool wrote = WriteFileText(handle, "new");
  ZamknieciePliku(&handle);
  EXPECT_EQ(handle, kClosedHandle);
  if (c.contentAfterWrite == nullptr) {
    EXPECT_FALSE(wrote);
    EXPECT_EQ(ReadFile(kFile), "old");
  } else {
    EXPECT_EQ(ReadFile(kFile), c.contentAfterWrite);
  }
}

// Mode 4 is refused even though the file exists, so that failure comes from the mode and not from
// a missing file. Mode 0x101 has the low byte 1 and acts as mode 1: it creates the missing file
// and lets "new" be written.
INSTANTIATE_TEST_SUITE_P(Files, OpenModes,
                         ::testing::Values(OpenCase{"ReadExisting", 0, true, true, nullptr},
                                           OpenCase{"ReadMissing", 0, false, false, nullptr},
                                           OpenCase{"RewriteExisting", 1, true, true, "new"},
                                           OpenCase{"RewriteMissing", 1, false, true, "new"},
                                           OpenCase{"AppendExisting", 2, true, true, "oldnew"},
                                           OpenCase{"AppendMissing", 2, false, true, "new"},
                                           OpenCase{"ReadWriteExisting", 3, true, true, "new"},
                                           OpenCase{"ReadWriteMissing", 3, false, true, "new"},
                                           OpenCase{"ModeAboveThree", 4, true, false, nullptr},
                                           OpenCase{"ModeOnlyLowBitsCount", 0x101, false, true,
                                                    "new"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DataFile, NullPointersAreRefused) {
  // Starts at 7 so that the check for kClosedHandle shows that a null path still stores the closed
  // value in the caller's handle.
  std::int32_t handle = 7;
  EXPECT_FALSE(OtwartoPlik(&handle, nullptr, kOpenRead));
  EXPECT_EQ(handle, kClosedHandle);
  // With no place to store the handle the call must give up before it touches the disk; mode
  // kOpenRewrite would otherwise have created the file, which the next check rules out.
  EXPECT_FALSE(OtwartoPlik(nullptr, kFile, kOpenRewrite));
  EXPECT_FALSE(Exists(kFile));
  ZamknieciePliku(nullptr);
  std::uint8_t status = 0;
  TextStore line{};
  EXPECT_FALSE(OdczytanoZPlikuLinieDanych(handle, nullptr, &status));
  EXPECT_FALSE(OdczytanoZPlikuLinieDanych(handle, line.data(), nullptr));
  EXPECT_FALSE(OdczytanoZPlikuLinieNaglowka(handle, nullptr, &status));
  EXPECT_FALSE(OdczytanoZPlikuKonkretnaLinie(handle, ';', line.data(), nullptr));
  EXPECT_FALSE(ZapisanoDoPlikuLinie(handle, nullptr));
  EXPECT_FALSE(ZapisanoDoPlikuLinieDanych(handle, nullptr));
}

TEST_F(DataFile, ClosingAClosedHandleKeepsIt) {
  std::int32_t handle = kClosedHandle;
  ZamknieciePliku(&handle);
  EXPECT_EQ(handle, kClosedHandle);
}

TEST_F(DataFile, EndOfFileTestKeepsThePosition) {
  WriteFile(kFile, "abc");
  std::int32_t handle = Open(kOpenRead);
  EXPECT_FALSE(Moje_feof(handle));
  EXPECT_EQ(Position(handle), 0);
  std::int32_t position = 0;
  // The file has 3 bytes, so a seek by 0 from the end reports 3, and only there does Moje_feof
  // turn true.
  EXPECT_TRUE(SeekFile(handle, kSeekEnd, 0, position));
  EXPECT_EQ(position, 3);
  EXPECT_TRUE(Moje_feof(handle));
  // A refused seek reports -1 through its output argument but leaves the file's real position at
  // 3.
  EXPECT_FALSE(SeekFile(handle, 3, 0, position)) << "an origin above 2 is refused";
  EXPECT_EQ(position, -1);
  EXPECT_EQ(Position(handle), 3);
  ZamknieciePliku(&handle);
}

// ---- The raw line reader

struct Read {
  // False for an empty line, for the end of the file and for an over-long line alike; the two
  // flags and the position tell these apart.
  bool result;
  std::string text;
  // A read that finds only the end of the file expects the value of the read before it: true in
  // TwoLines, false in NoTerminatorAtTheEnd.
  bool ended;  // LineEndedWithTerminator afterwards
  // True only when the terminator came with nothing before it; an empty text at the end of the
  // file or from an over-long line leaves it false.
  bool empty;  // LineWasEmpty afterwards
  // Counts the bytes consumed, terminator and dropped zero bytes included, so any read-ahead left
  // unreturned by the reader would show here.
  long position;
};

struct RawLineCase {
  const char* name;
  std::string content;
  std::string terminator;
  std::vector<Read> reads;
};

void PrintTo(const RawLineCase& c, std::ostream* out) { *out << c.name; }

class RawLines : public DataFile, public ::testing::WithParamInterface<RawLineCase> {};

TEST_P(RawLines, EndJustBehindTheirTerminator) {
  const RawLineCase c = GetParam();
  WriteFile(kFile, c.content);
  SetTerminator(c.terminator);
  std::int32_t handle = Open(kOpenRead);
  ASSERT_NE(handle, kClosedHandle);
  // All reads of a case use one handle in order, so each starts where the last one stopped and
  // sees the flags it left in Util.
  for (std::size_t i = 0; i < c.reads.size(); ++i) {
    const Read& expected = c.reads[i];
    TextStore line{};
    // Filling the store with 'x' exposes a reader that forgets the closing zero or, on failure,
    // leaves the old text standing.
    line.fill('x');
    EXPECT_EQ(ReadRawLine(handle, line.data()), expected.result) << "read " << i;
    EXPECT_EQ(std::string(line.data()), expected.text) << "read " << i;
    EXPECT_EQ(Util.LineEndedWithTerminator, expected.ended) << "read " << i;
    EXPECT_EQ(Util.LineWasEmpty, expected.empty) << "read " << i;
    EXPECT_EQ(Position(handle), expected.position) << "read " << i;
  }
  ZamknieciePliku(&handle);
}

// 255 characters and the closing zero fill one text store, so this is the longest line the reader
// accepts and the next constant is one too long.
const std::string k255(255, 'a');
const std::string k256(256, 'a');

// A terminator that breaks off goes into the line as text, and the byte that broke it does not
// start a new match. In "a\r\r\nb\r\n" the second CR ends the first attempt, the LF behind it is
// plain text, and the line ends only at byte 7. A CR at the end of the file also becomes text,
// which makes Line255AndCrAtTheEnd 256 characters long and refused. An over-long line stops after
// 256 bytes with its rest unread, while Line255 ends at 255 + 2 = 257.
INSTANTIATE_TEST_SUITE_P(
    Files, RawLines,
    ::testing::Values(
        RawLineCase{"TwoLines",
                    "ab\r\ncd\r\n",
                    "\r\n",
                    {{true, "ab", true, false, 4},
                     {true, "cd", true, false, 8},
                     {false, "", true, false, 8}}},
        RawLineCase{"NoTerminatorAtTheEnd",
                    "ab\r\ncd",
                    "\r\n",
                    {{true, "ab", true, false, 4},
                     {true, "cd", false, false, 6},
                     {false, "", false, false, 6}}},
        RawLineCase{"EmptyLine",
                    "\r\nx",
                    "\r\n",
                    {{false, "", true, true, 2}, {true, "x", false, false, 3}}},
        RawLineCase{"EmptyFile", "", "\r\n", {{false, "", true, false, 0}}},
        RawLineCase{
            "CrCrLfEndsNoLine", "a\r\r\nb\r\n", "\r\n", {{true, "a\r\r\nb", true, false, 7}}},
        RawLineCase{"LoneCrStaysInTheLine", "a\rb\r\n", "\r\n", {{true, "a\rb", true, false, 5}}},
        RawLineCase{"CrAtTheEndOfTheFile", "a\r", "\r\n", {{true, "a\r", false, false, 2}}},
        RawLineCase{"LfTerminator",
                    "a\r\nb\n\n",
                    "\n",
                    {{true, "a\r", true, false, 3},
                     {true, "b", true, false, 5},
                     {false, "", true, true, 6}}},
        RawLineCase{"ThreeByteTerminator",
                    "a;;b;;;c",
                    ";;;",
                    {{true, "a;;b", true, false, 7}, {true, "c", false, false, 8}}},
        RawLineCase{
            "ZeroBytesDropped", std::string("a\0b\r\n", 5), "\r\n", {{true, "ab", true, false, 5}}},
        // A dropped zero byte still counts toward the line's bound, so that a file (or an
        // endless input) of zeros ends as an over-long line instead of being read to its end.
        RawLineCase{"ZerosCountTowardTheBound",
                    std::string(256, '\0') + "\r\n$x\r\n",
                    "\r\n",
                    {{false, "", false, false, 256}}},
        RawLineCase{"ZerosAndTextOverTheBound",
                    std::string(200, '\0') + std::string(56, 'a') + "\r\n",
                    "\r\n",
                    {{false, "", false, false, 256}}},
        RawLineCase{"Line255", k255 + "\r\nz", "\r\n", {{true, k255, true, false, 257}}},
        RawLineCase{"Line256", k256 + "\r\n", "\r\n", {{false, "", false, false, 256}}},
        RawLineCase{"Line255AndCrAtTheEnd", k255 + "\r", "\r\n", {{false, "", false, false, 256}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Marked lines and the input file's counts

TEST_F(DataFile, MarkedReadersSkipCommentsAndConsumeOtherKinds) {
  // The first call skips ";note" and takes "$" as a data line with empty text. The second passes
  // the empty line, meets "xyz" and fails, having consumed it, so the next call finds "$last".
  WriteFile(kFile, ";note\r\n$\r\n\r\nxyz\r\n$last\r\n");
  std::int32_t handle = Open(kOpenRead);
  TextStore line{};
  std::uint8_t status = 9;
  EXPECT_TRUE(OdczytanoZPlikuLinieDanych(handle, line.data(), &status));
  EXPECT_EQ(std::string(line.data()), "");
  // A good read sets this status too, as does the end of the file further down, so callers must
  // look at the result and not at the status alone.
  EXPECT_EQ(status, kLineStatusEnd);
  line.fill('x');
  EXPECT_FALSE(OdczytanoZPlikuLinieDanych(handle, line.data(), &status));
  EXPECT_EQ(status, kLineStatusOtherKind);
  // The whole store has to be zeroed when a line of another kind is met, not just its first
  // character.
  for (char c : line) ASSERT_EQ(c, '\0');
  EXPECT_TRUE(OdczytanoZPlikuKonkretnaLinie(handle, '$', line.data(), &status));
  EXPECT_EQ(std::string(line.data()), "last");
  EXPECT_FALSE(OdczytanoZPlikuLinieDanych(handle, line.data(), &status));
  EXPECT_EQ(status, kLineStatusEnd);
  ZamknieciePliku(&handle);
  // Counting depends on the handle being the one in Util.InputFileHandle; this test keeps its
  // handle in a local variable.
  EXPECT_EQ(driver::Control.InputLineCount, 0U) << "only the input file is counted";
}

struct CountCase {
  const char* name;
  std::string content;
  int headersToRead;
  std::uint8_t headerCount;
  // Data lines count only once three header lines have been read: with two, "$x" leaves this at 0
  // although the count of all lines reaches 3.
  std::uint32_t dataLines;
  // Empty and comment lines count here as well. The last case has #A, an empty line, #B, ;c, #C,
  // $x, an empty line and an unterminated $y, which makes 8.
  std::uint32_t allLines;
};

void PrintTo(const CountCase& c, std::ostream* out) { *out << c.name; }

class InputCounts : public DataFile, public ::testing::WithParamInterface<CountCase> {};

TEST_P(InputCounts, FollowTheHeader) {
  const CountCase c = GetParam();
  WriteFile(kFile, c.content);
  // The handle must be stored in Util before the first read, because that is how the readers
  // recognise the input file.
  Util.InputFileHandle = Open(kOpenRead);
  TextStore line{};
  std::uint8_t status = 0;
  for (int i = 0; i < c.headersToRead; ++i) {
    EXPECT_TRUE(OdczytanoZPlikuLinieNaglowka(Util.InputFileHandle, line.data(), &status));
  }
  while (OdczytanoZPlikuLinieDanych(Util.InputFileHandle, line.data(), &status)) {
  }
  EXPECT_EQ(driver::Driver.CommandBuffer[driver::kHeaderLineCountPosition], c.headerCount);
  EXPECT_EQ(driver::Control.InputDataLineCount, c.dataLines);
  EXPECT_EQ(driver::Control.InputLineCount, c.allLines);
}

INSTANTIATE_TEST_SUITE_P(
    Files, InputCounts,
    ::testing::Values(CountCase{"ThreeHeaderLines", "#A\r\n#B\r\n#C\r\n$x\r\n", 3, 3, 1, 4},
                      CountCase{"TwoHeaderLines", "#A\r\n#B\r\n$x\r\n", 2, 2, 0, 3},
                      CountCase{"EmptyAndCommentLinesCount",
                                "#A\r\n\r\n#B\r\n;c\r\n#C\r\n$x\r\n\r\n$y", 3, 3, 2, 8}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Writing

TEST_F(DataFile, LinesFitOneStoreWithTheirTerminator) {
  std::int32_t handle = Open(kOpenRewrite);
  // The limit is 255 characters with everything added: 253 + 2 for "\r\n" just fits and 254 does
  // not. A data line also carries its "$", so its text may have 252.
  const std::string fits(253, 'a');
  EXPECT_TRUE(ZapisanoDoPlikuLinie(handle, fits.c_str()));
  EXPECT_FALSE(ZapisanoDoPlikuLinie(handle, (fits + "b").c_str()));
  EXPECT_TRUE(ZapisanoDoPlikuLinieDanych(handle, std::string(252, 'c').c_str()));
  EXPECT_FALSE(ZapisanoDoPlikuLinieDanych(handle, std::string(253, 'c').c_str()));
  EXPECT_FALSE(ZapisanoDoPlikuLinieDanych(handle, std::string(300, 'c').c_str()));
  ZamknieciePliku(&handle);
  // The refused lines left nothing behind, not even a cut part.
  EXPECT_EQ(ReadFile(kFile), fits + "\r\n$" + std::string(252, 'c') + "\r\n");
}

// The run's own lines are cut to what fits one store with the terminator in force; a line as
// the reader took it goes whole, whatever the terminator adds.
TEST_F(DataFile, OwnLinesAreCutToFitAndReadLinesGoWhole) {
  SetTerminator("END");
  std::int32_t handle = Open(kOpenRewrite);
  // With the three-byte terminator 300 characters are cut to 252, as 252 + 3 = 255. The whole line
  // below keeps its 255 characters and takes 258 bytes in the file.
  EXPECT_TRUE(WriteOwnLine(handle, std::string(300, 'a')));
  EXPECT_TRUE(WriteOwnLine(handle, "b"));
  EXPECT_TRUE(WriteWholeLine(handle, std::string(255, 'c').c_str()));
  ZamknieciePliku(&handle);
  EXPECT_EQ(ReadFile(kFile), std::string(252, 'a') + "ENDbEND" + std::string(255, 'c') + "END");
}

TEST_F(DataFile, LinesEndWithTheTerminatorInForce) {
  SetTerminator("\n");
  std::int32_t handle = Open(kOpenRewrite);
  EXPECT_TRUE(ZapisanoDoPlikuLinie(handle, "a"));
  EXPECT_TRUE(ZapisanoDoPlikuLinieDanych(handle, "b"));
  ZamknieciePliku(&handle);
  EXPECT_EQ(ReadFile(kFile), "a\n$b\n");
}

TEST_F(DataFile, OutputFileGetsItsHeaderOnceAndIsCounted) {
  // The middle text is left empty on purpose: it still yields a line, a bare "#", since the header
  // has three lines in any case.
  CopyIntoStore(Util.HeaderTexts[0].data(), "one");
  CopyIntoStore(Util.HeaderTexts[2].data(), "three");
  // The first data line written to the output file triggers the header and clears this flag, so
  // the second data line goes out without one.
  Util.OutputHeaderPending = true;
  Util.OutputFileHandle = Open(kOpenRewrite);
  EXPECT_TRUE(ZapisanoDoPlikuLinieDanych(Util.OutputFileHandle, "x"));
  EXPECT_TRUE(ZapisanoDoPlikuLinieDanych(Util.OutputFileHandle, "y"));
  EXPECT_TRUE(ZapisanoDoPlikuLinie(Util.OutputFileHandle, ";c"));
  ZamknieciePliku(&Util.OutputFileHandle);
  EXPECT_EQ(ReadFile(kFile), "#one\r\n#\r\n#three\r\n$x\r\n$y\r\n;c\r\n");
  EXPECT_FALSE(Util.OutputHeaderPending);
  EXPECT_EQ(driver::Control.OutputDataLineCount, 2U);
  // Three header lines, two data lines and the comment line make 6; only the two "$" lines count
  // as data.
  EXPECT_EQ(driver::Control.OutputLineCount, 6U);
}

TEST_F(DataFile, AnOutputHeaderThatCannotBeWrittenFailsWith17Once) {
  // The file must exist beforehand, because opening for reading does not create it.
  WriteFile(kFile, "");
  Util.OutputHeaderPending = true;
  Util.OutputFileHandle = Open(kOpenRead);  // no writing on this handle
  EXPECT_FALSE(ZapisanoDoPlikuLinieDanych(Util.OutputFileHandle, "x"));
  EXPECT_EQ(driver::Driver.DriverError, 17);
  // The flag is cleared even though the header failed. The second write therefore fails on its own
  // line and leaves DriverError at the 0 set below.
  EXPECT_FALSE(Util.OutputHeaderPending);
  driver::Driver.DriverError = 0;
  EXPECT_FALSE(ZapisanoDoPlikuLinieDanych(Util.OutputFileHandle, "x"));
  EXPECT_EQ(driver::Driver.DriverError, 0) << "the header is not tried again";
}

// ---- Sharing between processes

// Opens `path` in a child process through the platform's numbered files; true when it opened.
bool OtherProcessOpens(const char* path, platform::FileAccess access) {
  const pid_t child = fork();
  if (child == 0) {
    const int handle = platform::FileOpen(path, access, platform::FileCreation::OpenExisting,
                                          platform::FileSharing::Shared);
    // _exit ends the child without running the test program's exit handlers or flushing buffers
    // copied from the parent. It also closes the child's handle, so the probe leaves no hold on
    // the file.
    _exit(handle >= 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child that died from a signal counts as not having opened the file.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct ShareCase {
  const char* name;
  OutputSharing mode;
  bool othersRead;
  bool othersWrite;
};

void PrintTo(const ShareCase& c, std::ostream* out) { *out << c.name; }

class OutputSharingModes : public DataFile, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(OutputSharingModes, HoldBetweenProcesses) {
  const ShareCase c = GetParam();
  // The path and the share mode have to be in Util before the open, which picks the sharing by
  // comparing the file's name with this path.
  CopyIntoStore(Util.OutputPath.data(), kFile);
  Util.OutputShareMode = c.mode;
  Util.OutputFileHandle = Open(kOpenRewrite);
  ASSERT_NE(Util.OutputFileHandle, kClosedHandle);
  EXPECT_EQ(OtherProcessOpens(kFile, platform::FileAccess::Read), c.othersRead);
  EXPECT_EQ(OtherProcessOpens(kFile, platform::FileAccess::Write), c.othersWrite);
  ZamknieciePliku(&Util.OutputFileHandle);
  // Closing gives up the hold in every mode, so even after None another process can open the file
  // for writing.
  EXPECT_TRUE(OtherProcessOpens(kFile, platform::FileAccess::Write));
}

INSTANTIATE_TEST_SUITE_P(
    Files, OutputSharingModes,
    ::testing::Values(ShareCase{"None", OutputSharing::None, false, false},
                      ShareCase{"ReadOnly", OutputSharing::ReadOnly, true, false},
                      ShareCase{"ReadWrite", OutputSharing::ReadWrite, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DataFile, OnlyTheNamedOutputFileIsShared) {
  CopyIntoStore(Util.OutputPath.data(), "other.txt");
  // The most generous mode is set, yet it must not apply: the opened file is not the one named in
  // OutputPath, so other processes cannot even read it.
  Util.OutputShareMode = OutputSharing::ReadWrite;
  std::int32_t handle = Open(kOpenRewrite);
  EXPECT_FALSE(OtherProcessOpens(kFile, platform::FileAccess::Read));
  ZamknieciePliku(&handle);
}

TEST_F(DataFile, IdentifierFileIsSharedForReadingAndWriting) {
  // Naming the file here is enough to share it; the output file's share mode is not set in this
  // test.
  CopyIntoStore(Util.IdentifierPath.data(), "ECRTBUF.TXT");
  Util.IdentifierFileHandle = Open(kOpenReadWrite, "ECRTBUF.TXT");
  ASSERT_NE(Util.IdentifierFileHandle, kClosedHandle);
  EXPECT_TRUE(OtherProcessOpens("ECRTBUF.TXT", platform::FileAccess::ReadWrite));
}

// Two processes (here two handles) appending to the shared identifier file each write at its
// end as it is at the moment, never over the other's lines.
TEST_F(DataFile, AppendingHandlesOfASharedFileNeverWriteOverEachOther) {
  CopyIntoStore(Util.IdentifierPath.data(), "ECRTBUF.TXT");
  WriteFile("ECRTBUF.TXT", "$old\r\n");
  std::int32_t first = Open(kOpenAppend, "ECRTBUF.TXT");
  std::int32_t second = Open(kOpenAppend, "ECRTBUF.TXT");
  ASSERT_NE(second, kClosedHandle);
  // Both handles were opened when the file ended at byte 6, behind "$old\r\n". If each wrote from
  // the end it saw then, "$b1" would land on top of "$a1"; instead each write goes behind the last
  // line, whichever handle wrote it.
  EXPECT_TRUE(ZapisanoDoPlikuLinieDanych(first, "a1"));
  EXPECT_TRUE(ZapisanoDoPlikuLinieDanych(second, "b1"));
  EXPECT_TRUE(ZapisanoDoPlikuLinieDanych(first, "a2"));
  ZamknieciePliku(&first);
  ZamknieciePliku(&second);
  EXPECT_EQ(ReadFile("ECRTBUF.TXT"), "$old\r\n$a1\r\n$b1\r\n$a2\r\n");
}

}  // namespace
