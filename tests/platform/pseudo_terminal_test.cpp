// Pseudo-terminals for the simulators: the master's reads with time-outs, writes, hang-up,
// the dosdevices link, and a master that survives the program closing and reopening its port.
#include "platform/linux/pseudo_terminal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "comm_fixture.h"
#include "platform/comm/comm_device.h"
#include "platform/last_error.h"

namespace {

using namespace platform;
using comm_test::DosDevicesDir;
using comm_test::NewTransfer;
using comm_test::OpenPort;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// True once a Read or Write of `pty` waits in another thread, within a generous bound.
bool ACallWaits(const PseudoTerminal& pty) {
  // The bound ends the spin when no call enters its wait, so a broken Read shows as a failed
  // expectation instead of a hung test.
  const auto deadline = Clock::now() + 10s;
  while (pty.WaitingCalls() == 0) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class PseudoTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pty_ = PseudoTerminal::Create();
    ASSERT_NE(pty_, nullptr);
    ASSERT_TRUE(pty_->LinkAs(dir_.Path(), 4));
  }

  // Unescaped, the path is \\.\COM4. Its number has to match the 4 that SetUp gives to LinkAs, or
  // the open finds no link.
  DeviceHandle OpenProgramSide() { return OpenCommDevice("\\\\.\\COM4", true); }

  void WriteFromProgram(DeviceHandle port, const std::string& bytes) {
    AsyncTransfer write = NewTransfer();
    std::uint32_t written = 0;
    ASSERT_TRUE(
        StartWrite(port, bytes.data(), static_cast<std::uint32_t>(bytes.size()), written, write));
  }

  // Declared ahead of pty_ and so destroyed after it: the terminal's destructor still finds the
  // directory that holds its link.
  DosDevicesDir dir_;
  std::unique_ptr<PseudoTerminal> pty_;
};

TEST_F(PseudoTerminalTest, ReadTimesOutWithZero) {
  char byte = 0;
  const auto start = Clock::now();
  EXPECT_EQ(pty_->Read(&byte, 1, 200), 0);
  // The bound is looser than the 200 ms asked for, to allow for timer rounding. There is no upper
  // bound, since a loaded machine may wake the thread late.
  EXPECT_GE(Clock::now() - start, 150ms);
  EXPECT_EQ(pty_->Read(&byte, 1, 0), 0);
}

TEST_F(PseudoTerminalTest, BytesPassBetweenMasterAndPort) {
  OpenPort port(OpenProgramSide());
  ASSERT_NE(port.Get(), kInvalidDevice);
  WriteFromProgram(port.Get(), "\x1B\x01");
  char in[2] = {};
  // One byte per call, because a terminal read may return fewer bytes than were written. Both
  // bytes are control characters, so the comparison also shows that the line passes them
  // unchanged.
  ASSERT_EQ(pty_->Read(in, 1, 2000), 1);
  long second = pty_->Read(in + 1, 1, 2000);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(std::string(in, 2), "\x1B\x01");
}

TEST_F(PseudoTerminalTest, TheMasterSurvivesTheProgramClosingAndReopeningItsPort) {
  {
    // The inner scope closes the port before the read below. On Linux a master's read normally
    // fails once the last descriptor of the other side is closed, which here must look like an
    // ordinary time-out.
    OpenPort port(OpenProgramSide());
    ASSERT_NE(port.Get(), kInvalidDevice);
  }
  char byte = 0;
  EXPECT_EQ(pty_->Read(&byte, 1, 100), 0);  // a time-out, not a hang-up
  EXPECT_FALSE(pty_->HungUp());
  OpenPort port(OpenProgramSide());
  ASSERT_NE(port.Get(), kInvalidDevice) << LastError();
  WriteFromProgram(port.Get(), "R");
  ASSERT_EQ(pty_->Read(&byte, 1, 2000), 1);
  EXPECT_EQ(byte, 'R');
}

TEST_F(PseudoTerminalTest, HangupEndsAReadWaitingInAnotherThread) {
  // Starts at 1, which is neither a time-out (0) nor an ended wait (-1), so the final -1 must come
  // from Read.
  long result = 1;
  std::thread reader([&] {
    char byte = 0;
    result = pty_->Read(&byte, 1, -1);
  });
  // An expectation, not an assertion: returning here would destroy a joinable thread and terminate
  // the program. Hangup has to run in either case to release the reader.
  EXPECT_TRUE(ACallWaits(*pty_));
  pty_->Hangup();
  reader.join();
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(pty_->HungUp());
  EXPECT_FALSE(pty_->Write("x", 1));
}

TEST_F(PseudoTerminalTest, InterruptEndsAWaitingReadWithoutDroppingTheLine) {
  OpenPort port(OpenProgramSide());
  ASSERT_NE(port.Get(), kInvalidDevice);
  long result = 1;
  std::thread reader([&] {
    char byte = 0;
    result = pty_->Read(&byte, 1, -1);
  });
  EXPECT_TRUE(ACallWaits(*pty_));
  pty_->Interrupt();
  reader.join();
  EXPECT_EQ(result, -1);
  EXPECT_FALSE(pty_->HungUp());
  char byte = 0;
  // The interrupt stays in force: this read begins after it and still gets -1, where a time-out
  // would give 0.
  EXPECT_EQ(pty_->Read(&byte, 1, 1000), -1);  // at once, not after the time-out
  std::uint32_t status = 0;
  ASSERT_TRUE(GetModemStatus(port.Get(), status));
  EXPECT_EQ(status & MS_RLSD_ON, MS_RLSD_ON);
}

TEST_F(PseudoTerminalTest, LinkAsReplacesAnOldLinkAndTheDestructorRemovesIt) {
  auto other = PseudoTerminal::Create();
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(other->LinkAs(dir_.Path(), 4));
  std::string target;
  ASSERT_TRUE(QueryDosDeviceTarget("COM4", target));
  EXPECT_EQ(target, other->SubordinatePath());
  // Runs the destructor while the directory still exists. The link that pty_ made in SetUp was
  // replaced, so nothing may be left under the name.
  other.reset();
  EXPECT_FALSE(std::filesystem::is_symlink(dir_.Path() + "/com4"));
}

}  // namespace
