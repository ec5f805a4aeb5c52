// Overlapped transfers on a pseudo-terminal opened as a COM port: the Windows semantics that
// the serial port unit relies on (event reset on start, immediate completion, 996 while
// pending, a time-out as a successful short transfer, cancellation, raw bytes, closing).
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <ostream>
#include <thread>
#include <vector>

#include "comm_fixture.h"
#include "platform/comm/comm_device.h"
#include "platform/event.h"
#include "platform/last_error.h"
#include "wait_until.h"

namespace {

using namespace platform;
using comm_test::Completed;
using comm_test::NewTransfer;
using comm_test::PtyPortTest;
using comm_test::UnitSettings;
using comm_test::UnitTimeouts;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs overlapped reads and writes on the program's end of a pseudo-terminal while the test itself
// plays the device at the other end. A case sets the time-outs, starts a transfer with a record
// from NewTransfer, and then either finds it finished within the start call (true is returned) or
// gets false with kErrorIoPending. A pending transfer is followed through its record's event or
// through GetTransferResult, which delivers the count. The parameterised suites derived from this
// fixture repeat the raw-byte and read time-out checks over several settings, on a port opened
// anew for each test.
class CommTransferTest : public PtyPortTest {
 protected:
  void SetUp() override {
    PtyPortTest::SetUp();
    ASSERT_TRUE(SetLineSettings(port_.Get(), UnitSettings(38400, true)));
    ASSERT_TRUE(SetQueueSizes(port_.Get(), 4096, 2048));
  }
};

TEST_F(CommTransferTest, StartingAReadResetsItsEvent) {
  AsyncTransfer read = NewTransfer();
  // A new record's event starts unsignalled, so the later check would pass even if StartRead never
  // touched it. Setting it by hand first makes that check prove the reset.
  ASSERT_TRUE(SetEvent(read.completion));
  std::uint8_t byte = 0;
  std::uint32_t count = 0;
  CommTimeouts none;
  // Nothing may end the read on a silent line here: a time-out would signal the event again before
  // the check.
  ASSERT_TRUE(SetTimeouts(port_.Get(), none));
  EXPECT_FALSE(StartRead(port_.Get(), &byte, 1, count, read));
  EXPECT_EQ(LastError(), kErrorIoPending);
  EXPECT_FALSE(IsEventSignalled(read.completion));
  EXPECT_TRUE(CancelTransfers(port_.Get()));
}

TEST_F(CommTransferTest, ImmediateCompletionSignalsTheEvent) {
  AsyncTransfer write = NewTransfer();
  const std::uint8_t out = 0x5A;
  std::uint32_t written = 0;
  // A true return stands for a finished transfer, so the count and the event are checked directly,
  // with no GetTransferResult in between.
  ASSERT_TRUE(StartWrite(port_.Get(), &out, 1, written, write));
  EXPECT_EQ(written, 1u);
  EXPECT_TRUE(IsEventSignalled(write.completion));
  EXPECT_EQ(ReadFromDevice(1), "\x5A");

  // Once the byte has arrived (EV_RXCHAR), a one-byte read finishes at once.
  ASSERT_TRUE(SetEventMask(port_.Get(), EV_RXCHAR));
  AsyncTransfer wait = NewTransfer();
  std::uint32_t events = 0;
  const bool atOnce = StartEventWait(port_.Get(), events, wait);
  ASSERT_TRUE(atOnce || LastError() == kErrorIoPending);
  ASSERT_TRUE(pty_->Write("\x33", 1));
  // Without this wait the read could begin before the byte had crossed the pseudo-terminal and
  // return pending, and the assertion on StartRead would hang on timing.
  ASSERT_TRUE(Completed(wait));
  EXPECT_EQ(events, EV_RXCHAR);
  AsyncTransfer read = NewTransfer();
  std::uint8_t in = 0;
  std::uint32_t got = 0;
  ASSERT_TRUE(StartRead(port_.Get(), &in, 1, got, read));
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(in, 0x33);
  EXPECT_TRUE(IsEventSignalled(read.completion));
}

TEST_F(CommTransferTest, ResultOfAPendingTransferIsIncompleteUntilItEnds) {
  CommTimeouts none;
  ASSERT_TRUE(SetTimeouts(port_.Get(), none));
  AsyncTransfer read = NewTransfer();
  std::uint8_t in = 0;
  std::uint32_t got = 0;
  ASSERT_FALSE(StartRead(port_.Get(), &in, 1, got, read));
  ASSERT_EQ(LastError(), kErrorIoPending);
  // The last argument false asks without waiting. An unfinished transfer then gives
  // kErrorIoIncomplete, a different code from the kErrorIoPending that the start call left.
  EXPECT_FALSE(GetTransferResult(port_.Get(), read, got, false));
  EXPECT_EQ(LastError(), kErrorIoIncomplete);

  ASSERT_TRUE(pty_->Write("\x81", 1));
  // The byte may still be on its way after the device's write, so this call waits for the transfer
  // to end instead of polling it.
  EXPECT_TRUE(GetTransferResult(port_.Get(), read, got, true));
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(in, 0x81);
  EXPECT_TRUE(IsEventSignalled(read.completion));
}

TEST_F(CommTransferTest, ReadTimeOutCompletesEmptyAndSuccessfully) {
  ASSERT_TRUE(SetTimeouts(port_.Get(), UnitTimeouts(3000, 3000)));
  AsyncTransfer read = NewTransfer();
  // Both start values differ from what an empty completion would give: 99 shows that the count
  // really is set to 0, and 0x11 that the buffer is left alone.
  std::uint8_t in = 0x11;
  std::uint32_t got = 99;
  const auto start = Clock::now();
  ASSERT_FALSE(StartRead(port_.Get(), &in, 1, got, read));
  ASSERT_EQ(LastError(), kErrorIoPending);
  ASSERT_TRUE(Completed(read, std::chrono::seconds(10)));
  const auto elapsed = Clock::now() - start;
  // The nominal time is 3000 ms. The lower bound catches a read that gives up early, the upper one
  // leaves room for a busy machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(2500));
  EXPECT_LE(elapsed, std::chrono::milliseconds(6000));
  // A time-out is no error: the call succeeds, and the count of 0 is what tells the caller that
  // nothing came.
  EXPECT_TRUE(GetTransferResult(port_.Get(), read, got, false));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(in, 0x11);  // untouched
}

TEST_F(CommTransferTest, ReadTimeOutZeroReturnsAtOnceWithWhatIsThere) {
  // UnitTimeouts turns a read time of 0 into the maximum interval with a zero total. The read then
  // takes what is queued, here nothing, and completes inside the start call.
  ASSERT_TRUE(SetTimeouts(port_.Get(), UnitTimeouts(3000, 0)));
  AsyncTransfer read = NewTransfer();
  std::uint8_t in = 0;
  std::uint32_t got = 99;
  const auto start = Clock::now();
  ASSERT_TRUE(StartRead(port_.Get(), &in, 1, got, read));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(IsEventSignalled(read.completion));
}

TEST_F(CommTransferTest, AByteFromTheFarSideCompletesAWaitingReadAtOnce) {
  ASSERT_TRUE(SetTimeouts(port_.Get(), UnitTimeouts(3000, 3000)));
  AsyncTransfer read = NewTransfer();
  std::uint8_t in = 0;
  std::uint32_t got = 0;
  ASSERT_FALSE(StartRead(port_.Get(), &in, 1, got, read));
  // The clock starts only once the read is pending, so it measures the byte's way alone. The 1500
  // ms bound lies well below the 3000 ms time-out; a read that was ended by the time-out would
  // fail it.
  const auto start = Clock::now();
  ASSERT_TRUE(pty_->Write("\xC4", 1));
  ASSERT_TRUE(Completed(read, std::chrono::seconds(5)));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_TRUE(GetTransferResult(port_.Get(), read, got, false));
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(in, 0xC4);
}

TEST_F(CommTransferTest, IntervalTimeOutEndsAMultiByteReadShort) {
  CommTimeouts timeouts;
  // With no total time-out, silence before the first byte does not end the read. Once "abc" is in,
  // 100 ms without a fourth byte ends it with 3 of the 8 bytes asked for.
  timeouts.readInterval = 100;
  ASSERT_TRUE(SetTimeouts(port_.Get(), timeouts));
  AsyncTransfer read = NewTransfer();
  std::uint8_t in[8] = {};
  std::uint32_t got = 0;
  ASSERT_FALSE(StartRead(port_.Get(), in, sizeof in, got, read));
  ASSERT_TRUE(pty_->Write("abc", 3));
  ASSERT_TRUE(Completed(read, std::chrono::seconds(5)));
  EXPECT_TRUE(GetTransferResult(port_.Get(), read, got, false));
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in), 3), "abc");
}

