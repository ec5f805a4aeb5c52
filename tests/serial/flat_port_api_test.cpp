// The exported port functions on a pseudo-terminal-backed COM port: opening outcomes and their
// texts, the settings and time-outs written to the device, re-initialisation, the selector and
// empty slots, presence, and the pauses of CharSent.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

#include "platform/comm/comm_device.h"
#include "platform/event.h"
#include "platform/last_error.h"
#include "platform/priority.h"
#include "platform/thread.h"
#include "serial/event_watcher.h"
#include "serial/flat_port_api.h"
#include "serial/tcomm.h"
#include "serial/transfer_worker.h"
#include "serial/unit_state.h"
#include "serial_fixture.h"
#include "wait_until.h"
#include "winseria.h"

namespace {

using serial_test::Cp1250;
using serial_test::TakeReportedError;
using Clock = std::chrono::steady_clock;

// APortHeldByAnotherProcessGivesFive spells this port out as COM7, so the two must change
// together.
constexpr std::uint8_t kCom = 7;
// No test links this port to a device, which is why opening it gives code 2.
constexpr std::uint8_t kMissingCom = 8;
constexpr std::uint32_t kBaud = 38400;

// The environment is built on first use and shared by the tests of this file, so links that one
// test makes are still there for the next. Tests with names of their own remove the old link
// before creating it.
const serial_test::TestEnvironment& Environment() {
  static const serial_test::TestEnvironment environment;
  return environment;
}

// Each test gets a new pseudo-terminal behind COM7 and, unless it selects otherwise, works through
// slot 1. The helpers below read slot 1 whatever the selector says.
class FlatApi : public testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so the tests may use pty_ without
  // checking it.
  void SetUp() override {
    pty_ = serial_test::LinkPty(Environment(), kCom);
    ASSERT_NE(pty_, nullptr);
  }
  // The selector goes back to 1 first because UnInitializePort closes the port of the selected
  // slot; a test that ended on slot 0 or 2 would otherwise leave COM7 open. The CTS setting and
  // the default parity belong to the whole process and would leak into later tests.
  void TearDown() override {
    SetComSelector(1);
    UnInitializePort();
    UstawCTS(1);
    winseria::Unit.DefaultParity = winseria::kInitialDefaultParity;
  }

  // The threads of the process after a first open and close, so that what lives for the whole
  // process (a sanitizer's own thread, say) is there before the threads are counted.
  int SettledThreadCount() {
    EXPECT_EQ(InitializePort(kCom, kBaud, 3, 3), 0);
    EXPECT_EQ(UnInitializePort(), 0);
    return serial_test::CountThreads();
  }
  platform::DeviceHandle Handle() const {
    return static_cast<platform::DeviceHandle>(GetCOMHandle(1));
  }
  // The settings come from the device and not from the port object, so a change that was stored
  // but never written shows up.
  platform::LineSettings DeviceSettings() const {
    platform::LineSettings settings;
    EXPECT_TRUE(platform::GetLineSettings(Handle(), settings));
    return settings;
  }
  platform::CommTimeouts DeviceTimeouts() const {
    platform::CommTimeouts timeouts;
    EXPECT_TRUE(platform::GetTimeouts(Handle(), timeouts));
    return timeouts;
  }

  std::unique_ptr<platform::PseudoTerminal> pty_;
};

// The slot holds a port object even after the failed open, so its handle is
// WINSERIA_INVALID_HANDLE; a slot that never had a port answers 0.
TEST_F(FlatApi, AMissingPortGivesTwoWithItsTextAndNoThread) {
  const int threads = SettledThreadCount();
  EXPECT_EQ(InitializePort(kMissingCom, kBaud, 3, 3), 2);
  const auto reported = TakeReportedError();
  EXPECT_TRUE(reported.isError);
  EXPECT_EQ(reported.code, 2);
  EXPECT_EQ(reported.text, Cp1250("System nie potrafi znależć danego urządzenia."));
  EXPECT_EQ(GetCOMHandle(1), WINSERIA_INVALID_HANDLE);  // a closed port object in the slot
  EXPECT_EQ(serial_test::CountThreads(), threads);
}

