// Comm events, modem lines and flow control on a pseudo-terminal opened as a COM port: events
// remembered while no wait is pending and reported once, no spinning on unread bytes,
// EV_TXEMPTY, the event-mask change that ends a wait, and the wired-on lines of a
// pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "comm_fixture.h"
#include "platform/comm/comm_device.h"
#include "platform/event.h"
#include "platform/last_error.h"

namespace {

using namespace platform;
using comm_test::Completed;
using comm_test::NewTransfer;
using comm_test::PtyPortTest;
using comm_test::UnitSettings;
using comm_test::UnitTimeouts;
using namespace std::chrono_literals;

constexpr std::uint32_t kAllEvents = 0x1FF;
constexpr std::uint32_t kWiredOn = MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON;

class CommEventsTest : public PtyPortTest {
 protected:
  void SetUp() override {
    PtyPortTest::SetUp();
    ASSERT_TRUE(SetLineSettings(port_.Get(), UnitSettings(38400, true)));
    ASSERT_TRUE(SetTimeouts(port_.Get(), UnitTimeouts(3000, 3000)));
  }

  // Starts an event wait; true when it completed at once.
  bool StartWait(AsyncTransfer& wait, std::uint32_t& events) {
    if (StartEventWait(port_.Get(), events, wait)) return true;
    EXPECT_EQ(LastError(), kErrorIoPending);
    return false;
  }

  // True once the port has taken `count` bytes from the line into its own input queue, within
  // a generous bound: the queue counts them all while none is left on the line.
  bool InputTaken(std::uint32_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      std::uint32_t errors = 0;
      QueueStatus queue;
      if (!ClearLineErrors(port_.Get(), errors, queue)) return false;
      if (queue.inQueue == count && pty_->UnreadByProgram() == 0) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
  }

