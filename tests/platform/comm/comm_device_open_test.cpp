// Opening COM devices: names resolved through the dosdevices directory, the DOS-device query,
// Windows' outcomes for missing and held devices (also between processes and as root), and
// the file type of what a name resolves to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>

#include "comm_fixture.h"
#include "platform/comm/comm_device.h"
#include "platform/last_error.h"
#include "platform/linux/pseudo_terminal.h"

namespace {

using namespace platform;
using comm_test::DosDevicesDir;
using comm_test::OpenPort;

// The tests place links in a dosdevices directory, then open or query ports by name and check the
// handle together with LastError. The fixture gives each test a fresh directory and one
// pseudo-terminal to stand behind a link; a test that makes no link sees an empty name space.
// Opened ports are locals of the test body, so they go before the pseudo-terminal and the
// directory do.
class CommOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pty_ = PseudoTerminal::Create();
    // A fatal failure here makes GoogleTest skip the test body, so the tests use pty_ without
    // checking it.
    ASSERT_NE(pty_, nullptr);
  }
  // Builds the path only; the caller creates the link. Link names are lower case, as in "com8",
  // whatever case the test opens.
  std::string Link(const std::string& name) const { return dir_.Path() + "/" + name; }

  DosDevicesDir dir_;
  std::unique_ptr<PseudoTerminal> pty_;
};

TEST_F(CommOpenTest, AComNumberWithoutALinkIsMissing) {
  // COM1 and COM9 would fall back to /dev/ttyS0 and /dev/ttyS8, but the variable is set.
  for (int number : {1, 9}) {
    const std::string name = "COM" + std::to_string(number);
    EXPECT_EQ(OpenCommDevice("\\\\.\\" + name, true), kInvalidDevice);
    // LastError is read straight after the call it belongs to, because a later device call may
    // replace it.
    EXPECT_EQ(LastError(), kErrorFileNotFound);
    std::string target;
    // The query has to agree with the open: the same name is missing for both, with the same
    // error.
    EXPECT_FALSE(QueryDosDeviceTarget(name, target));
    EXPECT_EQ(LastError(), kErrorFileNotFound);
  }
}

TEST_F(CommOpenTest, TheDosDeviceQueryReturnsTheLinkTarget) {
  ASSERT_TRUE(pty_->LinkAs(dir_.Path(), 5));
  std::string target;
  ASSERT_TRUE(QueryDosDeviceTarget("COM5", target));
  EXPECT_EQ(target, pty_->SubordinatePath());
  ASSERT_TRUE(QueryDosDeviceTarget("com5", target));
  EXPECT_EQ(target, pty_->SubordinatePath());
}

TEST_F(CommOpenTest, NamesAreTakenInAnyCase) {
  ASSERT_TRUE(pty_->LinkAs(dir_.Path(), 5));
  for (const char* name : {"\\\\.\\COM5", "\\\\.\\com5", "\\\\.\\CoM5", "COM5"}) {
    // The port lives for one pass of the loop. Were it still held, the next spelling would be
    // refused as a second open of the same device.
    OpenPort port(OpenCommDevice(name, true));
    EXPECT_NE(port.Get(), kInvalidDevice) << name << " " << LastError();
    EXPECT_EQ(DeviceFileType(port.Get()), kFileTypeChar) << name;
  }
}

TEST_F(CommOpenTest, MalformedNamesAreMissing) {
  ASSERT_TRUE(pty_->LinkAs(dir_.Path(), 5));
  // COM5 is linked, so the near misses fail by their form and not for want of a device. The last
  // name is well formed, but its link would have to be in the tsclient subdirectory, and com5 is
  // only in the top one.
  for (const char* name : {"\\\\.\\COM05", "\\\\.\\COM0", "\\\\.\\COM256", "\\\\.\\LPT5",
                           "\\\\.\\COM", "\\\\.\\COM5x", "", "\\\\tsclient\\COM5"}) {
    EXPECT_EQ(OpenCommDevice(name, true), kInvalidDevice) << name;
    EXPECT_EQ(LastError(), kErrorFileNotFound) << name;
  }
}