TEST_F(CommTransferTest, CancelFromAnotherThreadEndsAPendingReadPromptly) {
  CommTimeouts none;
  ASSERT_TRUE(SetTimeouts(port_.Get(), none));
  AsyncTransfer read = NewTransfer();
  std::uint8_t in = 0;
  std::uint32_t got = 0;
  ASSERT_FALSE(StartRead(port_.Get(), &in, 1, got, read));
  const auto start = Clock::now();
  // Only EXPECT checks may stand between here and the join. A failing ASSERT would return with the
  // thread still joinable, and its destructor would terminate the process. The cancel may run
  // before or during the wait below; either way the result is an aborted transfer.
  std::thread canceller([&] { EXPECT_TRUE(CancelTransfers(port_.Get())); });
  EXPECT_FALSE(GetTransferResult(port_.Get(), read, got, true));
  EXPECT_EQ(LastError(), kErrorOperationAborted);
  canceller.join();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_TRUE(IsEventSignalled(read.completion));

  // A byte that comes after the cancel is kept for the next read, not written into `in`.
  ASSERT_TRUE(pty_->Write("\x42", 1));
  AsyncTransfer next = NewTransfer();
  std::uint8_t second = 0;
  ASSERT_TRUE(SetTimeouts(port_.Get(), UnitTimeouts(0, 3000)));
  // The byte may or may not have reached the port yet, so both an immediate and a pending read are
  // accepted. The 3000 ms time-out keeps the wait bounded.
  if (!StartRead(port_.Get(), &second, 1, got, next)) {
    ASSERT_EQ(LastError(), kErrorIoPending);
    ASSERT_TRUE(GetTransferResult(port_.Get(), next, got, true));
  }
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(second, 0x42);
  EXPECT_EQ(in, 0);
}

