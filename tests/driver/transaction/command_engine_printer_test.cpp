// Transactions against the printer simulator, attached to the far end of the virtual
// null-modem pair or to a pseudo-terminal: the loader's two half-block shapes on the wire, the
// printer's statuses and first answers, status 122, silence and a write held by CTS.
#include <gtest/gtest.h>
#include <chrono>
#include <functional>
#include <numeric>

#include "driver/connection/connection.h"
#include "driver/state/driver_state.h"
#include "driver/state/printer_commands.h"
#include "driver/transaction/command_dispatch.h"
#include "driver/transaction/command_engine.h"
#include "platform/comm/comm_device.h"
#include "test_support.h"
#include "tools/printer-sim/printer_simulator.h"

namespace {

using namespace std::chrono_literals;
using driver::Driver;
using drivertest::LineKind;
using Bytes = std::vector<std::uint8_t>;

// The line or simulator and Driver.PortNumber must use the same number, or the driver opens a port
// with no printer behind it.
constexpr int kPrinterCom = 4;
constexpr std::uint16_t kFirstBlockAddress = 0x0100;
// Two halves make a 256-byte image block. Each half travels with two extra bytes, address or
// checksum, which gives the 130 passed as S.
constexpr std::size_t kHalfSize = 128;

// Owns the simulated printer and, for the virtual pair, the line it is attached to. Once
// constructed, the printer is running and the driver may open the port.
class PrinterLine {
 public:
  // An empty fault script is not parsed and leaves the printer without faults. A script that does
  // not parse, or a printer that cannot be attached or started, throws, so a test does not run
  // against a half-built line.
  PrinterLine(LineKind kind, const std::string& faults,
              const printersim::DeviceProfile& profile = {}) {
    printersim::SimulatorOptions options;
    options.profile = profile;
    std::string error;
    if (!faults.empty()) {
      auto rules = printersim::ParseFaultScript(faults, error);
      if (!rules) {
        throw std::runtime_error(error);
      }
      options.faults = *rules;
    }
    simulator_ = std::make_unique<printersim::PrinterSimulator>(std::move(options));
    bool attached = false;
    if (kind == LineKind::VirtualPair) {
      line_ = std::make_unique<drivertest::TestLine>(kind, kPrinterCom);
      // The simulator takes end B and leaves end A to the driver; PrinterCtsTest relies on this
      // when it overrides CTS at end A.
      attached = simulator_->AttachVirtualEnd(
          *line_->Modem(), platform::virtual_pair::VirtualNullModem::End::B, error);
    } else {
      // No TestLine is made for a pseudo-terminal, so line_ stays null and Modem() returns null
      // for this kind.
      attached =
          simulator_->AttachPseudoTerminal(drivertest::DosDevicesDirectory(), kPrinterCom, error);
    }
    // Start runs only after a successful attach, because || stops at the first failure.
    if (!attached || !simulator_->Start()) {
      throw std::runtime_error("printer simulator not attached: " + error);
    }
  }
  // Stops the printer while both members still exist; only then are they destroyed.
  ~PrinterLine() { simulator_->Stop(); }

  printersim::PrinterSimulator& Simulator() { return *simulator_; }
  platform::virtual_pair::VirtualNullModem* Modem() { return line_ ? line_->Modem() : nullptr; }

