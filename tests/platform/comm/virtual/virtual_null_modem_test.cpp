// The in-process virtual null-modem pair: modem lines crossing the cable and their events, CTS
// flow control holding writes, injected line errors and breaks with abort on error, pacing,
// COM numbers bound to an end, and exclusive opening.
#include "platform/comm/virtual/virtual_null_modem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>

#include "comm_fixture.h"
#include "platform/comm/comm_device.h"
#include "platform/event.h"
#include "platform/last_error.h"

namespace {

using namespace platform;
using comm_test::Completed;
using comm_test::DosDevicesDir;
using comm_test::NewTransfer;
using comm_test::OpenPort;
using comm_test::UnitSettings;
using comm_test::UnitTimeouts;
using platform::virtual_pair::VirtualNullModem;
using End = VirtualNullModem::End;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The unit's settings with DTR and RTS control enabled, so that both lines stay raised.
LineSettings LinesKeptRaised(LineSettings settings) {
  // Works on its own copy of the settings. Without these two flags, applying settings to an end
  // lowers its DTR and RTS, and the other end loses CTS, DSR and DCD.
  settings.flags |= kDtrControlEnable | kRtsControlEnable;
  return settings;
}

class VirtualNullModemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_.Reset(OpenCommDevice(cable_.DevicePath(End::A), true));
    b_.Reset(OpenCommDevice(cable_.DevicePath(End::B), true));
    ASSERT_NE(a_.Get(), kInvalidDevice) << LastError();
    ASSERT_NE(b_.Get(), kInvalidDevice) << LastError();
    // Each end raises its lines here, so tests begin with CTS, DSR and DCD on at both sides. The
    // 300 ms time-outs let a read on an empty queue come back empty instead of waiting for ever.
    for (DeviceHandle port : {a_.Get(), b_.Get()}) {
      ASSERT_TRUE(SetLineSettings(port, LinesKeptRaised(UnitSettings(38400, false))));
      ASSERT_TRUE(SetTimeouts(port, UnitTimeouts(300, 300)));
    }
  }

  // Writes on `from` and waits for the transfer; the count written.
  std::uint32_t Write(DeviceHandle from, const std::string& bytes) {
    AsyncTransfer write = NewTransfer();
    std::uint32_t written = 0;
    if (StartWrite(from, bytes.data(), static_cast<std::uint32_t>(bytes.size()), written, write))
      return written;
    EXPECT_EQ(LastError(), kErrorIoPending);
    EXPECT_TRUE(GetTransferResult(from, write, written, true));
    // A write that timed out ends up here too, as a success with a short count, so callers have to
    // check the number.
    return written;
  }

  // Reads up to `count` bytes on `to` within the port's time-outs.
  std::string Read(DeviceHandle to, std::uint32_t count) {
    std::string buffer(count, '\0');
    AsyncTransfer read = NewTransfer();
    std::uint32_t got = 0;
    if (!StartRead(to, buffer.data(), count, got, read)) {
      EXPECT_EQ(LastError(), kErrorIoPending);
      // No test sends this text, so a read that failed or was aborted cannot be mistaken for one
      // that timed out and returns an empty string.
      if (!GetTransferResult(to, read, got, true)) return "<failed>";
    }
    buffer.resize(got);
    return buffer;
  }

  std::uint32_t Modem(DeviceHandle port) {
    std::uint32_t status = 0;
    EXPECT_TRUE(GetModemStatus(port, status));
    return status;
  }

  // Declared ahead of the ports: members are destroyed in reverse order, so both handles are
  // closed while the pair still exists.
  VirtualNullModem cable_;
  OpenPort a_;
  OpenPort b_;
};

TEST_F(VirtualNullModemTest, BytesCrossBothWays) {
  EXPECT_EQ(Write(a_.Get(), "ping"), 4u);
  EXPECT_EQ(Read(b_.Get(), 4), "ping");
  // The length is given because the text begins with a zero byte. 0x11 and 0x13 are XON and XOFF
  // and have to cross as plain data.
  EXPECT_EQ(Write(b_.Get(), std::string("\x00\xFF\x11\x13\r", 5)), 5u);
  EXPECT_EQ(Read(a_.Get(), 5), std::string("\x00\xFF\x11\x13\r", 5));
}

