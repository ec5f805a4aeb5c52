// Files on numbered handles: creation rules, binary transfer, the sharing check between
// handles and between processes, the error numbers, the refusal of every file that is not a
// regular one (without waiting for a FIFO's other end) and of a symbolic link under a writing
// open, and the local date and time.
#include "platform/numbered_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>

#include "platform/last_error.h"
#include "platform/local_time.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class NumberedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kesta-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "data.txt").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteByHand(const std::string& content) const {
    std::ofstream(path_, std::ios::binary) << content;
  }
  std::string ReadByHand() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
  std::string path_;
};

struct CreationCase {
  const char* name;
  FileCreation creation;
  bool exists;
  std::uint32_t error;       // 0: the open succeeds
  const char* contentAfter;  // nullptr: no file afterwards
};

// Rows are shown by name, not as the bytes of the structure.
void PrintTo(const CreationCase& c, std::ostream* out) { *out << c.name; }

class Creation : public NumberedFiles, public ::testing::WithParamInterface<CreationCase> {};

TEST_P(Creation, FollowsTheCreationRule) {
  const CreationCase c = GetParam();
  if (c.exists) WriteByHand("kept");
  SetLastError(0);
  const int handle = FileOpen(path_, FileAccess::ReadWrite, c.creation, FileSharing::Exclusive);
  if (c.error == 0) {
    ASSERT_GE(handle, 0) << "error " << LastError();
    EXPECT_TRUE(FileClose(handle));
  } else {
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(LastError(), c.error);
  }
  if (c.contentAfter == nullptr) {
    EXPECT_FALSE(fs::exists(path_));
  } else {
    EXPECT_EQ(ReadByHand(), c.contentAfter);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, Creation,
    ::testing::Values(
        CreationCase{"OpenExistingMissing", FileCreation::OpenExisting, false, 2, nullptr},
        CreationCase{"OpenExistingPresent", FileCreation::OpenExisting, true, 0, "kept"},
        CreationCase{"CreateAlwaysMissing", FileCreation::CreateAlways, false, 0, ""},
        CreationCase{"CreateAlwaysPresent", FileCreation::CreateAlways, true, 0, ""},
        CreationCase{"OpenAlwaysMissing", FileCreation::OpenAlways, false, 0, ""},
        CreationCase{"OpenAlwaysPresent", FileCreation::OpenAlways, true, 0, "kept"},
        CreationCase{"CreateNewMissing", FileCreation::CreateNew, false, 0, ""},
        CreationCase{"CreateNewPresent", FileCreation::CreateNew, true, kErrorFileExists, "kept"},
        CreationCase{"TruncateMissing", FileCreation::TruncateExisting, false, 2, nullptr},
        CreationCase{"TruncatePresent", FileCreation::TruncateExisting, true, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NumberedFiles, EveryByteValueGoesThroughUnchangedAndSeekFindsIt) {
  std::string bytes;
  for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
  bytes += "\r\n\r\n";
  const int handle =
      FileOpen(path_, FileAccess::ReadWrite, FileCreation::CreateAlways, FileSharing::Exclusive);
  ASSERT_GE(handle, 0);
  EXPECT_EQ(FileWrite(handle, bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
  EXPECT_EQ(FileSeek(handle, 0, SeekOrigin::End), static_cast<long long>(bytes.size()));
  EXPECT_EQ(FileSeek(handle, 13, SeekOrigin::Begin), 13);
  EXPECT_EQ(FileSeek(handle, -3, SeekOrigin::Current), 10);
  std::string back(bytes.size(), '\0');
  EXPECT_EQ(FileRead(handle, back.data(), back.size()), static_cast<long>(bytes.size() - 10));
  back.resize(bytes.size() - 10);
  EXPECT_EQ(back, bytes.substr(10));
  char more = 0;
  EXPECT_EQ(FileRead(handle, &more, 1), 0);  // the end of the file
  EXPECT_TRUE(FileClose(handle));
  EXPECT_EQ(ReadByHand(), bytes);
}

TEST_F(NumberedFiles, HandleIsNotInheritedByPrograms) {
  const int handle =
      FileOpen(path_, FileAccess::Write, FileCreation::CreateAlways, FileSharing::Shared);
  ASSERT_GE(handle, 0);
  EXPECT_NE(fcntl(handle, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(FileClose(handle));
}

struct SharingCase {
  const char* name;
  FileSharing held;
  FileSharing second;
  bool secondOpens;
  FileAccess secondAccess = FileAccess::Read;
  FileAccess heldAccess = FileAccess::ReadWrite;
};

void PrintTo(const SharingCase& c, std::ostream* out) { *out << c.name; }

class Sharing : public NumberedFiles, public ::testing::WithParamInterface<SharingCase> {};

// Within one process: the second handle sees the first one's lock like any other process would.
TEST_P(Sharing, SecondHandleOfThisProcess) {
  const SharingCase c = GetParam();
  WriteByHand("held");
  const int first = FileOpen(path_, c.heldAccess, FileCreation::OpenExisting, c.held);
  ASSERT_GE(first, 0);
  SetLastError(0);
  const int second = FileOpen(path_, c.secondAccess, FileCreation::OpenExisting, c.second);
  if (c.secondOpens) {
    EXPECT_GE(second, 0);
    EXPECT_TRUE(FileClose(second));
  } else {
    EXPECT_EQ(second, -1);
    EXPECT_EQ(LastError(), kErrorAccessDenied);
  }
  EXPECT_TRUE(FileClose(first));
  const int after = FileOpen(path_, c.secondAccess, FileCreation::OpenExisting, c.second);
  EXPECT_GE(after, 0) << "closing the first handle frees the file";
  FileClose(after);
}

// Across processes: a child opens the file the parent holds.
TEST_P(Sharing, OtherProcess) {
  const SharingCase c = GetParam();
  WriteByHand("held");
  const int first = FileOpen(path_, c.heldAccess, FileCreation::OpenExisting, c.held);
  ASSERT_GE(first, 0);
  const pid_t child = fork();
  if (child == 0) {
    const int second = FileOpen(path_, c.secondAccess, FileCreation::OpenExisting, c.second);
    _exit(second >= 0 ? 0 : static_cast<int>(LastError()));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), c.secondOpens ? 0 : static_cast<int>(kErrorAccessDenied));
  EXPECT_TRUE(FileClose(first));
}

INSTANTIATE_TEST_SUITE_P(
    Files, Sharing,
    ::testing::Values(
        SharingCase{"ExclusiveTwice", FileSharing::Exclusive, FileSharing::Exclusive, false},
        SharingCase{"ExclusiveThenShared", FileSharing::Exclusive, FileSharing::Shared, false},
        SharingCase{"SharedThenExclusive", FileSharing::Shared, FileSharing::Exclusive, false},
        SharingCase{"SharedThenShared", FileSharing::Shared, FileSharing::Shared, true},
        SharingCase{"SharedThenSharedWriter", FileSharing::Shared, FileSharing::Shared, true,
                    FileAccess::Write},
        // Others may only read: readers come in, writers and exclusive opens stay out.
        SharingCase{"ReadOnlyThenReader", FileSharing::ReadOnly, FileSharing::Shared, true,
                    FileAccess::Read, FileAccess::Write},
        SharingCase{"ReadOnlyThenWriter", FileSharing::ReadOnly, FileSharing::Shared, false,
                    FileAccess::Write, FileAccess::Write},
        SharingCase{"ReadOnlyThenReadWrite", FileSharing::ReadOnly, FileSharing::Shared, false,
                    FileAccess::ReadWrite},
        SharingCase{"ReadOnlyThenAppender", FileSharing::ReadOnly, FileSharing::Shared, false,
                    FileAccess::Append, FileAccess::Write},
        SharingCase{"AppenderThenReadOnly", FileSharing::Shared, FileSharing::ReadOnly, false,
                    FileAccess::Read, FileAccess::Append},
        SharingCase{"ReadOnlyThenExclusive", FileSharing::ReadOnly, FileSharing::Exclusive, false},
        SharingCase{"ReadOnlyWriterThenReadOnlyReader", FileSharing::ReadOnly,
                    FileSharing::ReadOnly, false, FileAccess::Read, FileAccess::Write},
        SharingCase{"ReadOnlyReaderThenReadOnlyReader", FileSharing::ReadOnly,
                    FileSharing::ReadOnly, true, FileAccess::Read, FileAccess::Read},
        SharingCase{"ExclusiveThenReadOnly", FileSharing::Exclusive, FileSharing::ReadOnly, false},
        // A file that a writer holds cannot be opened with others refused writing.
        SharingCase{"WriterThenReadOnly", FileSharing::Shared, FileSharing::ReadOnly, false,
                    FileAccess::Read, FileAccess::Write}),
    [](const auto& info) { return std::string(info.param.name); });

// An open that is refused must not have emptied the file that the other handle holds.
TEST_F(NumberedFiles, RefusedEmptyingOpenLeavesTheHeldFileIntact) {
  WriteByHand("precious");
  const int holder =
      FileOpen(path_, FileAccess::ReadWrite, FileCreation::OpenExisting, FileSharing::Exclusive);
  ASSERT_GE(holder, 0);
  for (FileCreation creation : {FileCreation::CreateAlways, FileCreation::TruncateExisting}) {
    EXPECT_EQ(FileOpen(path_, FileAccess::Write, creation, FileSharing::Exclusive), -1);
    EXPECT_EQ(LastError(), kErrorAccessDenied);
  }
  EXPECT_EQ(ReadByHand(), "precious");
  EXPECT_TRUE(FileClose(holder));
}

TEST_F(NumberedFiles, ErrorNumbersOfCommonFailures) {
  EXPECT_EQ(
      FileOpen(dir_.string(), FileAccess::Read, FileCreation::OpenExisting, FileSharing::Shared),
      -1);
  EXPECT_EQ(LastError(), kErrorAccessDenied) << "a directory is no file";

  EXPECT_EQ(FileOpen((dir_ / "no" / "such").string(), FileAccess::Write, FileCreation::CreateAlways,
                     FileSharing::Shared),
            -1);
  EXPECT_EQ(LastError(), kErrorFileNotFound);

  const int readOnly =
      FileOpen(path_, FileAccess::Read, FileCreation::OpenAlways, FileSharing::Shared);
  ASSERT_GE(readOnly, 0);
  EXPECT_EQ(FileWrite(readOnly, "x", 1), -1);
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
  EXPECT_TRUE(FileClose(readOnly));

  char byte = 0;
  EXPECT_EQ(FileRead(readOnly, &byte, 1), -1);
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
  EXPECT_FALSE(FileClose(-1));
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
  EXPECT_EQ(FileSeek(-1, 0, SeekOrigin::Begin), -1);
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
}

TEST_F(NumberedFiles, DeleteRemovesTheFileAndFailsOnAMissingOne) {
  WriteByHand("gone soon");
  EXPECT_TRUE(FileDelete(path_));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(FileDelete(path_));
  EXPECT_EQ(LastError(), kErrorFileNotFound);
  EXPECT_FALSE(FileDelete(dir_.string()));
  EXPECT_EQ(LastError(), kErrorAccessDenied);
}

TEST_F(NumberedFiles, CutToTakesBackWhatLiesBeyondTheSize) {
  WriteByHand("kept, then taken back");
  const int handle =
      FileOpen(path_, FileAccess::Append, FileCreation::OpenExisting, FileSharing::Shared);
  ASSERT_GE(handle, 0);
  EXPECT_TRUE(FileCutTo(handle, 4));
  EXPECT_EQ(FileWrite(handle, "!", 1), 1);
  EXPECT_TRUE(FileClose(handle));
  EXPECT_EQ(ReadByHand(), "kept!");
  EXPECT_FALSE(FileCutTo(-1, 0));
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
}

// ---- Files of other kinds, and symbolic links

// Far beyond any open that does not wait.
constexpr int kGuardMs = 10000;

struct OpenOutcome {
  bool opened = false;
  std::uint32_t error = 0;
};

// Opens `path` in a child process, so that an open that waits for ever (a FIFO without its
// other end) ends the test instead of hanging it: nothing when the child has not answered
// within the guard.
std::optional<OpenOutcome> OpenInChild(const std::string& path, FileAccess access,
                                       FileCreation creation) {
  int answer[2];
  if (pipe2(answer, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child == 0) {
    const int handle = FileOpen(path, access, creation, FileSharing::Exclusive);
    const OpenOutcome outcome{handle >= 0, handle >= 0 ? 0 : LastError()};
    _exit(write(answer[1], &outcome, sizeof outcome) == sizeof outcome ? 0 : 1);
  }
  close(answer[1]);
  pollfd ready{answer[0], POLLIN, 0};
  std::optional<OpenOutcome> outcome;
  OpenOutcome got;
  if (poll(&ready, 1, kGuardMs) == 1 && read(answer[0], &got, sizeof got) == sizeof got) {
    outcome = got;
  }
  close(answer[0]);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return outcome;
}

struct AccessCase {
  const char* name;
  FileAccess access;
  FileCreation creation;
};

void PrintTo(const AccessCase& c, std::ostream* out) { *out << c.name; }

// The error of a refused open: a name that exists already fails CreateNew first.
std::uint32_t Refusal(const AccessCase& c) {
  return c.creation == FileCreation::CreateNew ? kErrorFileExists : kErrorAccessDenied;
}

class OtherKinds : public NumberedFiles, public ::testing::WithParamInterface<AccessCase> {};

// A FIFO fails at once, whether or not its other end is open.
TEST_P(OtherKinds, AFifoIsRefusedWithoutWaiting) {
  const AccessCase c = GetParam();
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  const std::optional<OpenOutcome> outcome = OpenInChild(path_, c.access, c.creation);
  ASSERT_TRUE(outcome.has_value()) << "the open waited for the FIFO's other end";
  EXPECT_FALSE(outcome->opened);
  EXPECT_EQ(outcome->error, Refusal(c));
}

// A device is no file: reading /dev/zero would never end, writing /dev/null would keep nothing.
TEST_P(OtherKinds, ADeviceIsRefused) {
  const AccessCase c = GetParam();
  for (const char* device : {"/dev/zero", "/dev/null"}) {
    const std::optional<OpenOutcome> outcome = OpenInChild(device, c.access, c.creation);
    ASSERT_TRUE(outcome.has_value()) << device;
    EXPECT_FALSE(outcome->opened) << device;
    EXPECT_EQ(outcome->error, Refusal(c)) << device;
  }
}

// A writing open never goes through a symbolic link to the file it names; a reading one does.
TEST_P(OtherKinds, OnlyAReadingOpenFollowsASymbolicLink) {
  const AccessCase c = GetParam();
  const fs::path target = dir_ / "target.txt";
  std::ofstream(target, std::ios::binary) << "kept";
  const fs::path link = dir_ / "link.txt";
  fs::create_symlink(target, link);
  const std::optional<OpenOutcome> outcome = OpenInChild(link.string(), c.access, c.creation);
  ASSERT_TRUE(outcome.has_value());
  if (c.access == FileAccess::Read) {
    EXPECT_TRUE(outcome->opened) << "error " << outcome->error;
  } else {
    EXPECT_FALSE(outcome->opened);
    EXPECT_EQ(outcome->error, Refusal(c));
  }
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
            "kept");
}

// A link to a file that does not exist yet creates nothing where it points.
TEST_P(OtherKinds, AWritingOpenCreatesNothingThroughADanglingLink) {
  const AccessCase c = GetParam();
  const fs::path target = dir_ / "nowhere.txt";
  const fs::path link = dir_ / "link.txt";
  fs::create_symlink(target, link);
  const std::optional<OpenOutcome> outcome = OpenInChild(link.string(), c.access, c.creation);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->opened);
  EXPECT_FALSE(fs::exists(target));
}

// Every access with the creation rule that the data files give it, and the two other writing
// rules.
INSTANTIATE_TEST_SUITE_P(
    Files, OtherKinds,
    ::testing::Values(AccessCase{"Read", FileAccess::Read, FileCreation::OpenExisting},
                      AccessCase{"Rewrite", FileAccess::Write, FileCreation::CreateAlways},
                      AccessCase{"Append", FileAccess::Append, FileCreation::OpenAlways},
                      AccessCase{"ReadWrite", FileAccess::ReadWrite, FileCreation::OpenAlways},
                      AccessCase{"Truncate", FileAccess::Write, FileCreation::TruncateExisting},
                      AccessCase{"CreateNew", FileAccess::Write, FileCreation::CreateNew}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocalTime, MatchesTheSystemsLocalTime) {
  setenv("TZ", "Europe/Warsaw", 1);
  tzset();
  // The second is read from the clock LocalNow reads: time() takes a coarser clock that may
  // still show the last second when the real-time clock has passed into the next.
  const auto realSecond = [] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::time_t before = realSecond();
    const LocalDateTime now = LocalNow();
    if (realSecond() != before) continue;  // a second boundary in between: again
    std::tm expected{};
    localtime_r(&before, &expected);
    EXPECT_EQ(now.year, expected.tm_year + 1900);
    EXPECT_EQ(now.month, expected.tm_mon + 1);
    EXPECT_EQ(now.day, expected.tm_mday);
    EXPECT_EQ(now.dayOfWeek, expected.tm_wday);
    EXPECT_EQ(now.hour, expected.tm_hour);
    EXPECT_EQ(now.minute, expected.tm_min);
    EXPECT_EQ(now.second, expected.tm_sec);
    EXPECT_LT(now.milliseconds, 1000);
    return;
  }
  FAIL() << "no stable second in three attempts";
}

}  // namespace
}  // namespace platform