TEST_F(CommOpenTest, ARedirectedPortResolvesThroughTheTsclientLinks) {
  ASSERT_EQ(::mkdir(Link("tsclient").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(pty_->SubordinatePath().c_str(), Link("tsclient/com3").c_str()), 0);
  OpenPort port(OpenCommDevice("\\\\tsclient\\COM3", true));
  EXPECT_NE(port.Get(), kInvalidDevice) << LastError();
  // Closed first so that the next open can fail only on the name: a port still held would give
  // access denied instead of file not found.
  port.Close();
  EXPECT_EQ(OpenCommDevice("\\\\.\\COM3", true), kInvalidDevice);
  EXPECT_EQ(LastError(), kErrorFileNotFound);
}

TEST_F(CommOpenTest, ALinkToNothingIsMissing) {
  // symlink succeeds although its target does not exist, so the name is found and it is the device
  // behind it that is missing.
  ASSERT_EQ(::symlink((dir_.Path() + "/gone").c_str(), Link("com6").c_str()), 0);
  EXPECT_EQ(OpenCommDevice("\\\\.\\COM6", true), kInvalidDevice);
  EXPECT_EQ(LastError(), kErrorFileNotFound);
}

TEST_F(CommOpenTest, AFileThatIsNoCharacterDeviceOpensAndSaysSo) {
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the port is opened.
  std::ofstream(dir_.Path() + "/plain") << "not a port";
  ASSERT_EQ(::symlink((dir_.Path() + "/plain").c_str(), Link("com8").c_str()), 0);
  OpenPort port(OpenCommDevice("\\\\.\\COM8", true));
  ASSERT_NE(port.Get(), kInvalidDevice) << LastError();
  EXPECT_NE(DeviceFileType(port.Get()), kFileTypeChar);
}

// What a COM link may point at besides a character device: each opens as the file it is, its
// line cannot be set up, and a write goes where the file takes it or fails as Windows fails one
// on a handle that is no file.
struct NonCharacterCase {
  const char* name;
  // Creates the target at the given path and returns true on success. A plain function pointer is
  // enough because the rows' lambdas capture nothing.
  bool (*make)(const std::string& path);
  // kErrorSuccess means the one-byte write must complete within the call; another value is the
  // error that StartWrite must leave.
  std::uint32_t writeError;
};

// The row's name in the test log, rather than its bytes.
void PrintTo(const NonCharacterCase& row, std::ostream* out) { *out << row.name; }

class NonCharacterOpenTest : public CommOpenTest,
                             public ::testing::WithParamInterface<NonCharacterCase> {};

TEST_P(NonCharacterOpenTest, OpensReportsItsTypeAndTakesNoLineSettings) {
  const std::string target = dir_.Path() + "/target";
  ASSERT_TRUE(GetParam().make(target));
  ASSERT_EQ(::symlink(target.c_str(), Link("com8").c_str()), 0);
  OpenPort port(OpenCommDevice("\\\\.\\COM8", true));
  ASSERT_NE(port.Get(), kInvalidDevice) << LastError();
  // Both rows expect the disk type, so a FIFO is not told apart from a directory here.
  EXPECT_EQ(DeviceFileType(port.Get()), kFileTypeDisk);
  EXPECT_FALSE(SetLineSettings(port.Get(), comm_test::UnitSettings(9600, false)));
  EXPECT_EQ(LastError(), kErrorInvalidFunction);
  AsyncTransfer write = comm_test::NewTransfer();
  std::uint32_t written = 0;
  const bool wrote = StartWrite(port.Get(), "x", 1, written, write);
  if (GetParam().writeError == kErrorSuccess) {
    EXPECT_TRUE(wrote) << LastError();
    EXPECT_EQ(written, 1u);
  } else {
    EXPECT_FALSE(wrote);
    EXPECT_EQ(LastError(), GetParam().writeError);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, NonCharacterOpenTest,
                         ::testing::Values(NonCharacterCase{"Fifo",
                                                            [](const std::string& path) {
                                                              return ::mkfifo(path.c_str(), 0600) ==
                                                                     0;
                                                            },
                                                            kErrorSuccess},
                                           NonCharacterCase{"Directory",
                                                            [](const std::string& path) {
                                                              return ::mkdir(path.c_str(), 0700) ==
                                                                     0;
                                                            },
                                                            kErrorInvalidFunction}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommOpenTest, ASecondOpenInThisProcessIsRefused) {
  ASSERT_TRUE(pty_->LinkAs(dir_.Path(), 5));
  OpenPort first(OpenCommDevice("\\\\.\\COM5", true));
  ASSERT_NE(first.Get(), kInvalidDevice);
  EXPECT_EQ(OpenCommDevice("\\\\.\\COM5", false), kInvalidDevice);
  EXPECT_EQ(LastError(), kErrorAccessDenied);
  first.Close();
  OpenPort again(OpenCommDevice("\\\\.\\COM5", false));
  EXPECT_NE(again.Get(), kInvalidDevice) << LastError();
}

// Runs `body` in a child process and returns its exit status.
template <typename Body>
int InChild(Body body) {
  const pid_t child = ::fork();
  // _exit leaves without running destructors or exit handlers, so the child does not tear down the
  // fixture it copied from the parent.
  if (child == 0) ::_exit(body());
  int status = 0;
  ::waitpid(child, &status, 0);
  // -1 marks a child ended by a signal; it cannot be mistaken for an exit status, which lies
  // between 0 and 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(CommOpenTest, APortThatThisProcessHoldsIsRefusedToAnother) {
  ASSERT_TRUE(pty_->LinkAs(dir_.Path(), 5));
  OpenPort held(OpenCommDevice("\\\\.\\COM5", true));
  ASSERT_NE(held.Get(), kInvalidDevice);
  const int childSaw = InChild([] {
    const DeviceHandle port = OpenCommDevice("\\\\.\\COM5", false);
    // The error code travels as the exit status, which keeps only its low eight bits; 0 means that
    // the open succeeded.
    return port == kInvalidDevice ? static_cast<int>(LastError()) : 0;
  });
  EXPECT_EQ(childSaw, static_cast<int>(kErrorAccessDenied));
}

TEST_F(CommOpenTest, APortThatAnotherProcessHoldsIsRefusedHere) {
  ASSERT_TRUE(pty_->LinkAs(dir_.Path(), 5));
  // Two pipes order the processes: the child reports on `opened` once it has tried the port, then
  // keeps it until the parent writes to `release`.
  int opened[2];
  int release[2];
  ASSERT_EQ(::pipe(opened), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const DeviceHandle port = OpenCommDevice("\\\\.\\COM5", true);
    const char result = port == kInvalidDevice ? 'n' : 'y';
    [[maybe_unused]] ssize_t ignored = ::write(opened[1], &result, 1);
    char go = 0;
    // Blocks with the port still open, so the parent's attempt falls while it is held.
    ignored = ::read(release[0], &go, 1);
    if (port != kInvalidDevice) CloseDevice(port);
    ::_exit(0);
  }
  char result = 0;
  ASSERT_EQ(::read(opened[0], &result, 1), 1);
  ASSERT_EQ(result, 'y');
  EXPECT_EQ(OpenCommDevice("\\\\.\\COM5", false), kInvalidDevice);
  EXPECT_EQ(LastError(), kErrorAccessDenied);
  const char go = 'g';
  ASSERT_EQ(::write(release[1], &go, 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {opened[0], opened[1], release[0], release[1]}) ::close(fd);
  // The child has been waited for by now, so its hold has ended and this open must succeed.
  OpenPort after(OpenCommDevice("\\\\.\\COM5", false));
  EXPECT_NE(after.Get(), kInvalidDevice) << LastError();
}

// Stands outside the fixture because it needs the variable unset.
TEST(CommOpenFallback, WithoutTheVariableAComNumberFallsBackToTheSerialDevice) {
  ::unsetenv("KESTA_DOSDEVICES");
  struct stat info {};
  // lstat looks at the link itself, so even a dangling com1 link counts as a mapping and skips the
  // test.
  if (::lstat("/etc/kesta/dosdevices/com1", &info) == 0 || ::stat("/dev/ttyS0", &info) != 0)
    GTEST_SKIP() << "the machine maps COM1 itself or has no /dev/ttyS0";
  std::string target;
  ASSERT_TRUE(QueryDosDeviceTarget("COM1", target));
  EXPECT_EQ(target, "/dev/ttyS0");
}

}  // namespace