TEST_F(CommTransferTest, AReleasedRecordOfAPendingReadIsNeverWrittenAgain) {
  CommTimeouts none;
  ASSERT_TRUE(SetTimeouts(port_.Get(), none));
  auto buffer = std::make_unique<std::uint8_t[]>(4);
  {
    // The order matters: the record and its count go out of scope while the read is pending, the
    // buffer is freed next, and only then do bytes arrive. Bytes sent any earlier could complete
    // the read while its memory was still valid, and nothing would be tested.
    AsyncTransfer read = NewTransfer();
    std::uint32_t got = 0;
    ASSERT_FALSE(StartRead(port_.Get(), buffer.get(), 4, got, read));
  }
  buffer.reset();  // the memory is gone; the sanitizers catch a write into it
  ASSERT_TRUE(pty_->Write("wxyz", 4));
  ASSERT_TRUE(CancelTransfers(port_.Get()));
}

// Raw mode with and without the error marking that parity checking switches on.
class RawBytesTest : public CommTransferTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RawBytesTest, EveryByteValuePassesUnchangedBothWays) {
  LineSettings settings = UnitSettings(38400, true);
  // The "Plain" row keeps the binary flag alone and so loses parity checking, abort on error and
  // CTS flow control. The "Marked" row keeps them all as UnitSettings gives them.
  if (!GetParam()) settings.flags = kFlagBinary;
  ASSERT_TRUE(SetLineSettings(port_.Get(), settings));
  ASSERT_TRUE(SetTimeouts(port_.Get(), UnitTimeouts(3000, 3000)));
  std::vector<std::uint8_t> all(256);
  std::iota(all.begin(), all.end(), 0);  // XON, XOFF, CR, LF, 0xFF and the rest
  // Built from the iterator range, because the first value is 0 and would end a C string at once.
  std::string expected(all.begin(), all.end());

  AsyncTransfer write = NewTransfer();
  std::uint32_t written = 0;
  if (!StartWrite(port_.Get(), all.data(), 256, written, write)) {
    ASSERT_EQ(LastError(), kErrorIoPending);
    ASSERT_TRUE(GetTransferResult(port_.Get(), write, written, true));
  }
  EXPECT_EQ(written, 256u);
  EXPECT_EQ(ReadFromDevice(256), expected);

