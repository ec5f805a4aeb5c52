// The printer's presence, status, keypad and texts against the printer simulator on the
// virtual null-modem pair, whose handshake lines the simulated printer drives: the handshake
// probe with each behaviour of the printer's lines (and on a pseudo-terminal, which has none),
// the presence check switched off, every condition of the status query, a failed status
// command, the keys the printer received with the pauses between them, and the text kinds.
// Covers keypad.cpp and printer_text.cpp besides printer_presence.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "driver/connection/connection.h"
#include "driver/presence/keypad.h"
#include "driver/presence/printer_presence.h"
#include "driver/presence/printer_text.h"
#include "driver/state/driver_state.h"
#include "platform/comm/virtual/virtual_null_modem.h"
#include "test_support.h"
#include "tools/printer-sim/printer_simulator.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using drivertest::LineKind;
using platform::virtual_pair::VirtualNullModem;
using printersim::Handshake;
using Bytes = std::vector<std::uint8_t>;

constexpr int kPrinterCom = 6;
constexpr auto kPause = 100ms;
constexpr auto kExchangeWait = 2s;

// A printer simulator at the far end of a test line and the driver's connection to it.
class Printer {
 public:
  Printer(LineKind kind, Handshake handshake, const std::string& faults = "",
          printersim::DeviceProfile profile = {}) {
    printersim::SimulatorOptions options;
    options.handshake = handshake;
    options.profile = std::move(profile);
    std::string error;
    if (auto rules = printersim::ParseFaultScript(faults, error); rules) {
      options.faults = *rules;
    } else if (!faults.empty()) {
      throw std::runtime_error(error);
    }
    simulator_ = std::make_unique<printersim::PrinterSimulator>(std::move(options));
    bool attached = false;
    if (kind == LineKind::VirtualPair) {
      line_ = std::make_unique<drivertest::TestLine>(kind, kPrinterCom);
      attached = simulator_->AttachVirtualEnd(*line_->Modem(), VirtualNullModem::End::B, error);
    } else {
      attached =
          simulator_->AttachPseudoTerminal(drivertest::DosDevicesDirectory(), kPrinterCom, error);
    }
    if (!attached || !simulator_->Start()) {
      throw std::runtime_error("printer simulator not attached: " + error);
    }
    drivertest::ResetDriver();
    driver::Driver.PortNumber = kPrinterCom;
    driver::Driver.LineSpeed = 38400;
    driver::Driver.ReadTimeout = 1;
    driver::Driver.WriteTimeout = 1;
    driver::OpenConnection();
    if (!driver::Driver.PortOpen) throw std::runtime_error("the connection did not open");
  }
  ~Printer() {
    drivertest::ResetDriver();
    simulator_->Stop();
  }

  printersim::PrinterSimulator& Simulator() { return *simulator_; }
  VirtualNullModem& Modem() { return *line_->Modem(); }

  // The device's record once it holds `count` exchanges.
  printersim::Snapshot WaitForExchanges(std::size_t count) {
    simulator_->WaitFor(
        [count](const printersim::Snapshot& s) { return s.exchanges.size() >= count; },
        kExchangeWait);
    return simulator_->State();
  }

 private:
  std::unique_ptr<drivertest::TestLine> line_;
  std::unique_ptr<printersim::PrinterSimulator> simulator_;
};

// ---- Presence

struct PresenceCase {
  const char* name;
  Handshake handshake;
  int error;
  std::int32_t presenceStatus;
};
void PrintTo(const PresenceCase& c, std::ostream* os) { *os << c.name; }

class PresenceTest : public testing::TestWithParam<PresenceCase> {};

// The status query begins with the presence check; a printer that fails it hears nothing.
TEST_P(PresenceTest, TellsThePrinterByItsLines) {
  const PresenceCase& c = GetParam();
  Printer printer(LineKind::VirtualPair, c.handshake);
  const auto started = Clock::now();
  EXPECT_EQ(driver::QueryPrinterStatus(), c.error == 0);
  const auto took = Clock::now() - started;
  EXPECT_EQ(driver::Driver.DriverError, c.error);
  EXPECT_EQ(driver::Presence.PresenceStatus, c.presenceStatus);
  EXPECT_FALSE(printer.Modem().RtsOf(VirtualNullModem::End::A)) << "RTS is left dropped";
  // A probe waits 100 ms after each of its two RTS changes; a failed check probes twice. The
  // upper bound only catches a hang.
  EXPECT_GE(took, (c.error == 0 ? 2 : 4) * kPause);
  EXPECT_LT(took, 2s);
  if (c.error != 0) {
    EXPECT_EQ(printer.Simulator().State().counters.bytesReceived, 0U);
  }
}

