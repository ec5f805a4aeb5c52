// The transaction engine on a real line whose far end the test plays byte by byte (the other
// end of the virtual null-modem pair, or the master of a pseudo-terminal): where answer bytes
// land, the record check, the specially treated commands, status 122, first answers in
// continuation mode, and what is cleared and sent. The engine's tables are checked directly.
#include <gtest/gtest.h>
#include <chrono>
#include <numeric>

#include "driver/connection/connection.h"
#include "driver/state/driver_state.h"
#include "driver/transaction/command_dispatch.h"
#include "driver/transaction/command_engine.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using driver::Driver;
using driver::RunTransaction;
using driver::TransactionMode;
using drivertest::LineKind;
using drivertest::PrinterStep;
using drivertest::ScriptedPrinter;
using Bytes = std::vector<std::uint8_t>;

// Used both for the test line and for Driver.PortNumber, which have to agree.
constexpr int kLineCom = 3;
constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kNak = 0x15;
// Marks positions of CommandBuffer that a transaction must not write.
constexpr std::uint8_t kUntouched = 0xEE;

// Gives every test an open connection to a line whose other end it controls, and a command buffer
// filled with a marker value.
class TransactionTest : public testing::TestWithParam<LineKind> {
 protected:
  void SetUp() override {
    drivertest::ResetDriver();
    line_ = std::make_unique<drivertest::TestLine>(GetParam(), kLineCom);
    driver::Driver.PortNumber = kLineCom;
    driver::Driver.LineSpeed = 38400;
    driver::Driver.ReadTimeout = 1;
    driver::Driver.WriteTimeout = 1;
    driver::OpenConnection();
    ASSERT_TRUE(driver::Driver.PortOpen);
    // Filled last, after the reset and the opening, so that the marker is what the transaction
    // finds. Tests put their command data in afterwards.
    Driver.CommandBuffer.fill(kUntouched);
  }
  void TearDown() override {
    // The driver is reset while the line still exists; the line goes afterwards.
    drivertest::ResetDriver();
    line_.reset();
  }

  // Runs a new command while the far end plays `steps`; returns what the printer read.
  Bytes Command(std::uint8_t code, std::uint8_t r, std::uint8_t s, std::uint8_t t,
                std::vector<PrinterStep> steps) {
    // The script must be running before the dispatch, which blocks until it has its answers or
    // times out. Each step reads the given number of bytes and then sends its own: {2, {kAck}}
    // takes the prefix and acknowledges it.
    ScriptedPrinter printer(*line_, std::move(steps));
    driver::DispatchCommand(code, r, s, t);
    return printer.Finish();
  }

  std::unique_ptr<drivertest::TestLine> line_;
};