  void WaitForEvents(std::uint32_t expected) {
    AsyncTransfer wait = NewTransfer();
    std::uint32_t events = 0;
    StartWait(wait, events);
    ASSERT_TRUE(Completed(wait));
    EXPECT_EQ(events & expected, expected);
  }
};

TEST_F(CommEventsTest, ArrivalWhileNoWaitIsPendingIsReportedOnceByTheNextWait) {
  ASSERT_TRUE(SetEventMask(port_.Get(), EV_RXCHAR));
  // Let a byte arrive while nothing waits; a wait started then reports it at once.
  ASSERT_TRUE(pty_->Write("a", 1));
  AsyncTransfer probe = NewTransfer();
  std::uint32_t events = 0;
  if (!StartWait(probe, events)) {
    ASSERT_TRUE(Completed(probe));
  }
  EXPECT_EQ(events, EV_RXCHAR);

  ASSERT_TRUE(pty_->Write("b", 1));
  ASSERT_TRUE(InputTaken(2));  // the byte has arrived while no wait is pending
  AsyncTransfer remembered = NewTransfer();
  events = 0;
  EXPECT_TRUE(StartWait(remembered, events));
  EXPECT_EQ(events, EV_RXCHAR);

  // Both bytes still sit unread; the next wait stays pending: nothing arrived since.
  AsyncTransfer again = NewTransfer();
  events = 0;
  EXPECT_FALSE(StartWait(again, events));
  EXPECT_FALSE(Completed(again, 300ms));
  std::uint32_t errors = 0;
  QueueStatus queue;
  ASSERT_TRUE(ClearLineErrors(port_.Get(), errors, queue));
  EXPECT_EQ(queue.inQueue, 2u);
  // A new arrival ends it.
  ASSERT_TRUE(pty_->Write("c", 1));
  ASSERT_TRUE(Completed(again));
  EXPECT_EQ(events, EV_RXCHAR);
}

TEST_F(CommEventsTest, ChangingTheMaskEndsAPendingWaitWithAnEmptyMask) {
  ASSERT_TRUE(SetEventMask(port_.Get(), EV_RXCHAR));
  AsyncTransfer wait = NewTransfer();
  std::uint32_t events = 0xDEAD;
  ASSERT_FALSE(StartWait(wait, events));
  ASSERT_TRUE(SetEventMask(port_.Get(), EV_RXCHAR | EV_ERR));
  ASSERT_TRUE(Completed(wait));
  std::uint32_t transferred = 0;
  EXPECT_TRUE(GetTransferResult(port_.Get(), wait, transferred, false));
  EXPECT_EQ(events, 0u);
}

TEST_F(CommEventsTest, TxEmptyFollowsAWriteOnceTheOutputHasDrained) {
  ASSERT_TRUE(SetEventMask(port_.Get(), EV_TXEMPTY));
  AsyncTransfer wait = NewTransfer();
  std::uint32_t events = 0;
  ASSERT_FALSE(StartWait(wait, events));
  AsyncTransfer write = NewTransfer();
  std::uint32_t written = 0;
  ASSERT_TRUE(StartWrite(port_.Get(), "x", 1, written, write));
  ASSERT_TRUE(Completed(wait));
  EXPECT_EQ(events, EV_TXEMPTY);
  EXPECT_EQ(ReadFromDevice(1), "x");
}

// At 1200 baud 8N1 a byte takes 8.33 ms on a UART's wire: long enough for the counts to be
// seen before it is over, short enough for a cheap test.
constexpr std::uint32_t kSlowBaud = 1200;
constexpr auto kSlowFrame = std::chrono::microseconds(8333);

TEST_F(CommEventsTest, TxEmptyComesOncePerBurstWhenTheModelledWireIsEmpty) {
  LineSettings slow = UnitSettings(kSlowBaud, false);
  slow.parity = kNoParity;
  ASSERT_TRUE(SetLineSettings(port_.Get(), slow));
  ASSERT_TRUE(SetEventMask(port_.Get(), EV_TXEMPTY));
  AsyncTransfer wait = NewTransfer();
  std::uint32_t events = 0;
  ASSERT_FALSE(StartWait(wait, events));
  const auto start = std::chrono::steady_clock::now();
  constexpr std::uint32_t kBurst = 4;
  for (std::uint32_t i = 0; i < kBurst; ++i) {
    AsyncTransfer write = NewTransfer();
    std::uint32_t written = 0;
    ASSERT_TRUE(StartWrite(port_.Get(), "w", 1, written, write)) << "never delayed";
  }
  // The bytes are with the other side at once, and still "on the wire" for the port.
  EXPECT_EQ(ReadFromDevice(kBurst), "wwww");
  std::uint32_t errors = 0;
  QueueStatus queue;
  ASSERT_TRUE(ClearLineErrors(port_.Get(), errors, queue));
  if (std::chrono::steady_clock::now() - start < kSlowFrame) {
    EXPECT_EQ(queue.outQueue, kBurst);
  }
  EXPECT_GT(queue.outQueue, 0u);
  ASSERT_TRUE(Completed(wait));
  EXPECT_EQ(events, EV_TXEMPTY);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kSlowFrame * kBurst);
  ASSERT_TRUE(ClearLineErrors(port_.Get(), errors, queue));
  EXPECT_EQ(queue.outQueue, 0u);
  // One event for the burst: nothing is owed or remembered for the next wait.
  AsyncTransfer next = NewTransfer();
  EXPECT_FALSE(StartWait(next, events));
  ASSERT_TRUE(SetEventMask(port_.Get(), 0));
  ASSERT_TRUE(Completed(next));
}