  ASSERT_TRUE(pty_->Write(all.data(), all.size()));
  std::vector<std::uint8_t> received(256);
  std::uint32_t total = 0;
  // A read may end short, so offset and remaining size move together: after a first read of 100
  // bytes the next one stores at offset 100 and asks for 156.
  while (total < 256) {
    AsyncTransfer read = NewTransfer();
    std::uint32_t got = 0;
    if (!StartRead(port_.Get(), received.data() + total, 256 - total, got, read)) {
      ASSERT_EQ(LastError(), kErrorIoPending);
      ASSERT_TRUE(GetTransferResult(port_.Get(), read, got, true));
    }
    // A count of 0 means that the read timed out. Without this check a lost byte would keep the
    // loop running for ever.
    ASSERT_GT(got, 0u);
    total += got;
  }
  EXPECT_EQ(received, all);
  std::uint32_t errors = 0;
  QueueStatus queue;
  // Values such as 0x00 and 0xFF must pass as data and not be counted as line errors, with marking
  // switched on as well as off.
  ASSERT_TRUE(ClearLineErrors(port_.Get(), errors, queue));
  EXPECT_EQ(errors, 0u);
}

INSTANTIATE_TEST_SUITE_P(ErrorMarking, RawBytesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Marked" : "Plain"; });

// Windows' read time-out rules: how long a one-byte read on a silent line takes, and whether
// a byte that comes meanwhile ends it at once.
struct ReadRule {
  // Also used as the suffix of the test's name, so it must be unique among the rows and hold only
  // letters, digits and underscores.
  const char* name;
  CommTimeouts timeouts;
  std::chrono::milliseconds silentAtLeast;
  std::chrono::milliseconds silentAtMost;
};

// The row's name in the test log, rather than its bytes.
void PrintTo(const ReadRule& rule, std::ostream* out) { *out << rule.name; }

class ReadRuleTest : public CommTransferTest, public ::testing::WithParamInterface<ReadRule> {};

TEST_P(ReadRuleTest, ASilentLineEndsTheReadEmptyInTime) {
  ASSERT_TRUE(SetTimeouts(port_.Get(), GetParam().timeouts));
  AsyncTransfer read = NewTransfer();
  std::uint8_t in = 0;
  std::uint32_t got = 99;
  const auto start = Clock::now();
  // The row with the maximum interval and no constant finishes within the start call; the others
  // pend and are waited for. The elapsed time covers both paths.
  if (!StartRead(port_.Get(), &in, 1, got, read)) {
    ASSERT_EQ(LastError(), kErrorIoPending);
    ASSERT_TRUE(GetTransferResult(port_.Get(), read, got, true));
  }
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(got, 0u);
  EXPECT_GE(elapsed, GetParam().silentAtLeast);
  EXPECT_LE(elapsed, GetParam().silentAtMost);
}

TEST_P(ReadRuleTest, AByteWaitingInTheInputEndsTheReadAtOnce) {
  ASSERT_TRUE(SetEventMask(port_.Get(), EV_RXCHAR));
  AsyncTransfer wait = NewTransfer();
  std::uint32_t events = 0;
  ASSERT_FALSE(StartEventWait(port_.Get(), events, wait));
  ASSERT_TRUE(pty_->Write("\x09", 1));
  // The byte has to be queued before the read starts. The IntervalMaximumReturnsAtOnce row takes
  // only what is already there and would otherwise come back empty.
  ASSERT_TRUE(Completed(wait));
  ASSERT_TRUE(SetTimeouts(port_.Get(), GetParam().timeouts));
  AsyncTransfer read = NewTransfer();
  std::uint8_t in = 0;
  std::uint32_t got = 0;
  ASSERT_TRUE(StartRead(port_.Get(), &in, 1, got, read));
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(in, 0x09);
}

// Passes the three read values on as they are, unlike UnitTimeouts, which turns a read time of 0
// into the maximum interval. The write time-outs keep their defaults.
CommTimeouts Timeouts(std::uint32_t interval, std::uint32_t multiplier, std::uint32_t constant) {
  CommTimeouts timeouts;
  timeouts.readInterval = interval;
  timeouts.readTotalMultiplier = multiplier;
  timeouts.readTotalConstant = constant;
  return timeouts;
}

// The total for a read is multiplier times bytes plus constant, so MultiplierAndConstant gives 100
// * 1 + 200 = 300 ms. In IntervalAndConstant the 50 ms interval would count only after a first
// byte, so the silent read lasts the full 400 ms. Lower bounds lie 50 ms under the nominal time.
INSTANTIATE_TEST_SUITE_P(
    Rules, ReadRuleTest,
    ::testing::Values(
        ReadRule{"IntervalMaximumReturnsAtOnce", Timeouts(kMaxTimeout, 0, 0), 0ms, 500ms},
        ReadRule{"FirstByteOrConstant", Timeouts(kMaxTimeout, kMaxTimeout, 300), 250ms, 3000ms},
        ReadRule{"MultiplierAndConstant", Timeouts(0, 100, 200), 250ms, 3000ms},
        ReadRule{"IntervalAndConstant", Timeouts(50, 0, 400), 350ms, 3000ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommTransferTest, WriteTimeOutEndsAWriteThatCannotGoOnWithAShortCount) {
  CommTimeouts timeouts;
  timeouts.writeTotalConstant = 300;
  ASSERT_TRUE(SetTimeouts(port_.Get(), timeouts));
  std::vector<std::uint8_t> block(1 << 20, 0x33);  // more than the line holds unread
  AsyncTransfer write = NewTransfer();
  std::uint32_t written = 0;
  ASSERT_FALSE(StartWrite(port_.Get(), block.data(), static_cast<std::uint32_t>(block.size()),
                          written, write));
  ASSERT_EQ(LastError(), kErrorIoPending);
  ASSERT_TRUE(GetTransferResult(port_.Get(), write, written, true));
  // Both bounds are strict: part of the block went out before the line filled up, and the 300 ms
  // time-out cut off the rest. The call above still reports success, so a caller has to compare
  // the count.
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, block.size());
}

TEST_F(CommTransferTest, ClosingDoesNotWaitForOutputThatCannotDrain) {
  CommTimeouts none;
  ASSERT_TRUE(SetTimeouts(port_.Get(), none));
  // The device side never reads: the line fills up and a write stays pending.
  std::vector<std::uint8_t> block(1 << 20, 0x55);
  AsyncTransfer write = NewTransfer();
  std::uint32_t written = 0;
  ASSERT_FALSE(StartWrite(port_.Get(), block.data(), static_cast<std::uint32_t>(block.size()),
                          written, write));
  ASSERT_EQ(LastError(), kErrorIoPending);
  const auto start = Clock::now();
  port_.Close();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  // Looked at without waiting, so closing must already have ended the pending write by the time it
  // returns.
  ASSERT_TRUE(IsEventSignalled(write.completion));
}

TEST_F(CommTransferTest, FlushReturnsOnceTheOutputHasGoneOut) {
  AsyncTransfer write = NewTransfer();
  std::uint32_t written = 0;
  ASSERT_TRUE(StartWrite(port_.Get(), "ok", 2, written, write));
  // The device side reads only after this call, so the flush has to return while both bytes are
  // still unread there.
  EXPECT_TRUE(FlushOutput(port_.Get()));
  EXPECT_EQ(ReadFromDevice(2), "ok");
}

TEST_F(CommTransferTest, NonOverlappedHandleCompletesBeforeReturning) {
  port_.Close();
  // The number is written out and has to match kComNumber, under which the fixture linked the
  // pseudo-terminal.
  comm_test::OpenPort blocking(OpenCommDevice("\\\\.\\COM7", false));
  ASSERT_NE(blocking.Get(), kInvalidDevice) << LastError();
  ASSERT_TRUE(SetTimeouts(blocking.Get(), UnitTimeouts(1000, 1000)));
  // The byte comes only once the read has begun (it resets the record's event), so that the
  // call has to wait for it.
  AsyncTransfer read = NewTransfer();
  // Set before the thread starts, since a new event is unsignalled: the thread would take that for
  // a read already begun and send the byte too early.
  platform::SetEvent(read.completion);
  std::thread device([&] {
    testsupport::WaitUntil([&] { return !platform::IsEventSignalled(read.completion); }, 5s);
    pty_->Write("\x7E", 1);
  });
  std::uint8_t in = 0;
  std::uint32_t got = 0;
  // The same call that returns pending on an overlapped handle waits here, so the count is final
  // without GetTransferResult.
  EXPECT_TRUE(StartRead(blocking.Get(), &in, 1, got, read));
  device.join();
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(in, 0x7E);
}

}  // namespace