const PresenceCase kPresenceCases[] = {
    {"DsrFollowsRts", Handshake::DsrFollowsRts, 0, driver::kPresenceOk},
    {"DsrStaysOn", Handshake::LinesOn, 57, driver::kPresenceNoHandshake},
    {"DsrStaysOff", Handshake::DsrOff, 57, driver::kPresenceNoHandshake},
    {"CarrierOff", Handshake::NoCarrier, 57, driver::kPresenceNoCarrier},
};
INSTANTIATE_TEST_SUITE_P(Lines, PresenceTest, testing::ValuesIn(kPresenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PresenceCheck, SwitchedOffNeverFails) {
  Printer printer(LineKind::VirtualPair, Handshake::DsrOff);
  driver::Presence.PresenceCheckEnabled = false;
  driver::Presence.PresenceStatus = driver::kPresenceNoCarrier;
  driver::CheckPrinterPresence();
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(driver::Presence.PresenceStatus, driver::kPresenceOk);
  EXPECT_TRUE(driver::QueryPrinterStatus()) << "the status commands run without the probe";
}

TEST(PresenceCheck, APseudoTerminalShowsNoPrinterOnItsLines) {
  // Its DSR reads on whatever RTS does, so the probe never passes.
  Printer printer(LineKind::PseudoTerminal, Handshake::LinesOn);
  EXPECT_FALSE(driver::ProbeHandshake());
}

// ---- Status query

struct StatusCase {
  const char* name;
  std::uint8_t status155;
  std::uint8_t status148;
  std::uint8_t status149;
  std::uint8_t status150;
  std::array<std::uint8_t, 2> pending;
  int error;
  std::int32_t presenceStatus;
};

// A ready printer: 155 bit 0 and 150 bit 6 set, nothing else.
constexpr StatusCase kStatusCases[] = {
    {"ready", 0x01, 0, 0, 0x40, {0, 0}, 0, driver::kPresenceOk},
    {"1: 155 bit 0 clear", 0x00, 0, 0, 0x40, {0, 0}, 57, driver::kPresenceOffLine},
    {"2: 155 bit 2 set", 0x05, 0, 0, 0x40, {0, 0}, 57, driver::kPresence155Bit2},
    {"3: 149 bit 2 set", 0x01, 0, 0x04, 0x40, {0, 0}, 47, driver::kPresenceChecking},
    {"4: 148 bit 4 set", 0x01, 0x10, 0, 0x40, {0, 0}, 101, driver::kPresenceChecking},
    {"5: 149 bit 1 set", 0x01, 0, 0x02, 0x40, {0, 0}, 48, driver::kPresenceChecking},
    {"6: 149 bit 6 set", 0x01, 0, 0x40, 0x40, {0, 0}, 57, driver::kPresence149Bit6},
    {"7: 148 bit 1 set", 0x01, 0x02, 0, 0x40, {0, 0}, 57, driver::kPresence148Bit1},
    {"8: 149 bit 0 set", 0x01, 0, 0x01, 0x40, {0, 0}, 57, driver::kPresence149Bit0},
    {"9: 148 bit 3 set", 0x01, 0x08, 0, 0x40, {0, 0}, 57, driver::kPresence148Bit3},
    {"10: first pending byte", 0x01, 0, 0, 0x40, {1, 0}, 223, driver::kPresenceChecking},
    {"10: second pending byte", 0x01, 0, 0, 0x40, {0, 0x80}, 223, driver::kPresenceChecking},
    {"11: 150 bit 6 clear", 0x01, 0, 0, 0xBF, {0, 0}, 227, driver::kPresenceChecking},
    {"2 before 5", 0x05, 0, 0x02, 0x40, {0, 0}, 57, driver::kPresence155Bit2},
    {"4 before 9 and 11", 0x01, 0x18, 0, 0x00, {0, 0}, 101, driver::kPresenceChecking},
    {"every bit that is no condition", 0xFB, 0xE5, 0xB8, 0xFF, {0, 0}, 0, driver::kPresenceOk},
};

// Every case against one printer whose statuses change between them, so that the table costs
// one connection.
TEST(StatusQuery, TakesTheFirstConditionInNumberOrder) {
  Printer printer(LineKind::VirtualPair, Handshake::LinesOn);
  driver::Presence.PresenceCheckEnabled = false;
  for (const StatusCase& c : kStatusCases) {
    SCOPED_TRACE(c.name);
    printersim::DeviceProfile profile;
    profile.status155 = c.status155;
    profile.status148 = c.status148;
    profile.status149 = c.status149;
    profile.status150 = c.status150;
    profile.pending102[0] = c.pending[0];
    profile.pending102[1] = c.pending[1];
    printer.Simulator().SetProfile(profile);
    driver::Driver.DriverError = 0;
    EXPECT_EQ(driver::QueryPrinterStatus(), c.error == 0);
    EXPECT_EQ(driver::Driver.DriverError, c.error);
    EXPECT_EQ(driver::Presence.PresenceStatus, c.presenceStatus);
  }
  // Each query is the five commands in their order, without data.
  const auto state = printer.WaitForExchanges(5 * std::size(kStatusCases));
  ASSERT_EQ(state.exchanges.size(), 5 * std::size(kStatusCases));
  const Bytes commands = {155, 148, 149, 150, 102};
  for (std::size_t i = 0; i < state.exchanges.size(); ++i) {
    EXPECT_EQ(state.exchanges[i].command, commands[i % commands.size()]);
    EXPECT_TRUE(state.exchanges[i].data.empty());
  }
}

TEST(StatusQuery, StopsAtAFailedCommandWithItsCode) {
  Printer printer(LineKind::VirtualPair, Handshake::LinesOn, "cmd=102:nak");
  driver::Presence.PresenceCheckEnabled = false;
  EXPECT_FALSE(driver::QueryPrinterStatus());
  EXPECT_EQ(driver::Driver.DriverError, 24);
  EXPECT_EQ(driver::Presence.PresenceStatus, driver::kPresenceChecking);
}

// ---- Keypad

// The key codes the printer took, and for each key whether the driver paused after it: the
// time from the printer's answer to the next key's command (the last key has no next one).
struct Keys {
  Bytes codes;
  std::vector<bool> pausedAfter;
};

Keys KeysReceived(Printer& printer, std::size_t count) {
  const auto state = printer.WaitForExchanges(count);
  Keys keys;
  keys.codes = state.keys;
  for (std::size_t i = 0; i + 1 < state.exchanges.size(); ++i) {
    keys.pausedAfter.push_back(state.exchanges[i + 1].began - state.exchanges[i].answered >=
                               kPause);
  }
  return keys;
}

TEST(Keypad, PressesEveryKeyOfTheTableWithItsComplementAndNoOtherCharacter) {
  Printer printer(LineKind::VirtualPair, Handshake::LinesOn);
  driver::Driver.DriverError = 21;
  EXPECT_FALSE(driver::PressKey('A', true));
  EXPECT_FALSE(driver::TypeTextCodes(10, ""));
  EXPECT_FALSE(driver::TypeTextCodes(209, "")) << "'0' + 209 would be the menu key";
  EXPECT_EQ(driver::Driver.DriverError, 21);
  for (const driver::KeypadKey& key : driver::KeyCodeTable) {
    EXPECT_TRUE(driver::PressKey(key.character, false));
  }
  const auto state = printer.WaitForExchanges(driver::KeyCodeTable.size());
  ASSERT_EQ(state.exchanges.size(), driver::KeyCodeTable.size());
  for (std::size_t i = 0; i < driver::KeyCodeTable.size(); ++i) {
    const std::uint8_t code = driver::KeyCodeTable[i].code;
    EXPECT_EQ(state.exchanges[i].command, 249);
    EXPECT_EQ(state.exchanges[i].data, (Bytes{code, static_cast<std::uint8_t>(~code)}));
  }
  EXPECT_EQ(state.keys,
            (Bytes{0x0E, 0x0C, 0x14, 0x0D, 0x12, 0x0B, 0x13, 0x09, 0x11, 0x0A, 0x16, 0x15, 0x4D}));
  // The refused characters sent nothing: the printer heard the keys alone.
  EXPECT_EQ(state.counters.bytesReceived, 4 * driver::KeyCodeTable.size());
}

TEST(Keypad, TypesAByteValueAsThreeDigitsAndCarriageReturn) {
  Printer printer(LineKind::VirtualPair, Handshake::LinesOn);
  EXPECT_TRUE(driver::TypeByteValue(7, true));
  EXPECT_TRUE(driver::TypeByteValue(42, false));
  EXPECT_TRUE(driver::TypeByteValue(255, false));
  const Keys keys = KeysReceived(printer, 12);
  EXPECT_EQ(keys.codes,
            (Bytes{0x0E, 0x0E, 0x09, 0x16, 0x0E, 0x12, 0x14, 0x16, 0x14, 0x0B, 0x0B, 0x16}));
  // "0", "0", "7" without pause, the pause after the carriage return only.
  EXPECT_EQ(keys.pausedAfter, (std::vector<bool>{false, false, false, true, false, false, false,
                                                 false, false, false, false}));
}

TEST(Keypad, TypesAnItemAndItsTextCodesWithThePauses) {
  Printer printer(LineKind::VirtualPair, Handshake::LinesOn);
  EXPECT_TRUE(driver::TypeTextCodes(3, "AB"));
  // "3", "1", CR, then 65 as "0", "6", "5", CR, then 66 as "0", "6", "6", CR.
  const Keys keys = KeysReceived(printer, 11);
  EXPECT_EQ(keys.codes, (Bytes{0x0D, 0x0C, 0x16, 0x0E, 0x13, 0x0B, 0x16, 0x0E, 0x13, 0x13, 0x16}));
  EXPECT_EQ(keys.pausedAfter,
            (std::vector<bool>{true, true, true, false, false, false, true, false, false, false}));
}

TEST(Keypad, PressesTheStartSequence) {
  Printer printer(LineKind::VirtualPair, Handshake::LinesOn);
  EXPECT_TRUE(driver::PressStartSequence());
  const Keys keys = KeysReceived(printer, 13);
  // Ten escape keys, then 0x01, "7" and carriage return.
  EXPECT_EQ(keys.codes,
            (Bytes{0x15, 0x15, 0x15, 0x15, 0x15, 0x15, 0x15, 0x15, 0x15, 0x15, 0x4D, 0x09, 0x16}));
  EXPECT_EQ(keys.pausedAfter, std::vector<bool>(12, true));
}

TEST(Keypad, AKeyThePrinterRefusesEndsTheSequence) {
  Printer printer(LineKind::VirtualPair, Handshake::LinesOn, "cmd=249:nak");
  EXPECT_FALSE(driver::TypeByteValue(7, true));
  EXPECT_EQ(driver::Driver.DriverError, 24);
  // The refused first digit was the only key sent.
  const auto state = printer.Simulator().State();
  EXPECT_EQ(state.exchanges.size(), 1U);
  EXPECT_TRUE(state.keys.empty());
}

// ---- Texts

TEST(PrinterText, ReadsAndMatchesTheCharactersOfItsKind) {
  printersim::DeviceProfile profile;
  profile.texts[0] = {0, "LONG TEXT"};
  profile.texts[1] = {1, "SHORT TEXT THAT IS CUT AT TWENTY"};
  profile.texts[2] = {2, "NO KIND"};
  profile.texts[3] = {0, std::string("AB\0CD", 5)};
  profile.texts[5] = {1, "SKLEP"};
  Printer printer(LineKind::VirtualPair, Handshake::LinesOn, "", profile);

  driver::PrinterTextStore text;
  std::size_t length = 0;
  ASSERT_TRUE(driver::ReadPrinterText(0, text, length));
  EXPECT_EQ(length, 40U);
  EXPECT_EQ(std::string(text.data()), "LONG TEXT" + std::string(31, ' '));

  ASSERT_TRUE(driver::ReadPrinterText(1, text, length));
  EXPECT_EQ(length, 20U);
  EXPECT_EQ(std::string(text.data()), "SHORT TEXT THAT IS C");

  text.fill('x');
  EXPECT_FALSE(driver::ReadPrinterText(2, text, length));
  EXPECT_EQ(driver::Driver.DriverError, 23);
  EXPECT_EQ(length, 0U);
  EXPECT_EQ(text, driver::PrinterTextStore{});

  // A zero byte ends the text as a text; the count keeps every character.
  ASSERT_TRUE(driver::ReadPrinterText(3, text, length));
  EXPECT_EQ(std::string(text.data()), "AB");
  EXPECT_EQ(std::string(text.data(), length), std::string("AB\0CD", 5) + std::string(35, ' '));
  EXPECT_EQ(text[length], '\0');

  EXPECT_TRUE(driver::PrinterTextMatches(5, "SKLEP" + std::string(15, ' ')));
  EXPECT_FALSE(driver::PrinterTextMatches(5, "SKLEP"));
  EXPECT_TRUE(driver::PrinterTextMatches(3, "AB"));
  EXPECT_FALSE(driver::PrinterTextMatches(2, "NO KIND" + std::string(33, ' ')));
  EXPECT_EQ(driver::Driver.DriverError, 23);
}

}  // namespace