TEST_F(CommEventsTest, PurgingTheOutputEmptiesTheModelledWire) {
  LineSettings slow = UnitSettings(kSlowBaud, false);
  ASSERT_TRUE(SetLineSettings(port_.Get(), slow));
  ASSERT_TRUE(SetEventMask(port_.Get(), EV_TXEMPTY));
  const std::string burst(240, 'p');  // two seconds of wire at 1200 baud
  AsyncTransfer write = NewTransfer();
  std::uint32_t written = 0;
  ASSERT_TRUE(StartWrite(port_.Get(), burst.data(), static_cast<std::uint32_t>(burst.size()),
                         written, write));
  EXPECT_EQ(ReadFromDevice(burst.size()), burst);
  std::uint32_t errors = 0;
  QueueStatus queue;
  ASSERT_TRUE(ClearLineErrors(port_.Get(), errors, queue));
  EXPECT_GT(queue.outQueue, 0u);
  ASSERT_TRUE(Purge(port_.Get(), PurgeFlags::TxClear));
  ASSERT_TRUE(ClearLineErrors(port_.Get(), errors, queue));
  EXPECT_EQ(queue.outQueue, 0u);
  AsyncTransfer wait = NewTransfer();
  std::uint32_t events = 0;
  EXPECT_TRUE(StartWait(wait, events)) << "the purge left the wire empty";
  EXPECT_EQ(events, EV_TXEMPTY);
}

TEST_F(CommEventsTest, APseudoTerminalsLinesAreWiredOn) {
  std::uint32_t status = 0;
  ASSERT_TRUE(GetModemStatus(port_.Get(), status));
  EXPECT_EQ(status, kWiredOn);
  for (std::uint32_t function : {kClearRts, kSetRts, kClearDtr, kSetDtr})
    EXPECT_TRUE(LineFunction(port_.Get(), function)) << function;
  ASSERT_TRUE(GetModemStatus(port_.Get(), status));
  EXPECT_EQ(status, kWiredOn);  // DSR does not follow RTS: no printer answers the handshake
}

TEST_F(CommEventsTest, CtsFlowControlNeverHoldsAPseudoTerminal) {
  ASSERT_TRUE(SetLineSettings(port_.Get(), UnitSettings(38400, true)));
  AsyncTransfer write = NewTransfer();
  std::uint32_t written = 0;
  ASSERT_TRUE(StartWrite(port_.Get(), "go", 2, written, write));
  EXPECT_EQ(written, 2u);
  std::uint32_t errors = 0;
  QueueStatus queue;
  ASSERT_TRUE(ClearLineErrors(port_.Get(), errors, queue));
  EXPECT_FALSE(queue.ctsHold);
  EXPECT_EQ(ReadFromDevice(2), "go");
}

TEST_F(CommEventsTest, AHangUpDropsTheWiredOnLines) {
  ASSERT_TRUE(SetEventMask(port_.Get(), kAllEvents));
  AsyncTransfer wait = NewTransfer();
  std::uint32_t events = 0;
  ASSERT_FALSE(StartWait(wait, events));
  pty_->Hangup();
  ASSERT_TRUE(Completed(wait));
  EXPECT_EQ(events & (EV_RLSD | EV_DSR | EV_CTS), EV_RLSD | EV_DSR | EV_CTS);
  std::uint32_t status = 0xFF;
  ASSERT_TRUE(GetModemStatus(port_.Get(), status));
  EXPECT_EQ(status, 0u);
}

// A hung-up line never comes back: a read waiting on it ends at once (the read time-out is
// 3 s), and new transfers fail at once, a write too, which CTS flow control would otherwise hold
// for ever on the lines that dropped with the line.
TEST_F(CommEventsTest, AHangUpEndsAPendingReadAndFailsNewTransfersAtOnce) {
  AsyncTransfer read = NewTransfer();
  std::uint8_t byte = 0;
  std::uint32_t moved = 0;
  ASSERT_FALSE(StartRead(port_.Get(), &byte, 1, moved, read));
  ASSERT_EQ(LastError(), kErrorIoPending);
  const auto start = std::chrono::steady_clock::now();
  pty_->Hangup();
  ASSERT_TRUE(Completed(read));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(GetTransferResult(port_.Get(), read, moved, false));
  EXPECT_EQ(LastError(), kErrorOperationAborted);

  AsyncTransfer write = NewTransfer();
  EXPECT_FALSE(StartWrite(port_.Get(), "x", 1, moved, write));
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
  AsyncTransfer again = NewTransfer();
  EXPECT_FALSE(StartRead(port_.Get(), &byte, 1, moved, again));
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
}