TEST_F(VirtualNullModemTest, EachSidesRtsAndDtrAreTheOthersCtsDsrAndDcd) {
  EXPECT_EQ(Modem(a_.Get()), MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON);
  // B's RTS feeds only A's CTS, while B's DTR feeds both DSR and DCD. Clearing RTS therefore takes
  // one bit from A's status, and clearing DTR takes the other two.
  ASSERT_TRUE(LineFunction(b_.Get(), kClearRts));
  EXPECT_EQ(Modem(a_.Get()), MS_DSR_ON | MS_RLSD_ON);
  EXPECT_FALSE(cable_.RtsOf(End::B));
  ASSERT_TRUE(LineFunction(b_.Get(), kClearDtr));
  EXPECT_EQ(Modem(a_.Get()), 0u);
  EXPECT_FALSE(cable_.DtrOf(End::B));
  ASSERT_TRUE(LineFunction(b_.Get(), kSetRts));
  EXPECT_EQ(Modem(a_.Get()), MS_CTS_ON);
  cable_.OverrideLine(End::A, MS_RING_ON, true);
  cable_.OverrideLine(End::A, MS_CTS_ON, false);
  EXPECT_EQ(Modem(a_.Get()), MS_RING_ON);
  // An empty override hands the line back to the cable. CTS comes on again because B's RTS was
  // raised above, while the ring line stays forced on.
  cable_.OverrideLine(End::A, MS_CTS_ON, std::nullopt);
  EXPECT_EQ(Modem(a_.Get()), MS_RING_ON | MS_CTS_ON);
}

TEST_F(VirtualNullModemTest, DisabledLineControlDropsTheLinesOnceAndThenLeavesThem) {
  ASSERT_TRUE(SetLineSettings(b_.Get(), UnitSettings(38400, false)));
  EXPECT_EQ(Modem(a_.Get()), 0u);
  ASSERT_TRUE(LineFunction(b_.Get(), kSetRts));
  // Only the baud rate differs from the settings applied before. The RTS raised by hand in between
  // must survive; lowering the lines each time settings are applied would clear A's CTS again.
  ASSERT_TRUE(SetLineSettings(b_.Get(), UnitSettings(9600, false)));
  EXPECT_EQ(Modem(a_.Get()), MS_CTS_ON);
  ASSERT_TRUE(SetLineSettings(b_.Get(), LinesKeptRaised(UnitSettings(9600, false))));
  EXPECT_EQ(Modem(a_.Get()), MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON);
}

struct LineCase {
  const char* name;
  std::uint32_t function;  // on end B
  std::uint32_t event;     // raised on end A
};

// The row's name in the test log, rather than its bytes.
void PrintTo(const LineCase& row, std::ostream* out) { *out << row.name; }

class LineEventTest : public VirtualNullModemTest,
                      public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineEventTest, ALineChangeRaisesItsEvent) {
  // The mask covers all three lines, so the exact comparison below also shows that no other line
  // moved. In the Dtr row one change raises two events, and a single wait has to deliver both.
  ASSERT_TRUE(SetEventMask(a_.Get(), EV_CTS | EV_DSR | EV_RLSD));
  AsyncTransfer wait = NewTransfer();
  std::uint32_t events = 0;
  ASSERT_FALSE(StartEventWait(a_.Get(), events, wait));
  ASSERT_TRUE(LineFunction(b_.Get(), GetParam().function));
  ASSERT_TRUE(Completed(wait));
  EXPECT_EQ(events, GetParam().event);
}