// Counts up from the first value and wraps after 255. Distinct neighbours make a shifted or lost
// byte visible.
Bytes Sequence(std::uint8_t first, std::size_t count) {
  Bytes bytes(count);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

Bytes Joined(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST_P(TransactionTest, AnswerByteKLandsAtPositionK) {
  // R = 4 counts the acknowledgement, so three more bytes follow and land at positions 2 to 4.
  const Bytes read = Command(254, 4, 0, 0, {{2, {kAck, 0x74, 3, 'A'}}});
  EXPECT_EQ(read, (Bytes{kEsc, 254}));
  EXPECT_EQ(driver::Driver.DriverError, 0);
  // The acknowledgement at position 2 is replaced by the second answer byte.
  EXPECT_EQ(Driver.CommandBuffer[2], 0x74);
  EXPECT_EQ(Driver.CommandBuffer[3], 3);
  EXPECT_EQ(Driver.CommandBuffer[4], 'A');
  // The markers on either side show that nothing was stored past the fourth byte, nor at position
  // 1, where the numbering might suggest the first byte goes.
  EXPECT_EQ(Driver.CommandBuffer[5], kUntouched);
  EXPECT_EQ(Driver.CommandBuffer[1], kUntouched);
}

TEST_P(TransactionTest, StatusCommandsTakeAFirstAnswerOtherThanAck) {
  // For these codes the single byte 0x41 is the result itself, so the lack of an ACK is no error.
  for (std::uint8_t command : {93, 148, 149, 150, 151, 155}) {
    Command(command, 1, 0, 0, {{2, {0x41}}});
    EXPECT_EQ(driver::Driver.DriverError, 0) << int(command);
    EXPECT_EQ(Driver.CommandBuffer[2], 0x41);
  }
  // 147 sits just below the group 148 to 151, so the same byte is an unexpected answer here and
  // gives 23.
  Command(147, 1, 0, 0, {{2, {0x41}}});
  EXPECT_EQ(driver::Driver.DriverError, 23);
}

TEST_P(TransactionTest, FullDataAreaIsSentFromPosition258AndPosition257Never) {
  const Bytes data = Sequence(1, 255);
  // 255 bytes from 258 fill the buffer exactly to its last position, 258 + 254 = 512.
  std::copy(data.begin(), data.end(), Driver.CommandBuffer.begin() + 258);
  // The printer acknowledges after the two prefix bytes, then takes all 255 data bytes before it
  // sends status 0.
  const Bytes read = Command(40, 1, 255, 1, {{2, {kAck}}, {255, {0}}});
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(read, Joined({kEsc, 40}, data));
  EXPECT_EQ(Driver.CommandBuffer[257], kUntouched);
}

TEST_P(TransactionTest, DataWithoutFinalAnswerWaitsUntilSent) {
  Driver.CommandBuffer[258] = 9;
  // With R and T both 0 nothing is read back, so no answer can show that the data arrived. The far
  // end has to receive all three bytes itself.
  const Bytes read = Command(1, 0, 1, 0, {{3, {}}});
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(read, (Bytes{kEsc, 1, 9}));
}

TEST_P(TransactionTest, ContinuationSendsNoPrefix) {
  Driver.CommandBuffer[258] = 0x42;
  // Waits for a single byte. If a prefix were sent, ESC would be read here in place of 0x42.
  ScriptedPrinter printer(*line_, {{1, {0}}});
  RunTransaction(TransactionMode::Continuation, 0, 0, 1, 1);
  EXPECT_EQ(printer.Finish(), Bytes{0x42});
  EXPECT_EQ(driver::Driver.DriverError, 0);
}

// The first answer in continuation mode knows only NAK; every other byte is unexpected.
TEST_P(TransactionTest, ContinuationFirstAnswers) {
  // For a new command, first answers 1, 101 and 200 have codes of their own, 101, 201 and 26; here
  // all three fall to 23.
  const std::pair<std::uint8_t, int> answers[] = {
      {kAck, 0}, {kNak, 24}, {1, 23}, {101, 23}, {200, 23}};
  for (const auto& [answer, error] : answers) {
    // Cleared by hand because RunTransaction is called directly and the clearing belongs to
    // DispatchCommand; otherwise the 24 from the NAK would carry over into the next round.
    driver::Driver.DriverError = 0;
    // A step that reads 0 bytes sends at once, which suits a transaction with S = 0 where the
    // driver writes nothing.
    ScriptedPrinter printer(*line_, {{0, {answer}}});
    RunTransaction(TransactionMode::Continuation, 0, 1, 0, 0);
    printer.Finish();
    EXPECT_EQ(driver::Driver.DriverError, error) << int(answer);
    // The byte is stored even when it is refused, so the caller can see what the printer said.
    EXPECT_EQ(Driver.CommandBuffer[2], answer);
  }
}

TEST_P(TransactionTest, StaleInputIsClearedOnlyForANewCommand) {
  ASSERT_TRUE(line_->Write({2}));
  // The byte must have reached the driver's input before the transaction starts. Otherwise it
  // could arrive later and the test would say nothing about stale input.
  ASSERT_TRUE(drivertest::WaitForDriverInput(1, 5s));
  // Continuation: the stale byte is taken for the status.
  RunTransaction(TransactionMode::Continuation, 0, 0, 0, 1);
  // Status 2 becomes 100 + 2 = 102, which shows that the old byte was read as the answer.
  EXPECT_EQ(driver::Driver.DriverError, 102);
  ASSERT_TRUE(line_->Write({2}));
  ASSERT_TRUE(drivertest::WaitForDriverInput(1, 5s));
  // A new command discards it and reads the printer's own answer.
  const Bytes read = Command(1, 1, 0, 1, {{2, {kAck, 0}}});
  EXPECT_EQ(read, (Bytes{kEsc, 1}));
  EXPECT_EQ(driver::Driver.DriverError, 0);
}

TEST_P(TransactionTest, Status122ReadsTwoMoreBytes) {
  Driver.CommandBuffer[258] = 5;
  // T = 1 asks for the status alone; 122 itself makes the engine read two more. They land from
  // position 2 on, so the status byte is overwritten and survives only in the code 100 + 122 =
  // 222.
  const Bytes read = Command(1, 1, 1, 1, {{2, {kAck}}, {1, {122, 0x11, 0x22}}});
  EXPECT_EQ(read, (Bytes{kEsc, 1, 5}));
  EXPECT_EQ(driver::Driver.DriverError, 222);
  EXPECT_EQ(Driver.CommandBuffer[2], 0x11);
  EXPECT_EQ(Driver.CommandBuffer[3], 0x22);
  EXPECT_EQ(Driver.CommandBuffer[4], kUntouched);
}

TEST_P(TransactionTest, SilenceAfterTheAcknowledgementGives21) {
  const auto start = std::chrono::steady_clock::now();
  Command(1, 1, 0, 1, {{2, {kAck}}});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(driver::Driver.DriverError, 21);
  // No status arrived to replace it, so the acknowledgement is still at position 2.
  EXPECT_EQ(Driver.CommandBuffer[2], kAck);
  EXPECT_GE(elapsed, 800ms);
  EXPECT_LT(elapsed, 5s);
}

// The engine's byte primitives on their own: in plain mode they are the line's bytes, and a
// read that gets nothing gives 21.
TEST_P(TransactionTest, PlainByteInputAndOutputAreTheLine) {
  // The zero byte is included to show that a received 0x00 counts as data, not as an empty read.
  ASSERT_TRUE(line_->Write({0x42, 0x00}));
  EXPECT_EQ(driver::ReceiveAnswerByte(), 0x42);
  EXPECT_EQ(driver::ReceiveAnswerByte(), 0x00);
  EXPECT_EQ(driver::Driver.DriverError, 0);
  driver::SendCommandByte(0x5A);
  EXPECT_EQ(line_->Read(1, 5s), Bytes{0x5A});
  // Nothing is left on the line, so this call waits out the read time-out. Its return value is
  // ignored because only the fault flag and the error matter.
  driver::ReceiveAnswerByte();
  EXPECT_TRUE(driver::Driver.LineFault);
  EXPECT_EQ(driver::Driver.DriverError, 21);
}

// Command 71 answers a list of 13-byte records; R = 28 leaves room for two.
TEST_P(TransactionTest, RecordListEndsAtTheEndMarker) {
  // After the ACK, R = 28 leaves 27 bytes: records at positions 2 to 14 and 15 to 27, and the end
  // marker at 28. With a single record the marker comes at 15, the first boundary behind it.
  const Bytes records = Sequence(0x30, 13);
  const Bytes answer = Joined(Joined({kAck}, records), {0xFF});
  const auto start = std::chrono::steady_clock::now();
  Command(71, 28, 0, 0, {{2, answer}});
  // Thirteen more bytes would be due by R alone. Waiting for them would take the full read
  // time-out of one second, so a quick return proves that the marker ended the read.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 800ms) << "waited past the end marker";
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(Driver.CommandBuffer[15], 0xFF);
  EXPECT_EQ(Driver.CommandBuffer[16], kUntouched);
}

TEST_P(TransactionTest, EmptyRecordListEndsAtOnce) {
  // Position 2 is already a boundary, so a marker directly behind the ACK means a list with no
  // records.
  Command(71, 28, 0, 0, {{2, {kAck, 0xFF}}});
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(Driver.CommandBuffer[2], 0xFF);
  EXPECT_EQ(Driver.CommandBuffer[3], kUntouched);
}

TEST_P(TransactionTest, FullRecordListNeedsTheEndMarkerAtItsLastPosition) {
  // 0xFF inside a record (position 5 is no boundary) does not end the list.
  Bytes full = Sequence(0x30, 27);
  // Element i of the list lands at position i + 2, so this one goes to 5, inside the first record,
  // and the last element, 26, goes to 28.
  full[3] = 0xFF;
  full.back() = 0xFF;
  Command(71, 28, 0, 0, {{2, Joined({kAck}, full)}});
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(Driver.CommandBuffer[28], 0xFF);

  // Runs from 0x30 to 0x4A and thus holds no 0xFF: both records are complete but the marker is
  // absent, which gives 66.
  Bytes unmarked = Sequence(0x30, 27);
  Command(71, 28, 0, 0, {{2, Joined({kAck}, unmarked)}});
  EXPECT_EQ(driver::Driver.DriverError, 66);
  EXPECT_EQ(Driver.CommandBuffer[28], unmarked.back());
}

TEST_P(TransactionTest, Subcommand5Of161HasNoRecordCheck) {
  Driver.CommandBuffer[258] = 5;
  Bytes answer = Sequence(0x40, 19);
  answer[0] = 0xFF;  // at position 2, a boundary for any record length
  // T = 20 covers the status and 19 more bytes. The status at position 2 is replaced by 0xFF, and
  // the last byte lands at 20. A record check would stop at that 0xFF and leave the rest unread.
  Command(161, 1, 1, 20, {{2, {kAck}}, {1, Joined({0}, answer)}});
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(Driver.CommandBuffer[20], answer.back());
}

struct StatusAckCase {
  std::uint8_t deviceType;
  std::uint8_t command;
  int error;
};

TEST_P(TransactionTest, Status6CountsAsSuccessOnlyFor160OnOlderDevices) {
  // 0x73 and 0x74 stand on either side of the limit. The last row shows that the device type makes
  // no difference for another command.
  const StatusAckCase cases[] = {{0x10, 160, 0}, {0x73, 160, 0}, {0x74, 160, 23}, {0x10, 40, 23}};
  for (const StatusAckCase& c : cases) {
    driver::Driver.DeviceTypeCode = c.deviceType;
    Command(c.command, 1, 0, 1, {{2, {kAck, 6}}});
    EXPECT_EQ(driver::Driver.DriverError, c.error) << int(c.command) << " " << int(c.deviceType);
  }
}

TEST_P(TransactionTest, MovedStatusGoesToPosition256) {
  for (std::uint8_t command : {77, 154, 252}) {
    // Marked again in each round, because the 9 moved there by the previous command would satisfy
    // the check below.
    Driver.CommandBuffer[256] = kUntouched;
    // With T = 2, status 9 goes to 256 and 0x5A takes position 2. Judged as an ordinary status, 9
    // would give 109, yet these commands end with 0.
    Command(command, 1, 0, 2, {{2, {kAck, 9, 0x5A}}});
    EXPECT_EQ(driver::Driver.DriverError, 0) << int(command);
    EXPECT_EQ(Driver.CommandBuffer[256], 9);
    EXPECT_EQ(Driver.CommandBuffer[2], 0x5A);
  }
}

TEST_P(TransactionTest, UntestedStatusIsNoRefusal) {
  for (std::uint8_t command : {17, 49, 114, 249}) {
    // Ordinarily status 23 has no code of its own and would give error 23; for these commands it
    // is handed over at position 2 as it came.
    Command(command, 1, 0, 1, {{2, {kAck, 23}}});
    EXPECT_EQ(driver::Driver.DriverError, 0) << int(command);
    EXPECT_EQ(Driver.CommandBuffer[2], 23);
  }
}

struct SelectorCase {
  std::uint8_t selector;
  std::uint8_t deviceType;
  std::size_t rest;  // bytes that follow the selector
};

TEST_P(TransactionTest, Command229SelectsTheAnswerLength) {
  // Selector 250 is the only one here whose length depends on the device type: 38 bytes for 0x18
  // and 0x1B, 42 for 0x74.
  const SelectorCase cases[] = {{250, 0x18, 38}, {250, 0x1B, 38}, {250, 0x74, 42}, {251, 0x74, 17},
                                {252, 0x74, 8},  {253, 0x74, 0},  {254, 0x74, 0}};
  for (const SelectorCase& c : cases) {
    // The lengths differ from case to case, so bytes from a longer answer would hide a write past
    // the end of a shorter one.
    Driver.CommandBuffer.fill(kUntouched);
    driver::Driver.DeviceTypeCode = c.deviceType;
    const Bytes rest = Sequence(1, c.rest);
    Command(229, 1, 0, 1, {{2, Joined({kAck, c.selector}, rest)}});
    EXPECT_EQ(driver::Driver.DriverError, 0) << int(c.selector);
    EXPECT_EQ(Driver.CommandBuffer[256], c.selector);
    // With nothing after the selector, position 2 reads 0 rather than keeping the selector, which
    // has moved to 256.
    if (c.rest == 0) {
      EXPECT_EQ(Driver.CommandBuffer[2], 0);
      EXPECT_EQ(Driver.CommandBuffer[3], kUntouched);
    } else {
      // The rest starts at position 2, so 38 bytes end at 39 and position 40 must still hold the
      // marker.
      EXPECT_EQ(Driver.CommandBuffer[1 + c.rest], rest.back());
      EXPECT_EQ(Driver.CommandBuffer[2 + c.rest], kUntouched) << int(c.selector);
    }
  }
}

TEST_P(TransactionTest, Command229RefusesAnotherSelector) {
  Command(229, 1, 0, 1, {{2, {kAck, 249}}});
  EXPECT_EQ(driver::Driver.DriverError, 23);
  // A refused selector stays where it arrived; only an accepted one is moved to 256.
  EXPECT_EQ(Driver.CommandBuffer[2], 249);
  EXPECT_EQ(Driver.CommandBuffer[256], kUntouched);
}

INSTANTIATE_TEST_SUITE_P(Lines, TransactionTest,
                         testing::Values(LineKind::VirtualPair, LineKind::PseudoTerminal),
                         [](const auto& info) { return drivertest::LineKindName(info.param); });

// ---- The engine's tables

TEST(StatusTableTest, PublishesEveryStatusByte) {
  for (int status = 0; status <= 255; ++status) {
    // A status in one of these groups gives 100 + status: 7 becomes 107 and 132 becomes 232. Those
    // outside, such as 1, 6 and 110, share 23, except for 0 and 19, which are handled below.
    const bool published = (status >= 2 && status <= 5) || (status >= 7 && status <= 18) ||
                           (status >= 100 && status <= 109) || status == 111 || status == 112 ||
                           status == 115 || status == 117 || (status >= 120 && status <= 132);
    int expected = published ? 100 + status : 23;
    if (status == 0) {
      expected = 0;
    } else if (status == 19) {
      expected = 46;
    }
    EXPECT_EQ(driver::StatusErrorCode(static_cast<std::uint8_t>(status)), expected)
        << "status " << status;
  }
}

struct RecordLengthCase {
  std::uint8_t command;
  std::uint8_t r;
  std::uint8_t s;
  std::uint8_t t;
  // Written to position 258, the first data byte, where the engine looks for the sub-command of
  // 161.
  std::uint8_t subCommand;
  std::uint8_t deviceType;
  std::uint8_t length;
};

// "Command161_R0_S1_T0_Sub2_Type116_Length30", as a test name can hold it.
void PrintTo(const RecordLengthCase& c, std::ostream* os) {
  *os << "Command" << int(c.command) << "_R" << int(c.r) << "_S" << int(c.s) << "_T" << int(c.t)
      << "_Sub" << int(c.subCommand) << "_Type" << int(c.deviceType) << "_Length" << int(c.length);
}

class RecordLengthTest : public testing::TestWithParam<RecordLengthCase> {};

// For 161 the top bit of the sub-command makes no difference: 1 and 129 both give 21. Sub-command
// 2 also depends on the device type, 30 for 0x74 and 33 from 0x75 on. Commands 10 and 11 have
// records only with R = 110 and S and T both 0; a length of 0 means no record check.
TEST_P(RecordLengthTest, FollowsTheRecordTable) {
  const RecordLengthCase& c = GetParam();
  driver::Driver.CommandBuffer[258] = c.subCommand;
  driver::Driver.DeviceTypeCode = c.deviceType;
  // EXPECT rather than ASSERT, so that the device type below is put back even after a mismatch.
  EXPECT_EQ(driver::RecordLengthOf(c.command, c.r, c.s, c.t), c.length);
  // The driver state is global and this test has no fixture to reset it, so a leftover device type
  // would reach the tests that follow.
  driver::Driver.DeviceTypeCode = 0;
}

// command, R, S, T, sub-command at 258, device type code, record length
const RecordLengthCase RecordLengthCases[] = {
    {10, 110, 0, 0, 0, 0, 27},     {11, 110, 0, 0, 0, 0, 27},     {10, 109, 0, 0, 0, 0, 0},
    {11, 110, 1, 0, 0, 0, 0},      {10, 110, 0, 1, 0, 0, 0},      {71, 28, 0, 0, 0, 0, 13},
    {72, 1, 2, 3, 0, 0, 13},       {97, 0, 0, 0, 0, 0, 38},       {138, 0, 0, 0, 0, 0, 10},
    {161, 0, 1, 0, 0, 0, 17},      {161, 0, 1, 0, 128, 0, 17},    {161, 0, 1, 0, 1, 0, 21},
    {161, 0, 1, 0, 129, 0, 21},    {161, 0, 1, 0, 2, 0x74, 30},   {161, 0, 1, 0, 2, 0x75, 33},
    {161, 0, 1, 0, 130, 0x76, 33}, {161, 0, 1, 0, 130, 0x7F, 33}, {161, 0, 1, 0, 3, 0, 38},
    {161, 0, 1, 0, 131, 0, 38},    {161, 0, 1, 0, 16, 0, 12},     {161, 0, 1, 0, 144, 0, 12},
    {161, 0, 1, 0, 5, 0, 0},       {161, 0, 1, 0, 17, 0, 0},      {162, 0, 0, 0, 0, 0, 11},
    {163, 0, 0, 0, 0, 0, 11},      {165, 0, 0, 0, 0, 0, 11},      {164, 0, 0, 0, 0, 0, 0},
    {173, 0, 0, 0, 0, 0, 16},      {174, 0, 0, 0, 0, 0, 16},      {213, 0, 0, 0, 0, 0, 29},
    {214, 0, 0, 0, 0, 0, 29},      {231, 0, 0, 0, 0, 0, 4},       {233, 0, 0, 0, 0, 0, 20},
    {238, 0, 0, 0, 0, 0, 20},      {234, 0, 0, 0, 0, 0, 8},       {1, 1, 130, 1, 0, 0, 0},
    {0, 0, 130, 1, 0, 0, 0},
};

// PrintTo writes all seven fields into the name, so two equal rows would clash as duplicate test
// names.
INSTANTIATE_TEST_SUITE_P(Table, RecordLengthTest, testing::ValuesIn(RecordLengthCases),
                         testing::PrintToStringParamName());

}  // namespace