// What came before the hang-up is still read, at once, and nothing after it.
TEST_F(CommEventsTest, BytesReceivedBeforeAHangUpAreStillRead) {
  ASSERT_TRUE(pty_->Write("ab", 2));
  ASSERT_TRUE(InputTaken(2));
  ASSERT_TRUE(SetEventMask(port_.Get(), EV_RLSD));
  AsyncTransfer wait = NewTransfer();
  std::uint32_t events = 0;
  ASSERT_FALSE(StartWait(wait, events));
  pty_->Hangup();
  ASSERT_TRUE(Completed(wait));  // the port has seen the hang-up
  char bytes[3] = {};
  std::uint32_t moved = 0;
  AsyncTransfer read = NewTransfer();
  ASSERT_TRUE(StartRead(port_.Get(), bytes, 3, moved, read));
  EXPECT_EQ(std::string(bytes, moved), "ab");
  AsyncTransfer again = NewTransfer();
  EXPECT_FALSE(StartRead(port_.Get(), bytes, 1, moved, again));
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
}

TEST_F(CommEventsTest, OnlyOneEventWaitMayBePending) {
  ASSERT_TRUE(SetEventMask(port_.Get(), EV_RXCHAR));
  AsyncTransfer first = NewTransfer();
  AsyncTransfer second = NewTransfer();
  std::uint32_t events = 0;
  std::uint32_t other = 0;
  ASSERT_FALSE(StartWait(first, events));
  EXPECT_FALSE(StartEventWait(port_.Get(), other, second));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  ASSERT_TRUE(CancelTransfers(port_.Get()));
  std::uint32_t transferred = 0;
  EXPECT_FALSE(GetTransferResult(port_.Get(), first, transferred, true));
  EXPECT_EQ(LastError(), kErrorOperationAborted);
}

struct LineCase {
  const char* name;
  std::uint32_t baud;
  std::uint8_t parity;
  std::uint8_t byteSize;
  std::uint8_t stopBits;
};

// The row's name in the test log, rather than its bytes.
void PrintTo(const LineCase& row, std::ostream* out) { *out << row.name; }

class LineSettingsTest : public CommEventsTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineSettingsTest, AreKeptAndReachTheLine) {
  const LineCase& c = GetParam();
  LineSettings settings = UnitSettings(c.baud, false);
  settings.parity = c.parity;
  settings.byteSize = c.byteSize;
  settings.stopBits = c.stopBits;
  ASSERT_TRUE(SetLineSettings(port_.Get(), settings));
  LineSettings back;
  ASSERT_TRUE(GetLineSettings(port_.Get(), back));
  EXPECT_EQ(back.baudRate, c.baud);
  EXPECT_EQ(back.parity, c.parity);
  EXPECT_EQ(back.byteSize, c.byteSize);
  EXPECT_EQ(back.stopBits, c.stopBits);
  EXPECT_EQ(back.flags, settings.flags);
  // A pseudo-terminal keeps the speed (any rate); its framing is always 8 bits, no parity.
  std::uint32_t speed = 0;
  ASSERT_TRUE(pty_->ReadSubordinateSpeed(speed));
  EXPECT_EQ(speed, c.baud);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LineSettingsTest,
    ::testing::Values(LineCase{"Even38400", 38400, kEvenParity, 8, kOneStopBit},
                      LineCase{"None9600", 9600, kNoParity, 8, kOneStopBit},
                      LineCase{"Odd250000SevenBitsTwoStops", 250000, kOddParity, 7, kTwoStopBits},
                      LineCase{"Mark1200", 1200, kMarkParity, 8, kOneStopBit},
                      LineCase{"Space31250SixBits", 31250, kSpaceParity, 6, kOneStopBit}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommEventsTest, ASpeedOfZeroIsRefused) {
  LineSettings bad = UnitSettings(0, false);
  EXPECT_FALSE(SetLineSettings(port_.Get(), bad));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
}

}  // namespace