INSTANTIATE_TEST_SUITE_P(Lines, LineEventTest,
                         ::testing::Values(LineCase{"Rts", kClearRts, EV_CTS},
                                           LineCase{"Dtr", kClearDtr, EV_DSR | EV_RLSD}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VirtualNullModemTest, AnOverriddenDcdRaisesItsEvent) {
  ASSERT_TRUE(SetEventMask(a_.Get(), EV_RLSD));
  AsyncTransfer wait = NewTransfer();
  std::uint32_t events = 0;
  ASSERT_FALSE(StartEventWait(a_.Get(), events, wait));
  // B's DTR stays up, so the event comes from the forced level alone: an override counts as a line
  // change like any other.
  cable_.OverrideLine(End::A, MS_RLSD_ON, false);
  ASSERT_TRUE(Completed(wait));
  EXPECT_EQ(events, EV_RLSD);
}

TEST_F(VirtualNullModemTest, AWriteHeldByCtsTimesOutEmptyAndGoesOnOnceCtsRises) {
  ASSERT_TRUE(SetLineSettings(a_.Get(), UnitSettings(38400, true)));
  ASSERT_TRUE(SetTimeouts(a_.Get(), UnitTimeouts(500, 500)));
  ASSERT_TRUE(LineFunction(b_.Get(), kClearRts));  // A's CTS drops
  AsyncTransfer write = NewTransfer();
  std::uint32_t written = 99;
  const auto start = Clock::now();
  ASSERT_FALSE(StartWrite(a_.Get(), "z", 1, written, write));
  ASSERT_EQ(LastError(), kErrorIoPending);
  std::uint32_t errors = 0;
  QueueStatus queue;
  // The hold has to be read while the write is pending, before the result call below waits for the
  // write to end.
  ASSERT_TRUE(ClearLineErrors(a_.Get(), errors, queue));
  EXPECT_TRUE(queue.ctsHold);
  ASSERT_TRUE(GetTransferResult(a_.Get(), write, written, true));
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(written, 0u);
  // The bounds surround the 500 ms write time-out: the write must really wait for CTS, and it must
  // give up in time.
  EXPECT_GE(elapsed, 400ms);
  EXPECT_LE(elapsed, 3s);
  // The timed-out byte must not be left behind in the port to go out later. This read waits out
  // B's 300 ms and finds nothing.
  EXPECT_EQ(Read(b_.Get(), 1), "");

  ASSERT_TRUE(LineFunction(b_.Get(), kSetRts));
  EXPECT_EQ(Write(a_.Get(), "z"), 1u);
  EXPECT_EQ(Read(b_.Get(), 1), "z");
}

TEST_F(VirtualNullModemTest, RaisingCtsReleasesAHeldWrite) {
  ASSERT_TRUE(SetLineSettings(a_.Get(), UnitSettings(38400, true)));
  // The 5000 ms write time-out is longer than the 100 ms and 2 s waits below together, so a
  // completion within them can come only from CTS rising.
  ASSERT_TRUE(SetTimeouts(a_.Get(), UnitTimeouts(5000, 500)));
  cable_.OverrideLine(End::A, MS_CTS_ON, false);
  AsyncTransfer write = NewTransfer();
  std::uint32_t written = 0;
  ASSERT_FALSE(StartWrite(a_.Get(), "q", 1, written, write));
  EXPECT_FALSE(Completed(write, 100ms));
  cable_.OverrideLine(End::A, MS_CTS_ON, true);
  ASSERT_TRUE(Completed(write, 2s));
  ASSERT_TRUE(GetTransferResult(a_.Get(), write, written, false));
  EXPECT_EQ(written, 1u);
  EXPECT_EQ(Read(b_.Get(), 1), "q");
}

// The port goes by the lines a reporting device last told it; one that cannot report changes
// is read before each write, so CTS flow control still holds the byte.
TEST_F(VirtualNullModemTest, ADeviceThatCannotReportLineChangesHasCtsReadBeforeAWrite) {
  ASSERT_TRUE(SetLineSettings(a_.Get(), UnitSettings(38400, true)));
  ASSERT_TRUE(SetTimeouts(a_.Get(), UnitTimeouts(5000, 500)));
  // Switched off before CTS drops, since otherwise the port would be told of the change and the
  // read before the write would go untested.
  cable_.ReportLineChanges(End::A, false);
  cable_.OverrideLine(End::A, MS_CTS_ON, false);  // unseen by the port until it asks
  std::uint32_t status = 0;
  ASSERT_TRUE(GetModemStatus(a_.Get(), status));
  EXPECT_EQ(status & MS_CTS_ON, 0u);
  AsyncTransfer write = NewTransfer();
  std::uint32_t written = 0;
  ASSERT_FALSE(StartWrite(a_.Get(), "h", 1, written, write));
  ASSERT_EQ(LastError(), kErrorIoPending);
  std::uint32_t errors = 0;
  QueueStatus queue;
  ASSERT_TRUE(ClearLineErrors(a_.Get(), errors, queue));
  EXPECT_TRUE(queue.ctsHold);
  // The pair hands bytes over in the sender's call: a byte that went would be queued at B.
  ASSERT_TRUE(ClearLineErrors(b_.Get(), errors, queue));
  EXPECT_EQ(queue.inQueue, 0u);
  // Ends the held write now rather than after its 5000 ms, and while its record and count are
  // still in scope.
  ASSERT_TRUE(CancelTransfers(a_.Get()));
  ASSERT_TRUE(Completed(write));
}

TEST_F(VirtualNullModemTest, AParityErrorRaisesEvErrAndAbortsTransfersUntilCleared) {
  // Set before the error happens, so that EV_ERR is kept for the wait that starts only later and
  // that wait completes at once.
  ASSERT_TRUE(SetEventMask(b_.Get(), EV_ERR | EV_RXCHAR));
  AsyncTransfer pendingRead = NewTransfer();
  std::uint8_t in = 0;
  std::uint32_t got = 0;
  ASSERT_TRUE(SetTimeouts(b_.Get(), UnitTimeouts(3000, 3000)));
  ASSERT_FALSE(StartRead(b_.Get(), &in, 1, got, pendingRead));
  // Injected ahead of the write, so that the "e" arrives together with the error. A's own write
  // still counts 1: the abort hits the end that received the error, not the sender.
  cable_.InjectLineError(End::B, CE_RXPARITY);
  ASSERT_EQ(Write(a_.Get(), "e"), 1u);

  // The pending read ends aborted, the error shows as EV_ERR.
  EXPECT_FALSE(GetTransferResult(b_.Get(), pendingRead, got, true));
  EXPECT_EQ(LastError(), kErrorOperationAborted);
  AsyncTransfer wait = NewTransfer();
  std::uint32_t events = 0;
  ASSERT_TRUE(StartEventWait(b_.Get(), events, wait));
  // The other bits are masked out because EV_RXCHAR is in the mask too and may be reported along
  // with the error.
  EXPECT_EQ(events & EV_ERR, EV_ERR);

  // New transfers fail until the errors are cleared.
  AsyncTransfer refused = NewTransfer();
  EXPECT_FALSE(StartRead(b_.Get(), &in, 1, got, refused));
  EXPECT_EQ(LastError(), kErrorOperationAborted);
  EXPECT_FALSE(StartWrite(b_.Get(), "r", 1, got, refused));
  EXPECT_EQ(LastError(), kErrorOperationAborted);

  std::uint32_t errors = 0;
  QueueStatus queue;
  ASSERT_TRUE(ClearLineErrors(b_.Get(), errors, queue));
  EXPECT_EQ(errors, CE_RXPARITY);
  EXPECT_EQ(queue.inQueue, 1u);  // the byte received with the error waits to be read
  EXPECT_EQ(Read(b_.Get(), 1), "e");
  // Asking a second time shows that the first call not only reported the errors but also cleared
  // them, which is what let the read above go through.
  ASSERT_TRUE(ClearLineErrors(b_.Get(), errors, queue));
  EXPECT_EQ(errors, 0u);
}

TEST_F(VirtualNullModemTest, ABreakRaisesEvBreakAndShowsCeBreak) {
  ASSERT_TRUE(SetEventMask(b_.Get(), EV_BREAK));
  AsyncTransfer wait = NewTransfer();
  std::uint32_t events = 0;
  ASSERT_FALSE(StartEventWait(b_.Get(), events, wait));
  cable_.InjectBreak(End::B);
  ASSERT_TRUE(Completed(wait));
  EXPECT_EQ(events, EV_BREAK);
  std::uint32_t errors = 0;
  QueueStatus queue;
  ASSERT_TRUE(ClearLineErrors(b_.Get(), errors, queue));
  EXPECT_EQ(errors, CE_BREAK);

  ASSERT_TRUE(SetEventMask(b_.Get(), EV_BREAK));
  // The record of the first wait is used again, and its manual-reset event is still signalled. The
  // start has to reset it, or the Completed check below would pass without a second break.
  ASSERT_FALSE(StartEventWait(b_.Get(), events, wait));
  // The first half injected the break at B directly. Here A's line functions make it, and B must
  // see the same event.
  ASSERT_TRUE(LineFunction(a_.Get(), kSetBreak));
  ASSERT_TRUE(LineFunction(a_.Get(), kClearBreak));
  ASSERT_TRUE(Completed(wait));
  EXPECT_EQ(events, EV_BREAK);
}

TEST_F(VirtualNullModemTest, WithoutAbortOnErrorTransfersGoOn) {
  LineSettings settings = UnitSettings(38400, false);
  settings.flags &= ~kFlagAbortOnError;
  // These settings lack the line control flags, so B's RTS and DTR drop. A's write still goes
  // through, because the fixture left A without CTS flow control.
  ASSERT_TRUE(SetLineSettings(b_.Get(), settings));
  cable_.InjectLineError(End::B, CE_FRAME);
  ASSERT_EQ(Write(a_.Get(), "f"), 1u);
  EXPECT_EQ(Read(b_.Get(), 1), "f");
  std::uint32_t errors = 0;
  QueueStatus queue;
  ASSERT_TRUE(ClearLineErrors(b_.Get(), errors, queue));
  // The error is still recorded for the caller; without the abort flag it merely no longer stops
  // the transfers.
  EXPECT_EQ(errors, CE_FRAME);
}

TEST_F(VirtualNullModemTest, PacingTakesAFrameTimePerByte) {
  cable_.SetPacing(1200, 10);  // 8.3 ms per byte
  ASSERT_TRUE(SetTimeouts(b_.Get(), UnitTimeouts(3000, 3000)));
  const auto start = Clock::now();
  ASSERT_EQ(Write(a_.Get(), "0123456789"), 10u);
  std::string got;
  while (got.size() < 10) {
    const std::string part = Read(b_.Get(), static_cast<std::uint32_t>(10 - got.size()));
    ASSERT_FALSE(part.empty());
    got += part;
  }
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(got, "0123456789");
  // Ten bytes of 10 bits at 1200 baud take about 83 ms. The bound of 70 ms leaves some slack but
  // still fails if the bytes cross without pacing.
  EXPECT_GE(elapsed, 70ms);
  EXPECT_LE(elapsed, 2s);
}

TEST_F(VirtualNullModemTest, TxEmptyComesWhenPacedOutputHasGoneOut) {
  cable_.SetPacing(9600, 10);
  ASSERT_TRUE(SetEventMask(a_.Get(), EV_TXEMPTY));
  AsyncTransfer wait = NewTransfer();
  std::uint32_t events = 0;
  // The wait starts before the write, so the end of the output cannot pass unnoticed. At 9600 baud
  // and 10 bits a byte takes about 1 ms, so the eight bytes are on the line for roughly 8 ms.
  ASSERT_FALSE(StartEventWait(a_.Get(), events, wait));
  ASSERT_EQ(Write(a_.Get(), "abcdefgh"), 8u);
  ASSERT_TRUE(FlushOutput(a_.Get()));
  ASSERT_TRUE(Completed(wait, 1s));
  EXPECT_EQ(events, EV_TXEMPTY);
  std::uint32_t errors = 0;
  QueueStatus queue;
  ASSERT_TRUE(ClearLineErrors(b_.Get(), errors, queue));
  EXPECT_EQ(queue.inQueue, 8u);
}

TEST_F(VirtualNullModemTest, PurgeClearsTheInputAndAbortsPendingTransfers) {
  ASSERT_EQ(Write(a_.Get(), "junk"), 4u);
  ASSERT_TRUE(Purge(b_.Get(), PurgeFlags::RxClear));
  std::uint32_t errors = 0;
  QueueStatus queue;
  ASSERT_TRUE(ClearLineErrors(b_.Get(), errors, queue));
  EXPECT_EQ(queue.inQueue, 0u);

  CommTimeouts none;
  // With no time-outs on B, only the purge below can end the pending read.
  ASSERT_TRUE(SetTimeouts(b_.Get(), none));
  AsyncTransfer read = NewTransfer();
  std::uint8_t in = 0;
  std::uint32_t got = 0;
  ASSERT_FALSE(StartRead(b_.Get(), &in, 1, got, read));
  ASSERT_TRUE(Purge(b_.Get(), kPurgeAll));
  EXPECT_FALSE(GetTransferResult(b_.Get(), read, got, true));
  EXPECT_EQ(LastError(), kErrorOperationAborted);
}

TEST_F(VirtualNullModemTest, AFullInputQueueHoldsTheSenderBackWithoutLoss) {
  // Both queues are far smaller than the 64 bytes sent. B fills up with 16 and the write stays
  // pending; each read of up to 8 bytes then makes room for more, so at least eight reads are
  // needed before the write can finish.
  ASSERT_TRUE(SetQueueSizes(b_.Get(), 16, 16));
  ASSERT_TRUE(SetQueueSizes(a_.Get(), 16, 16));
  CommTimeouts none;
  // The sender must not time out while the test drains B, or the final count would fall short of
  // 64.
  ASSERT_TRUE(SetTimeouts(a_.Get(), none));
  std::string sent;
  // The letters repeat only after 26 bytes, which matches neither the queue size of 16 nor the
  // read size of 8, so a lost or swapped piece shows in the comparison.
  for (int i = 0; i < 64; ++i) sent += static_cast<char>('A' + i % 26);
  AsyncTransfer write = NewTransfer();
  std::uint32_t written = 0;
  ASSERT_FALSE(StartWrite(a_.Get(), sent.data(), 64, written, write));
  ASSERT_EQ(LastError(), kErrorIoPending);
  std::uint32_t errors = 0;
  QueueStatus queue;
  ASSERT_TRUE(ClearLineErrors(b_.Get(), errors, queue));
  EXPECT_EQ(queue.inQueue, 16u);
  std::string received;
  while (received.size() < sent.size()) {
    const std::string part = Read(b_.Get(), 8);
    ASSERT_FALSE(part.empty());
    received += part;
  }
  EXPECT_EQ(received, sent);
  ASSERT_TRUE(GetTransferResult(a_.Get(), write, written, true));
  EXPECT_EQ(written, 64u);
}

TEST_F(VirtualNullModemTest, TheEventCharacterRaisesEvRxFlag) {
  LineSettings settings = UnitSettings(38400, false);
  settings.eventChar = '\r';
  ASSERT_TRUE(SetLineSettings(b_.Get(), settings));
  // EV_RXCHAR is left out of the mask, so the ordinary bytes "abc" cannot end the wait.
  ASSERT_TRUE(SetEventMask(b_.Get(), EV_RXFLAG));
  AsyncTransfer wait = NewTransfer();
  std::uint32_t events = 0;
  ASSERT_FALSE(StartEventWait(b_.Get(), events, wait));
  ASSERT_EQ(Write(a_.Get(), "abc"), 3u);
  // Checked without a delay: the pair hands bytes over within the sender's call, so an event
  // raised by "abc" would already show here.
  EXPECT_FALSE(IsEventSignalled(wait.completion));
  ASSERT_EQ(Write(a_.Get(), "\r"), 1u);
  ASSERT_TRUE(Completed(wait));
  EXPECT_EQ(events, EV_RXFLAG);
}

TEST_F(VirtualNullModemTest, TheIntervalTimeOutEndsAReadFedFromTheOtherEnd) {
  CommTimeouts timeouts;
  timeouts.readInterval = 100;  // no total: only the gap after the bytes ends the read
  ASSERT_TRUE(SetTimeouts(b_.Get(), timeouts));
  AsyncTransfer read = NewTransfer();
  char in[8] = {};
  std::uint32_t got = 0;
  ASSERT_FALSE(StartRead(b_.Get(), in, sizeof in, got, read));
  ASSERT_EQ(Write(a_.Get(), "abc"), 3u);
  ASSERT_TRUE(Completed(read, 3s));
  ASSERT_TRUE(GetTransferResult(b_.Get(), read, got, false));
  EXPECT_EQ(std::string(in, got), "abc");
}

TEST_F(VirtualNullModemTest, AnOpenEndIsExclusive) {
  EXPECT_EQ(OpenCommDevice(cable_.DevicePath(End::A), true), kInvalidDevice);
  EXPECT_EQ(LastError(), kErrorAccessDenied);
  // Gives the end free again. The port object then holds kInvalidDevice, so its destructor closes
  // nothing a second time.
  a_.Close();
  OpenPort again(OpenCommDevice(cable_.DevicePath(End::A), true));
  EXPECT_NE(again.Get(), kInvalidDevice);
}

TEST_F(VirtualNullModemTest, ClosingAnEndDropsItsLinesOnTheOtherSide) {
  ASSERT_TRUE(SetEventMask(b_.Get(), EV_CTS | EV_DSR | EV_RLSD));
  AsyncTransfer wait = NewTransfer();
  std::uint32_t events = 0;
  ASSERT_FALSE(StartEventWait(b_.Get(), events, wait));
  // Closing lowers RTS and DTR together, and the single wait has to collect the events of all
  // three lines that they feed at B.
  a_.Close();
  ASSERT_TRUE(Completed(wait));
  EXPECT_EQ(events, EV_CTS | EV_DSR | EV_RLSD);
  EXPECT_EQ(Modem(b_.Get()), 0u);
}

TEST(VirtualNullModemBinding, ABoundComNumberOpensTheEndInThisProcess) {
  DosDevicesDir dir;  // no links: only the binding makes COM12 exist
  constexpr int kCom = 12;
  // Shows first that the name does not exist without a binding, so the open that succeeds later is
  // due to BindCom alone.
  EXPECT_EQ(OpenCommDevice("\\\\.\\COM12", true), kInvalidDevice);
  EXPECT_EQ(LastError(), kErrorFileNotFound);
  {
    VirtualNullModem cable;
    cable.BindCom(kCom, End::A);
    // The presence probe: a plain open and close.
    const DeviceHandle probe = OpenCommDevice("\\\\.\\Com12", false);
    ASSERT_NE(probe, kInvalidDevice);
    // An open end is exclusive, so the probe has to be closed before the program can open the same
    // port.
    EXPECT_TRUE(CloseDevice(probe));

    OpenPort program(OpenCommDevice("\\\\.\\COM12", true));
    ASSERT_NE(program.Get(), kInvalidDevice);
    EXPECT_EQ(OpenCommDevice("\\\\.\\COM12", false), kInvalidDevice);  // held: the probe fails
    EXPECT_EQ(LastError(), kErrorAccessDenied);
    std::string target;
    ASSERT_TRUE(QueryDosDeviceTarget("COM12", target));
    EXPECT_EQ(target, cable.DevicePath(End::A));

    // Only end A has a COM number; end B is reached through its device path.
    OpenPort device(OpenCommDevice(cable.DevicePath(End::B), true));
    ASSERT_NE(device.Get(), kInvalidDevice);
    AsyncTransfer write = NewTransfer();
    std::uint32_t written = 0;
    ASSERT_TRUE(StartWrite(program.Get(), "hi", 2, written, write));
    char in[2] = {};
    AsyncTransfer read = NewTransfer();
    std::uint32_t got = 0;
    // Completes within the call because the two bytes were already at B when the write returned.
    ASSERT_TRUE(StartRead(device.Get(), in, 2, got, read));
    EXPECT_EQ(std::string(in, got), "hi");

    // The name goes away while the program's handle is still open: unbinding touches the lookup of
    // the name, and no close is needed first.
    cable.Unbind(kCom);
    EXPECT_FALSE(QueryDosDeviceTarget("COM12", target));
  }
}

TEST(VirtualNullModemBinding, AHandleOfAGonePairFailsWithInvalidHandle) {
  // Held by pointer so that the pair can be destroyed while a port is still open on it, the
  // reverse of the fixture's order.
  auto cable = std::make_unique<VirtualNullModem>();
  OpenPort port(OpenCommDevice(cable->DevicePath(End::A), true));
  ASSERT_NE(port.Get(), kInvalidDevice);
  CommTimeouts none;
  ASSERT_TRUE(SetTimeouts(port.Get(), none));
  AsyncTransfer read = NewTransfer();
  std::uint8_t in = 0;
  std::uint32_t got = 0;
  ASSERT_FALSE(StartRead(port.Get(), &in, 1, got, read));
  cable.reset();
  // Destroying the pair has to end the read that was pending on it; with no time-outs set, a
  // waiter would otherwise never wake.
  EXPECT_TRUE(Completed(read, 1s));
  std::uint32_t status = 0;
  // The port object still holds its old handle value, but the device behind it is gone, so the
  // call has to fail cleanly instead of reaching freed state.
  EXPECT_FALSE(GetModemStatus(port.Get(), status));
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
}

}  // namespace