// The path exists and can be opened, so the refusal comes from the kind of file, and it has to end
// with no port thread left running.
TEST_F(FlatApi, AFileThatIsNoCharacterDeviceGivesSix) {
  constexpr std::uint8_t kFileCom = 13;
  const std::filesystem::path file = Environment().Root() / "plain-file";
  std::ofstream(file) << "not a port";
  // create_symlink throws when the name already exists, so an earlier link has to go first.
  std::filesystem::remove(Environment().DosDevices() / "com13");
  std::filesystem::create_symlink(file, Environment().DosDevices() / "com13");
  const int threads = SettledThreadCount();
  EXPECT_EQ(InitializePort(kFileCom, kBaud, 3, 3), 6);
  const auto reported = TakeReportedError();
  EXPECT_EQ(reported.code, 6);
  EXPECT_EQ(reported.text, Cp1250("Niepoprawny uchwyt do urządzenia, proces przerwany."));
  EXPECT_EQ(GetCOMHandle(1), WINSERIA_INVALID_HANDLE);
  EXPECT_EQ(serial_test::CountThreads(), threads);
}

// The child holds the port while the parent tries to open it. One pipe carries the child's answer;
// nothing is ever written to the other, whose closing is the signal to let go.
TEST_F(FlatApi, APortHeldByAnotherProcessGivesFive) {
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    // The child must drop its own copy of this write end. Otherwise its read below would never see
    // the end of the pipe and it would wait for ever.
    close(release[1]);
    const platform::DeviceHandle held = platform::OpenCommDevice("\\\\.\\COM7", false);
    const char answer = held == platform::kInvalidDevice ? 'n' : 'y';
    if (write(ready[1], &answer, 1) != 1) _exit(2);
    char ignored;
    while (read(release[0], &ignored, 1) > 0) {
    }
    // _exit ends the child without running the rest of the inherited test program or its exit
    // handlers.
    _exit(0);
  }
  // With the parent's copy closed, a child that dies before answering makes the read below return
  // 0 at once, and the assertion fails where the parent would otherwise block.
  close(ready[1]);
  close(release[0]);
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');
  EXPECT_EQ(InitializePort(kCom, kBaud, 3, 3), 5);
  const auto reported = TakeReportedError();
  EXPECT_EQ(reported.code, 5);
  EXPECT_EQ(reported.text, Cp1250("Zabroniony dostęp do urządzenia."));
  EXPECT_FALSE(SerialPortPresent(kCom));
  // Closing the last write end ends the child's loop. waitpid has to follow before the port is
  // opened again, since the device is free only once the child has gone.
  close(release[1]);
  close(ready[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(InitializePort(kCom, kBaud, 3, 3), 0);  // free again
}

// The second call asks for other values, 9600 baud and 1 s time-outs, so that any effect on the
// open port would show. Handle, port object and speed must all stay as the first call left them.
TEST_F(FlatApi, ASecondInitialisationGivesFiveAndChangesNothing) {
  ASSERT_EQ(InitializePort(kCom, kBaud, 3, 3), 0);
  const auto afterSuccess = TakeReportedError();
  EXPECT_FALSE(afterSuccess.isError);
  EXPECT_EQ(afterSuccess.text, "");
  EXPECT_EQ(afterSuccess.code, 0);
  const WinseriaHandle handle = GetCOMHandle(1);
  const winseria::TComm* port = winseria::PortInSlot(1);
  EXPECT_EQ(InitializePort(kCom, 9600, 1, 1), 5);
  const auto reported = TakeReportedError();
  EXPECT_TRUE(reported.isError);
  EXPECT_EQ(reported.code, 5);
  EXPECT_EQ(reported.text, Cp1250("Ten port jest już zainicjowany"));
  EXPECT_EQ(GetCOMHandle(1), handle);
  EXPECT_EQ(winseria::PortInSlot(1), port);
  EXPECT_EQ(GetSpeed(1), static_cast<std::int32_t>(kBaud));
  EXPECT_EQ(pInitializePort(kCom, 9600, 1, 1, 0), 5);
}

// Closing leaves the port object in its slot with an invalid handle, and closing it once more
// still returns 0. Only the next initialisation puts a new object there, with its own speed and
// port number.
TEST_F(FlatApi, InitialisingAfterUnInitializeBuildsAFreshPortObject) {
  ASSERT_EQ(InitializePort(kCom, kBaud, 3, 3), 0);
  const winseria::TComm* first = winseria::PortInSlot(1);
  EXPECT_EQ(UnInitializePort(), 0);
  EXPECT_EQ(GetCOMHandle(1), WINSERIA_INVALID_HANDLE);
  EXPECT_EQ(UnInitializePort(), 0);  // closing a closed port
  ASSERT_EQ(InitializePort(kCom, 19200, 3, 3), 0);
  EXPECT_NE(winseria::PortInSlot(1), first);
  EXPECT_NE(GetCOMHandle(1), WINSERIA_INVALID_HANDLE);
  EXPECT_EQ(GetSpeed(1), 19200);
  std::uint8_t number = 0;
  GetCOMNumber(1, &number);
  EXPECT_EQ(number, kCom);
}

// The seconds stand in the order InitializePort takes them, write before read. The expected
// time-outs are in milliseconds and start with the read values, so write 1 and read 5 become
// {5000, 0, 5000, 0, 1000}.
struct DeviceSetupCase {
  std::uint8_t cts;
  std::uint16_t writeSeconds;
  std::uint16_t readSeconds;
  std::uint32_t flags;
  platform::CommTimeouts timeouts;
};
void PrintTo(const DeviceSetupCase& c, std::ostream* os) {
  *os << "cts " << int(c.cts) << " write " << c.writeSeconds << " s read " << c.readSeconds << " s";
}

class DeviceSetup : public FlatApi, public testing::WithParamInterface<DeviceSetupCase> {};

// UstawCTS has to come before InitializePort, because the flag word is written to the device
// during the open.
TEST_P(DeviceSetup, WritesTheFlagWordAndTheTimeouts) {
  UstawCTS(GetParam().cts);
  ASSERT_EQ(InitializePort(kCom, kBaud, GetParam().writeSeconds, GetParam().readSeconds), 0);
  const platform::LineSettings settings = DeviceSettings();
  EXPECT_EQ(settings.flags, GetParam().flags);
  EXPECT_EQ(settings.baudRate, kBaud);
  EXPECT_EQ(settings.parity, platform::kEvenParity);
  EXPECT_EQ(settings.byteSize, 8);
  EXPECT_EQ(settings.stopBits, platform::kOneStopBit);
  const platform::CommTimeouts timeouts = DeviceTimeouts();
  EXPECT_EQ(timeouts.readInterval, GetParam().timeouts.readInterval);
  EXPECT_EQ(timeouts.readTotalMultiplier, 0u);
  EXPECT_EQ(timeouts.readTotalConstant, GetParam().timeouts.readTotalConstant);
  EXPECT_EQ(timeouts.writeTotalMultiplier, 0u);
  EXPECT_EQ(timeouts.writeTotalConstant, GetParam().timeouts.writeTotalConstant);
}

// CTS on and off differ in bit 0x0004 alone, and the case with 2 shows that any non-zero value
// tried counts as on. A read time of 0 s becomes an interval of 0xFFFFFFFF with a zero constant,
// the Win32 form of a read that returns at once; a write time of 0 s means no write time-out.
INSTANTIATE_TEST_SUITE_P(Values, DeviceSetup,
                         testing::Values(DeviceSetupCase{1, 3, 3, 0x4007, {3000, 0, 3000, 0, 3000}},
                                         DeviceSetupCase{0, 3, 3, 0x4003, {3000, 0, 3000, 0, 3000}},
                                         DeviceSetupCase{1, 0, 0, 0x4007, {0xFFFFFFFF, 0, 0, 0, 0}},
                                         DeviceSetupCase{
                                             2, 1, 5, 0x4007, {5000, 0, 5000, 0, 1000}}),
                         [](const testing::TestParamInfo<DeviceSetupCase>& info) {
                           // googletest allows only letters, digits and underscores here and needs
                           // each name to be unique, as in Cts2Write1Read5.
                           return "Cts" + std::to_string(info.param.cts) + "Write" +
                                  std::to_string(info.param.writeSeconds) + "Read" +
                                  std::to_string(info.param.readSeconds);
                         });

// MsSetTimeouts takes the write time first and the read time second, both in milliseconds. Each
// call saves what it replaces: after (100, 200) the saved values are the 3000 ms of the open, and
// after (300, 0) they are 200 for reading and 100 for writing.
TEST_F(FlatApi, TimeoutChangesSaveWhatWasInForceBeforeTheLatestChange) {
  ASSERT_EQ(InitializePort(kCom, kBaud, 3, 3), 0);
  const winseria::TComm& port = *winseria::PortInSlot(1);
  EXPECT_TRUE(MsSetTimeouts(100, 200));
  EXPECT_EQ(port.SavedTimeouts.readTotalConstant, 3000u);  // what Open wrote
  EXPECT_TRUE(MsSetTimeouts(300, 0));
  EXPECT_EQ(port.SavedTimeouts.readInterval, 200u);  // the first change, not what Open found
  EXPECT_EQ(port.SavedTimeouts.readTotalConstant, 200u);
  EXPECT_EQ(port.SavedTimeouts.writeTotalConstant, 100u);
  const platform::CommTimeouts now = DeviceTimeouts();
  EXPECT_EQ(now.readInterval, 0xFFFFFFFFu);
  EXPECT_EQ(now.readTotalConstant, 0u);
  EXPECT_EQ(now.writeTotalConstant, 300u);
  EXPECT_EQ(UnInitializePort(), 0);
}

// pInitializePort changes the default parity for the whole process, and that outlives the closing
// of the port. The second open names no parity and still gets odd; TearDown restores the default.
TEST_F(FlatApi, ParityFromPInitializePortStaysForLaterInitialisations) {
  ASSERT_EQ(pInitializePort(kCom, kBaud, 3, 3, 1), 0);
  EXPECT_EQ(DeviceSettings().parity, platform::kOddParity);
  ASSERT_EQ(UnInitializePort(), 0);
  ASSERT_EQ(InitializePort(kCom, kBaud, 3, 3), 0);
  EXPECT_EQ(DeviceSettings().parity, platform::kOddParity);
}

TEST_F(FlatApi, ParityAndSpeedChangesReachTheOpenDevice) {
  ASSERT_EQ(InitializePort(kCom, kBaud, 3, 3), 0);
  EXPECT_TRUE(ChangeParity(0));
  EXPECT_EQ(DeviceSettings().parity, platform::kNoParity);
  UstawCTS(0);  // takes effect with the next ApplySettings
  // A speed change writes the complete settings again, so the CTS choice made just before goes to
  // the device with it and the flag word becomes 0x4003.
  EXPECT_TRUE(ChangeSpeedWinseria(9600));
  EXPECT_EQ(DeviceSettings().baudRate, 9600u);
  EXPECT_EQ(DeviceSettings().flags, 0x4003u);
  EXPECT_EQ(GetSpeed(1), 9600);
}

// Returning true means here that the value was stored, not that a device received it.
// MsSetTimeouts cannot do the same: it first reads the values in force in order to save them,
// which needs an open handle.
TEST_F(FlatApi, OnAClosedPortParityAndSpeedAreStoredOnly) {
  ASSERT_EQ(InitializePort(kCom, kBaud, 3, 3), 0);
  ASSERT_EQ(UnInitializePort(), 0);
  EXPECT_TRUE(ChangeParity(1));
  EXPECT_TRUE(ChangeSpeedWinseria(1200));
  EXPECT_EQ(GetSpeed(1), 1200);
  EXPECT_EQ(winseria::PortInSlot(1)->Parity, 1u);
  EXPECT_FALSE(MsSetTimeouts(100, 100));  // the current time-outs cannot be read
}

// The answer means that the port can be opened now, so false stands for a missing port as well as
// for one in use, including use by this very process.
TEST_F(FlatApi, SerialPortPresentIsFalseForAPortThisProgramHolds) {
  EXPECT_TRUE(SerialPortPresent(kCom));
  EXPECT_FALSE(SerialPortPresent(kMissingCom));
  ASSERT_EQ(InitializePort(kCom, kBaud, 3, 3), 0);
  EXPECT_FALSE(SerialPortPresent(kCom));
  ASSERT_EQ(UnInitializePort(), 0);
  EXPECT_TRUE(SerialPortPresent(kCom));
}

// Slot 1 stays open during the loop, so a call that fell back to it would be noticed afterwards.
// UnInitializePort and ClearPort return 0 here just as they do on success, so their result does
// not tell a caller whether there was a port.
TEST_F(FlatApi, AnEmptySlotTouchesNoPort) {
  ASSERT_EQ(InitializePort(kCom, kBaud, 3, 3), 0);
  for (const std::uint8_t slot : {std::uint8_t{2}, std::uint8_t{0}}) {
    SetComSelector(slot);
    std::uint8_t selected = 99;
    GetComSelector(&selected);
    EXPECT_EQ(selected, slot);
    EXPECT_EQ(UnInitializePort(), 0);
    EXPECT_EQ(ClearPort(), 0);
    EXPECT_FALSE(ChangeParity(1));
    EXPECT_FALSE(ChangeSpeedWinseria(9600));
    EXPECT_FALSE(MsSetTimeouts(1, 1));
    EXPECT_FALSE(CharSent());
    EXPECT_EQ(ModemStatus(), 0);
    EXPECT_EQ(SetDTRLine(), 0);
    EXPECT_EQ(ClearDTRLine(), 0);
    EXPECT_EQ(SetRTSLine(), 0);
    EXPECT_EQ(ClearRTSLine(), 0);
    EXPECT_FALSE(UstawKanalWinseria(1));
    std::uint8_t number = 99;
    GetCOMNumber(slot, &number);
    EXPECT_EQ(number, 0);
    EXPECT_EQ(GetCOMHandle(slot), 0);
    EXPECT_EQ(GetSpeed(slot), 0);
  }
  SetComSelector(1);
  EXPECT_NE(GetCOMHandle(1), WINSERIA_INVALID_HANDLE);  // the open port was left alone
  EXPECT_EQ(GetSpeed(1), static_cast<std::int32_t>(kBaud));
}

// The selector accepts 0, yet no port can be placed in that slot. The last check shows that the
// device was not left open by the refused calls.
TEST_F(FlatApi, InitialisingSlotZeroOpensNothing) {
  SetComSelector(0);
  EXPECT_EQ(InitializePort(kCom, kBaud, 3, 3), -1);
  const auto reported = TakeReportedError();
  EXPECT_EQ(reported.code, -1);
  EXPECT_EQ(reported.text, Cp1250("Port nie jest otwarty, niemożliwa operacja."));
  EXPECT_EQ(pInitializePort(kCom, kBaud, 3, 3, 2), -1);
  EXPECT_TRUE(SerialPortPresent(kCom));
}

// The worker started for slot 1 is still running while the other slots are selected. Each transfer
// must come back with code -1, and the worker must remain usable once slot 1 is selected again.
TEST_F(FlatApi, TransfersOnAnEmptySlotFailWithoutBlocking) {
  ASSERT_EQ(InitializePort(kCom, kBaud, 3, 3), 0);
  for (const std::uint8_t slot : {std::uint8_t{2}, std::uint8_t{0}}) {
    SetComSelector(slot);
    const auto start = Clock::now();
    EXPECT_EQ(WriteByte(0x41), 0);
    EXPECT_TRUE(TimeOut());
    auto reported = TakeReportedError();
    EXPECT_EQ(reported.code, -1);
    EXPECT_EQ(reported.text, Cp1250("Port nie jest otwarty, niemożliwa operacja."));
    std::uint8_t value = 0x5A;
    EXPECT_EQ(ReadByte(&value), 0);
    EXPECT_EQ(value, 0x5A);
    reported = TakeReportedError();
    EXPECT_EQ(reported.code, -1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  }
  SetComSelector(1);
  EXPECT_EQ(WriteByte(0x41), 1);
  EXPECT_FALSE(TimeOut());
  char received = 0;
  EXPECT_EQ(pty_->Read(&received, 1, 3000), 1);
  EXPECT_EQ(received, 0x41);
}

// The port object is still in the slot after the close, so these transfers fail with the text of
// the wait, not with the text for an empty slot. Opening again makes both directions work without
// further steps.
TEST_F(FlatApi, AfterUnInitializeTransfersFailAtOnceUntilTheNextOpen) {
  ASSERT_EQ(InitializePort(kCom, kBaud, 3, 3), 0);
  ASSERT_EQ(UnInitializePort(), 0);
  const auto start = Clock::now();
  EXPECT_EQ(WriteByte(0x31), 0);
  EXPECT_TRUE(TimeOut());  // the closed port moved nothing
  // The literal is split after \xB9 because a hexadecimal escape takes in every hex digit that
  // follows, and the letter d is one.
  EXPECT_EQ(TakeReportedError().text,
            "B\xB3\xB9"
            "d funkcji WaitForMultipleObjects.");
  std::uint8_t value = 0x77;
  EXPECT_EQ(ReadByte(&value), 0);
  EXPECT_TRUE(TimeOut());
  EXPECT_EQ(value, 0x77);
  EXPECT_EQ(TakeReportedError().text, Cp1250("Błąd funkcji WaitForMultipleObjects."));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  ASSERT_EQ(InitializePort(kCom, kBaud, 3, 3), 0);
  EXPECT_EQ(WriteByte(0x31), 1);
  const char reply = 0x32;
  ASSERT_TRUE(pty_->Write(&reply, 1));
  EXPECT_EQ(ReadByte(&value), 1);
  EXPECT_EQ(value, 0x32);
}

TEST_F(FlatApi, APortRedirectedByARemoteDesktopClientOpensThroughTsclient) {
  constexpr std::uint8_t kRedirectedCom = 12;
  const std::filesystem::path dosDevices = Environment().DosDevices();
  std::filesystem::create_directories(dosDevices / "tsclient");
  auto redirected = platform::PseudoTerminal::Create();
  ASSERT_NE(redirected, nullptr);
  // Only the redirected name reaches the device: the local link's own target does not exist.
  std::filesystem::remove(dosDevices / "tsclient" / "com12");
  // The environment is shared, so both names are cleared before they are linked anew.
  std::filesystem::remove(dosDevices / "com12");
  std::filesystem::create_symlink(redirected->SubordinatePath(), dosDevices / "tsclient" / "com12");
  std::filesystem::create_symlink("/nonexistent/tsclient/com12", dosDevices / "com12");
  EXPECT_EQ(InitializePort(kRedirectedCom, kBaud, 3, 3), 0);
  EXPECT_EQ(WriteByte(0x61), 1);
  char received = 0;
  EXPECT_EQ(redirected->Read(&received, 1, 3000), 1);
  EXPECT_EQ(received, 0x61);
  // The port is closed here and not left to TearDown, because redirected is local and is destroyed
  // before TearDown runs.
  EXPECT_EQ(UnInitializePort(), 0);
}

// The priority class belongs to the process, so an open port affects the entire program until it
// is closed.
TEST_F(FlatApi, AnOpenPortRaisesThePriorityAndClosingPutsItBack) {
  const std::uint32_t before = platform::GetProcessPriorityClass();
  // If the process already ran at real-time priority, neither raising nor restoring it could be
  // observed.
  ASSERT_NE(before, platform::kRealtimePriorityClass);
  ASSERT_EQ(InitializePort(kCom, kBaud, 3, 3), 0);
  EXPECT_EQ(platform::GetProcessPriorityClass(), platform::kRealtimePriorityClass);
  EXPECT_EQ(winseria::Unit.SavedPriorityClass, before);
  const winseria::TComm& port = *winseria::PortInSlot(1);
  EXPECT_EQ(port.EventThread->Priority(), platform::kThreadPriorityTimeCritical);
  EXPECT_EQ(port.TransferThread->Priority(), platform::kThreadPriorityTimeCritical);
  ASSERT_EQ(UnInitializePort(), 0);
  EXPECT_EQ(platform::GetProcessPriorityClass(), before);
}

// Cleaning up after the failed open must not replace the first failure: both the return value and
// the record still say 87 after the close. The slot is left closed, so a later call with a valid
// speed succeeds.
TEST_F(FlatApi, AFailedOpenClosesThePortAgainAndKeepsItsFailure) {
  const int threads = SettledThreadCount();
  // Speed 0 is refused by the device after it has been opened and the threads started.
  EXPECT_EQ(InitializePort(kCom, 0, 3, 3), 87);
  const auto reported = TakeReportedError();
  EXPECT_EQ(reported.code, 87);
  EXPECT_EQ(reported.text, Cp1250("Błąd podczas aktualizacji bloku kontroli danych."));
  EXPECT_EQ(GetCOMHandle(1), WINSERIA_INVALID_HANDLE);
  EXPECT_EQ(serial_test::CountThreads(), threads);
  EXPECT_TRUE(SerialPortPresent(kCom));
  EXPECT_EQ(InitializePort(kCom, kBaud, 3, 3), 0);  // not "already initialised"
}

// The events are ready on return, so a transfer or a close may follow immediately without waiting
// for the worker to start up.
TEST_F(FlatApi, WhenInitializePortReturnsTheWorkersEventsExist) {
  ASSERT_EQ(InitializePort(kCom, kBaud, 3, 3), 0);
  // This copy is examined again after the port has been closed and reopened, so its events must
  // outlive the worker they belonged to.
  const winseria::TransferEvents first = winseria::CurrentTransferEvents();
  EXPECT_FALSE(first.transferDone.Empty());
  EXPECT_FALSE(first.writeRequest.Empty());
  EXPECT_FALSE(first.readRequest.Empty());
  EXPECT_TRUE(platform::IsEventSignalled(first.transferDone));  // the worker is idle
  ASSERT_EQ(UnInitializePort(), 0);  // a Shutdown right after the start finds its event
  ASSERT_EQ(InitializePort(kCom, kBaud, 3, 3), 0);
  const winseria::TransferEvents second = winseria::CurrentTransferEvents();
  EXPECT_FALSE(second.transferDone == first.transferDone);  // the new worker's own set
  EXPECT_FALSE(second.readRequest.Empty());
  EXPECT_TRUE(platform::IsEventSignalled(first.workerEnded));
  EXPECT_FALSE(platform::IsEventSignalled(second.workerEnded));
}

// The worker is stopped behind the port's back while the device stays open. The caller therefore
// has to watch for the end of the worker too; waiting for the done event alone would never finish.
// The close afterwards has to cope with a worker that has already ended.
TEST_F(FlatApi, TransfersDoNotWaitForAWorkerThatHasEnded) {
  ASSERT_EQ(InitializePort(kCom, kBaud, 3, 3), 0);
  winseria::TComm& port = *winseria::PortInSlot(1);
  port.TransferThread->Shutdown();
  port.TransferThread->WaitFor();
  const auto start = Clock::now();
  EXPECT_EQ(WriteByte(0x20), 0);
  EXPECT_EQ(TakeReportedError().text, Cp1250("Błąd funkcji WaitForMultipleObjects."));
  std::uint8_t value = 0;
  EXPECT_EQ(ReadByte(&value), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(UnInitializePort(), 0);
}

// A close from another thread than the one reading ends the read at once instead of after the
// read time-out: the worker's stop event ends the pending read, which is aborted and collected
// before its event is closed.
TEST_F(FlatApi, ClosingEndsAReadThatWaitsOnASilentLine) {
  // The elapsed time is compared with a quarter of this, 5 s, so a read that merely ran into its
  // time-out cannot pass.
  constexpr std::uint16_t kLongReadTimeoutSeconds = 20;
  ASSERT_EQ(InitializePort(kCom, kBaud, 3, kLongReadTimeoutSeconds), 0);
  const winseria::TransferEvents events = winseria::CurrentTransferEvents();
  std::uint8_t value = 0x12;
  // ReadByte returns 0 or 1, so 0xFF would show that no result was stored.
  std::uint8_t result = 0xFF;
  std::thread reader([&] { result = ReadByte(&value); });
  // The worker has taken the read once the done event is reset.
  testsupport::WaitUntil([&] { return !platform::IsEventSignalled(events.transferDone); },
                         std::chrono::seconds(5));
  ASSERT_FALSE(platform::IsEventSignalled(events.transferDone));
  const auto start = Clock::now();
  EXPECT_EQ(UnInitializePort(), 0);
  reader.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(kLongReadTimeoutSeconds / 4));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(value, 0x12);
  EXPECT_TRUE(TimeOut());
  // Which text is left depends on a race: either the worker reports the stopped read, or the
  // waiting caller finds the worker gone. Both are correct.
  const std::string text = TakeReportedError().text;
  EXPECT_TRUE(text == Cp1250("Odczyt przerwany.") ||
              text == Cp1250("Błąd funkcji WaitForMultipleObjects."))
      << text;
  // The completion event must be released by the close, after the pending read has been collected;
  // releasing it earlier would leave the read with an event that no longer exists.
  EXPECT_TRUE(winseria::PortInSlot(1)->ReadOverlapped.completion.Empty());
  // A closed port keeps its texts.
  EXPECT_EQ(ReadByte(&value), 0);
  EXPECT_EQ(TakeReportedError().text, Cp1250("Błąd funkcji WaitForMultipleObjects."));
}

// After the far end hangs up, a write without time-out and a read with a long one fail at once
// instead of waiting on the gone line, and the port closes at once.
TEST_F(FlatApi, TransfersOnAHungUpLineFailAtOnce) {
  // The write time is 0, meaning no time-out, so a write that waited on the dead line would never
  // return.
  constexpr std::uint16_t kLongReadTimeoutSeconds = 20;
  ASSERT_EQ(InitializePort(kCom, kBaud, 0, kLongReadTimeoutSeconds), 0);
  // One successful write first shows that the failures below come from the hang-up.
  ASSERT_EQ(WriteByte(0x1B), 1);
  pty_->Hangup();
  const auto start = Clock::now();
  EXPECT_EQ(WriteByte(0x1B), 0);
  std::uint8_t value = 0x34;
  EXPECT_EQ(ReadByte(&value), 0);
  EXPECT_EQ(value, 0x34);
  EXPECT_TRUE(TimeOut());
  EXPECT_EQ(UnInitializePort(), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(kLongReadTimeoutSeconds / 4));
}

// A port opened and written on a thread that has ended since is read and closed on another:
// the watcher's hand-offs are carried out by the thread waiting in ReadByte and in the close.
// Run in a child process of its own, with a time limit, so that a hang fails the test.
TEST_F(FlatApi, APortOpenedOnAThreadThatEndedIsUsedAndClosedOnAnother) {
  // SIGALRM keeps its default action, which ends the child; the parent then sees a signal where it
  // expects an exit status.
  constexpr unsigned kChildAlarmSeconds = 20;
  constexpr int kOpenFailed = 3;
  constexpr int kReadFailed = 4;
  constexpr int kCloseFailed = 5;
  // The fork comes before the port is opened because only the calling thread exists in the child;
  // port threads started earlier would be missing there.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(kChildAlarmSeconds);
    bool opened = false;
    std::thread opener(
        [&opened] { opened = InitializePort(kCom, kBaud, 3, 3) == 0 && WriteByte(0x55) == 1; });
    opener.join();
    if (!opened) _exit(kOpenFailed);
    std::uint8_t value = 0;
    // Each step has its own exit status, so the number seen by the parent names the step that
    // failed.
    if (!pty_->Write("x", 1) || ReadByte(&value) != 1 || value != 'x') _exit(kReadFailed);
    _exit(UnInitializePort() == 0 ? 0 : kCloseFailed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status)
                                 << (WTERMSIG(status) == SIGALRM ? " (it hung)" : "");
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Returning at once still counts as a time-out for TimeOut, and the caller's variable keeps its
// value.
TEST_F(FlatApi, AReadWithoutTimeoutReturnsAtOnceWhenNothingCame) {
  ASSERT_EQ(InitializePort(kCom, kBaud, 3, 0), 0);
  const auto start = Clock::now();
  std::uint8_t value = 0x11;
  EXPECT_EQ(ReadByte(&value), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_TRUE(TimeOut());
  EXPECT_EQ(value, 0x11);
}

// The null pointer has to be refused before the device is read. Otherwise the byte would be taken
// from the input queue and lost, and the second read would find nothing.
TEST_F(FlatApi, ReadByteWithoutADestinationReadsNothing) {
  ASSERT_EQ(InitializePort(kCom, kBaud, 3, 3), 0);
  const char byte = 0x44;
  ASSERT_TRUE(pty_->Write(&byte, 1));
  EXPECT_EQ(ReadByte(nullptr), 0);
  EXPECT_TRUE(TimeOut());
  EXPECT_EQ(TakeReportedError().code, 87);
  std::uint8_t value = 0;
  EXPECT_EQ(ReadByte(&value), 1);  // the byte is still there
  EXPECT_EQ(value, 0x44);
}

TEST_F(FlatApi, ClearPortDiscardsWhatWasReceived) {
  // With a read time of 0 s each attempt returns at once, so the polling below can try again until
  // the bytes arrive.
  ASSERT_EQ(InitializePort(kCom, kBaud, 3, 0), 0);
  const char bytes[] = {1, 2, 3};
  ASSERT_TRUE(pty_->Write(bytes, sizeof bytes));
  std::uint8_t first = 0;
  // Wait until the bytes are in the input queue: the first one is read.
  testsupport::WaitUntil([&] { return ReadByte(&first) != 0; }, std::chrono::seconds(1));
  ASSERT_EQ(first, 1);
  // The first byte has been read, so 2 and 3 are what ClearPort has to throw away; the read after
  // it would return 2 otherwise.
  EXPECT_EQ(ClearPort(), 0);
  std::uint8_t value = 0;
  EXPECT_EQ(ReadByte(&value), 0);
}

struct PauseCase {
  std::int32_t baudRate;
  std::uint32_t pauseMs;
};
void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.baudRate << " baud"; }

class CharSentPause : public testing::TestWithParam<PauseCase> {};

// The pause is calculated by a plain function, so it can be checked for exact values without a
// port or a clock.
TEST_P(CharSentPause, FollowsTheSpeed) {
  EXPECT_EQ(winseria::CharSentPauseMs(GetParam().baudRate), GetParam().pauseMs);
}

// The pause is inversely proportional to the speed: 19200 / 300 gives 64 ms and 19200 / 9600 gives
// 2 ms. Uneven results go up, so 14400 gives 2 and 38400 still gives 1. Speed 0 also gives 1,
// without a division by zero.
INSTANTIATE_TEST_SUITE_P(Speeds, CharSentPause,
                         testing::Values(PauseCase{300, 64}, PauseCase{600, 32},
                                         PauseCase{1200, 16}, PauseCase{2400, 8},
                                         PauseCase{4800, 4}, PauseCase{9600, 2},
                                         PauseCase{14400, 2}, PauseCase{19200, 1},
                                         PauseCase{38400, 1}, PauseCase{0, 1}),
                         [](const testing::TestParamInfo<PauseCase>& info) {
                           return "Baud" + std::to_string(info.param.baudRate);
                         });

// Only a lower limit is checked, since the system may wake a sleeping thread late. The second half
// shows that a speed change applies to the next call without reopening the port: 64 ms at 300 baud
// becomes 16 ms at 1200.
TEST_F(FlatApi, CharSentWaitsAtLeastThePauseOfTheSpeed) {
  ASSERT_EQ(InitializePort(kCom, 300, 3, 3), 0);
  auto start = Clock::now();
  EXPECT_TRUE(CharSent());
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(64));
  ASSERT_TRUE(ChangeSpeedWinseria(1200));
  start = Clock::now();
  EXPECT_TRUE(CharSent());
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(16));
}

// The three bits add up to 0xB0; 0x40 is expected to be off. The line functions return non-zero on
// success, while 0 is what they give for an empty slot.
TEST_F(FlatApi, ModemStatusOfAPseudoTerminalShowsItsLinesOn) {
  ASSERT_EQ(InitializePort(kCom, kBaud, 3, 3), 0);
  EXPECT_EQ(ModemStatus(), 0x10 | 0x20 | 0x80);
  EXPECT_NE(SetRTSLine(), 0);
  EXPECT_NE(ClearDTRLine(), 0);
}

}  // namespace