 private:
  // Declared before simulator_ so that it is destroyed after it: the simulator must not outlive
  // the line it is attached to.
  std::unique_ptr<drivertest::TestLine> line_;
  std::unique_ptr<printersim::PrinterSimulator> simulator_;
};

// One image block as the driver sends it in two transactions. Both halves are 130 bytes long, but
// the two extra bytes lead in the first and trail in the second.
struct Block {
  Bytes first;   // address high, low, 128 image bytes
  Bytes second;  // 128 image bytes, checksum high, low
};

// Builds a block whose address and contents both depend on the index, then appends a checksum over
// the address and all 256 image bytes. Index 0 gives address 0x0100, so the first half starts with
// 0x01, 0x00.
Block MakeBlock(std::size_t index) {
  Block block;
  const auto address = static_cast<std::uint16_t>(kFirstBlockAddress + index);
  block.first = {static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
  for (std::size_t i = 0; i < 2 * kHalfSize; ++i) {
    Bytes& half = i < kHalfSize ? block.first : block.second;
    // The cast keeps the low eight bits: with index 0, i = 37 gives 259, stored as 3. As 7 is odd,
    // the 256 positions take every byte value once, so control values such as ESC, ACK and NAK
    // also occur as data.
    half.push_back(static_cast<std::uint8_t>(i * 7 + index));
  }
  std::uint16_t crc = printersim::Crc16Arc(block.first.data(), block.first.size());
  // Continues from the first half's result instead of starting anew, so the checksum spans both
  // halves. It must be computed before the two checksum bytes are appended to the second half.
  crc = printersim::Crc16Arc(block.second.data(), kHalfSize, crc);
  block.second.push_back(static_cast<std::uint8_t>(crc >> 8));
  block.second.push_back(static_cast<std::uint8_t>(crc));
  return block;
}

// Copies without a length check, so the data must fit between kCommandDataFirst and the end of the
// buffer. Bytes behind the copied data keep their old values; S decides how many are sent.
void PutData(const Bytes& data) {
  std::copy(data.begin(), data.end(), Driver.CommandBuffer.begin() + driver::kCommandDataFirst);
}

// Command 1 with R = 1, S = 130 and T = 1: the printer acknowledges the prefix, takes 130 bytes
// and returns one status byte.
void SendFirstHalf(const Block& block) {
  PutData(block.first);
  driver::DispatchCommand(1, 1, 130, 1);
}

// Sends only the 130 data bytes and reads one status; with R = 0 no first answer is expected. It
// bypasses DispatchCommand, so DriverError is not cleared beforehand and the transaction is not
// counted. The first half must have ended with error 0.
void SendSecondHalf(const Block& block) {
  PutData(block.second);
  driver::RunTransaction(driver::TransactionMode::Continuation, 0, 0, 130, 1);
}

class PrinterTransactionTest : public testing::TestWithParam<LineKind> {
 protected:
  // Called by each test rather than from SetUp, because the fault script differs per test. The
  // printer has to be attached before OpenConnection, and the port settings come after
  // ResetDriver, which would otherwise undo them.
  void Open(const std::string& faults) {
    drivertest::ResetDriver();
    printer_ = std::make_unique<PrinterLine>(GetParam(), faults);
    driver::Driver.PortNumber = kPrinterCom;
    driver::Driver.LineSpeed = 38400;
    driver::Driver.ReadTimeout = 1;
    driver::Driver.WriteTimeout = 1;
    driver::OpenConnection();
    ASSERT_TRUE(driver::Driver.PortOpen);
  }
  void TearDown() override {
    // The driver is reset first, while its printer still exists, in the reverse order of Open.
    drivertest::ResetDriver();
    printer_.reset();
  }

  // The simulator records an exchange on its own side, so the driver can be done before the record
  // is there. After two seconds the snapshot is returned even if fewer exchanges arrived, which is
  // why callers check the size.
  printersim::Snapshot WaitForExchanges(std::size_t count) {
    printer_->Simulator().WaitFor(
        [count](const printersim::Snapshot& s) { return s.exchanges.size() >= count; }, 2s);
    return printer_->Simulator().State();
  }

  std::unique_ptr<PrinterLine> printer_;
};

TEST_P(PrinterTransactionTest, HalfBlocksHaveTheirShapesOnTheWire) {
  Open("");
  const Block block = MakeBlock(0);
  SendFirstHalf(block);
  EXPECT_EQ(driver::Driver.DriverError, 0);
  SendSecondHalf(block);
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(Driver.CommandBuffer[2], 0);
  const auto state = WaitForExchanges(2);
  ASSERT_EQ(state.exchanges.size(), 2U);
  EXPECT_FALSE(state.exchanges[0].continuation);
  EXPECT_EQ(state.exchanges[0].command, 1);
  EXPECT_EQ(state.exchanges[0].data, block.first);
  // ACK answers the prefix (R = 1) and 0 is the status after the data (T = 1).
  EXPECT_EQ(state.exchanges[0].sent, (Bytes{0x06, 0}));
  EXPECT_TRUE(state.exchanges[1].continuation);
  EXPECT_EQ(state.exchanges[1].data, block.second);
  // A continuation has no prefix to acknowledge, so the status is the printer's only byte.
  EXPECT_EQ(state.exchanges[1].sent, Bytes{0});
  ASSERT_EQ(state.blocks.size(), 1U);
  EXPECT_TRUE(state.blocks[0].stored);
  EXPECT_EQ(state.counters.strayBytes, 0U);
  // One, not two: only the first half went through DispatchCommand.
  EXPECT_EQ(driver::Driver.TransactionCount, 1U);
}

TEST_P(PrinterTransactionTest, WrongChecksumIsAnsweredWithStatus1) {
  Open("");
  Block block = MakeBlock(0);
  // Flipping all bits of the low checksum byte guarantees a mismatch, whatever its value was.
  block.second.back() ^= 0xFF;
  SendFirstHalf(block);
  // Without this stop, an error from the first half could be mistaken for the answer to the bad
  // checksum.
  ASSERT_EQ(driver::Driver.DriverError, 0);
  SendSecondHalf(block);
  // Status 1 has no code of its own and becomes the general 23; the raw status stays readable at
  // position 2.
  EXPECT_EQ(driver::Driver.DriverError, 23);
  EXPECT_EQ(Driver.CommandBuffer[2], 1);
}

// One fault of the printer and what the driver makes of it.
struct FaultCase {
  // Becomes part of the test name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  const char* faults;
  bool inSecondHalf;  // the fault acts on the continuation
  int error;
  // What CommandBuffer[2] holds afterwards: the last status or first answer, or the byte that
  // replaced it.
  std::uint8_t position2;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class PrinterAnswerTest : public testing::TestWithParam<std::tuple<LineKind, FaultCase>> {
 protected:
  void TearDown() override {
    drivertest::ResetDriver();
    printer_.reset();
  }
  std::unique_ptr<PrinterLine> printer_;
};

TEST_P(PrinterAnswerTest, TurnsTheAnswerIntoItsCode) {
  const auto& [kind, c] = GetParam();
  drivertest::ResetDriver();
  printer_ = std::make_unique<PrinterLine>(kind, c.faults);
  driver::Driver.PortNumber = kPrinterCom;
  driver::Driver.LineSpeed = 38400;
  driver::Driver.ReadTimeout = 1;
  driver::OpenConnection();
  ASSERT_TRUE(driver::Driver.PortOpen);
  const Block block = MakeBlock(0);
  SendFirstHalf(block);
  // A fault in the first half is judged right after it. Sending the second half as well would
  // overwrite position 2 and hide the result.
  if (c.inSecondHalf) {
    ASSERT_EQ(driver::Driver.DriverError, 0);
    SendSecondHalf(block);
  }
  EXPECT_EQ(driver::Driver.DriverError, c.error);
  EXPECT_EQ(Driver.CommandBuffer[2], c.position2);
}

// The same byte means different things by place. As a status, 2 gives 100 + 2 = 102 and 19 gives
// 46; as a first answer, 1 gives 101, 101 gives 201 and 200 gives 26. Status 122 brings two more
// bytes, so position 2 no longer holds 122.
const FaultCase AnswerCases[] = {
    {"Stored", "", true, 0, 0},
    {"ChecksumStatus", "block=0:answer=1", true, 23, 1},
    {"VerificationStatus", "block=0:answer=2", true, 102, 2},
    {"FirstHalfStatus1", "block=0:at=first:answer=1", false, 23, 1},
    {"FirstHalfStatus2", "block=0:at=first:answer=2", false, 102, 2},
    {"FirstHalfStatus19", "block=0:at=first:answer=19", false, 46, 19},
    {"FirstHalfStatus6", "block=0:at=first:answer=6", false, 23, 6},
    {"FirstHalfStatus122", "block=0:at=first:answer=122", false, 222, 0},
    {"Nak", "block=0:at=prefix:nak", false, 24, 0x15},
    {"FirstAnswer1", "block=0:at=prefix:answer=1", false, 101, 1},
    {"FirstAnswer101", "block=0:at=prefix:answer=101", false, 201, 101},
    {"FirstAnswer200", "block=0:at=prefix:answer=200", false, 26, 200},
    {"FirstAnswer7", "block=0:at=prefix:answer=7", false, 23, 7},
};

// Each of the 13 cases runs on both line kinds, giving 26 tests named after the line kind and the
// case.
INSTANTIATE_TEST_SUITE_P(Faults, PrinterAnswerTest,
                         testing::Combine(testing::Values(LineKind::VirtualPair,
                                                          LineKind::PseudoTerminal),
                                          testing::ValuesIn(AnswerCases)),
                         [](const auto& info) {
                           return std::string(drivertest::LineKindName(std::get<0>(info.param))) +
                                  "_" + std::get<1>(info.param).name;
                         });

TEST_P(PrinterTransactionTest, NakStopsBeforeAnyDataByte) {
  Open("block=0:at=prefix:nak");
  SendFirstHalf(MakeBlock(0));
  EXPECT_EQ(driver::Driver.DriverError, 24);
  // A status command behind it: once it is answered, every byte the driver wrote before it
  // has reached the printer, so a data byte sent after the NAK would be counted by now.
  driver::DispatchCommand(155, 1, 0, 0);
  // Also shows that the dispatch removed the 24 left by the refused command.
  ASSERT_EQ(driver::Driver.DriverError, 0);
  const printersim::Snapshot state = printer_->Simulator().State();
  // Two prefixes of two bytes each, ESC 1 and ESC 155. Had the 130 data bytes followed the NAK,
  // the count would be 134.
  EXPECT_EQ(state.counters.bytesReceived, 4U);
  EXPECT_EQ(state.counters.strayBytes, 0U);
  // Calling back() on an empty list is undefined, so the test must stop here if nothing was
  // recorded.
  ASSERT_FALSE(state.exchanges.empty());
  EXPECT_EQ(state.exchanges.back().command, 155);
}

TEST_P(PrinterTransactionTest, SilentPrinterGives21AfterTheReadTimeout) {
  Open("block=0:at=prefix:silent");
  const auto start = std::chrono::steady_clock::now();
  SendFirstHalf(MakeBlock(0));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(driver::Driver.DriverError, 21);
  // The read time-out is set to one second. The lower bound leaves some slack for timer precision,
  // and the upper one allows for a busy machine while still catching a hang.
  EXPECT_GE(elapsed, 800ms);
  EXPECT_LT(elapsed, 5s);
}

INSTANTIATE_TEST_SUITE_P(Lines, PrinterTransactionTest,
                         testing::Values(LineKind::VirtualPair, LineKind::PseudoTerminal),
                         [](const auto& info) { return drivertest::LineKindName(info.param); });

// A printer that holds CTS low: the first byte cannot leave within the write time-out.
TEST(PrinterCtsTest, WriteHeldByCtsGives20) {
  // Runs on the virtual pair only, because the CTS override needs the modem object, which a
  // pseudo-terminal line does not have.
  drivertest::ResetDriver();
  PrinterLine printer(LineKind::VirtualPair, "");
  // CTS is forced low before the connection is opened, so the driver does not see it high at any
  // moment of the command.
  printer.Modem()->OverrideLine(platform::virtual_pair::VirtualNullModem::End::A,
                                platform::MS_CTS_ON, false);
  driver::Driver.PortNumber = kPrinterCom;
  driver::Driver.LineSpeed = 38400;
  driver::Driver.WriteTimeout = 1;
  driver::OpenConnection();
  ASSERT_TRUE(driver::Driver.PortOpen);
  const auto start = std::chrono::steady_clock::now();
  SendFirstHalf(MakeBlock(0));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(driver::Driver.DriverError, 20);
  EXPECT_GE(elapsed, 800ms);
  EXPECT_LT(elapsed, 5s);
  // A command counts even when not one of its bytes could leave.
  EXPECT_EQ(driver::Driver.TransactionCount, 1U);
  drivertest::ResetDriver();
  EXPECT_EQ(printer.Simulator().State().counters.bytesReceived, 0U);
}

// ---- The printer command table against the printer

// One command of the table as a printer with a given profile answers it.
struct TableCase {
  // Serves as the second half of the test name, after the line kind.
  const char* name;
  driver::PrinterCommand command;
  Bytes data;
  // Adjusts a default profile before the printer is built; nullptr leaves the defaults as they
  // are.
  std::function<void(printersim::DeviceProfile&)> profile;
  int error;
  // Its length also sets how many positions are compared. The ACK is absent because the second
  // answer byte replaces it at position 2.
  Bytes answer;  // CommandBuffer from position 2
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class CommandTableTest : public testing::TestWithParam<std::tuple<LineKind, TableCase>> {
 protected:
  void TearDown() override {
    drivertest::ResetDriver();
    printer_.reset();
  }
  std::unique_ptr<PrinterLine> printer_;
};

// The lengths of each command match what the printer sends: every byte it answers is read,
// and nothing is waited for that it does not send.
TEST_P(CommandTableTest, LengthsMatchThePrintersAnswer) {
  const auto& [kind, c] = GetParam();
  printersim::DeviceProfile profile;
  // Calling an empty std::function throws, so cases without an adjustment must be skipped here.
  if (c.profile) {
    c.profile(profile);
  }
  drivertest::ResetDriver();
  printer_ = std::make_unique<PrinterLine>(kind, "", profile);
  driver::Driver.PortNumber = kPrinterCom;
  driver::Driver.LineSpeed = 38400;
  driver::Driver.ReadTimeout = 1;
  driver::OpenConnection();
  ASSERT_TRUE(driver::Driver.PortOpen);
  // The driver sends S bytes from the buffer however many were put there, so a case with the wrong
  // data length would send leftovers.
  ASSERT_EQ(c.data.size(), c.command.s);
  PutData(c.data);
  driver::DispatchCommand(c.command);
  EXPECT_EQ(driver::Driver.DriverError, c.error);
  const Bytes answer(Driver.CommandBuffer.begin() + 2,
                     Driver.CommandBuffer.begin() + 2 + c.answer.size());
  EXPECT_EQ(answer, c.answer);
  printer_->Simulator().WaitFor([](const printersim::Snapshot& s) { return !s.exchanges.empty(); },
                                2s);
  const printersim::Snapshot state = printer_->Simulator().State();
  ASSERT_EQ(state.exchanges.size(), 1U);
  EXPECT_EQ(state.exchanges[0].command, c.command.code);
  EXPECT_EQ(state.exchanges[0].data, c.data);
  // Only a command that succeeded has its full answer of R + T bytes. In DeviceTypeUnknown the
  // printer refuses with NAK, so that sum does not apply.
  if (c.error == 0) {
    EXPECT_EQ(state.exchanges[0].sent.size(), std::size_t{c.command.r} + c.command.t);
  }
}

// Takes the characters alone, without a terminating zero, as they stand in an answer.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The head is taken by value and extended, so calls can be nested to chain several parts.
Bytes Joined(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

const TableCase TableCases[] = {
    {"Status155", driver::kStatusQuery155, {}, nullptr, 0, {0x01}},
    {"Status148", driver::kStatusQuery148, {}, [](auto& p) { p.status148 = 0x24; }, 0, {0x24}},
    {"Status149", driver::kStatusQuery149, {}, [](auto& p) { p.status149 = 0x81; }, 0, {0x81}},
    {"Status150", driver::kStatusQuery150, {}, nullptr, 0, {0x40}},
    {"Pending",
     driver::kPendingQuery,
     {},
     [](auto& p) {
       // Two distinct values, so that swapped bytes would be noticed.
       p.pending102[0] = 3;
       p.pending102[1] = 4;
     },
     0,
     {3, 4}},
    {"Key", driver::kKeyPress, {0x31, 0xCE}, nullptr, 0, {0}},
    // After status 0 the kind byte lands at position 2 and the characters follow it.
    {"Text",
     driver::kTextQuery,
     {5},
     [](auto& p) {
       // Index 5 is the data byte the command sends. The kind byte, 15 characters and 25 spaces
       // make 41 expected positions.
       p.texts[5] = {0, "DRUKARKA GOTOWA"};
     },
     0,
     Joined(Joined({0}, Text("DRUKARKA GOTOWA")), Bytes(25, ' '))},
    {"ShortText",
     driver::kTextQuery,
     {6},
     [](auto& p) {
       // Also 41 positions: the kind byte, six characters padded with 14 spaces to 20, then 20
       // zeros.
       p.texts[6] = {1, "KASA 1"};
     },
     0,
     Joined(Joined(Joined({1}, Text("KASA 1")), Bytes(14, ' ')), Bytes(20, 0))},
    {"DeviceType", driver::kDeviceTypeQuery, {}, nullptr, 0, {0x74, 3, 'A'}},
    {"DeviceTypeUnknown",
     driver::kDeviceTypeQuery,
     {},
     [](auto& p) { p.knowsCommand254 = false; },
     24,
     {0x15}},
    {"TypeCode", driver::kTypeCodeQuery, {}, nullptr, 0, {0x74}},
    {"Version", driver::kVersionQuery, {}, nullptr, 0, {0x30}},
    {"Identifier", driver::kIdentifierQuery, {}, nullptr, 0, Text("ABC12345678")},
    {"LongIdentifier",
     driver::kLongIdentifierQuery,
     {},
     [](auto& p) {
       // The profile is changed as a whole for this command. The identifier has twelve characters,
       // one more than in the Identifier case, so a length taken from that command would cut it
       // short.
       p.typeCode = 0x65;
       p.version = 1;
       p.letter = 'A';
       p.identifier = "XYZ123456789";
     },
     0,
     Text("XYZ123456789")},
    {"DeviceNumber", driver::kDeviceNumberQuery, {}, nullptr, 0, Text("07")},
};

// The 15 commands run on both line kinds, which makes 30 tests.
INSTANTIATE_TEST_SUITE_P(Commands, CommandTableTest,
                         testing::Combine(testing::Values(LineKind::VirtualPair,
                                                          LineKind::PseudoTerminal),
                                          testing::ValuesIn(TableCases)),
                         [](const auto& info) {
                           return std::string(drivertest::LineKindName(std::get<0>(info.param))) +
                                  "_" + std::get<1>(info.param).name;
                         });

}  // namespace
