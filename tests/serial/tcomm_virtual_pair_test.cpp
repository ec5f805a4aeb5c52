// The port on one end of the in-process null-modem pair, the far end driven by the test: line
// channels by DTR and RTS, the modem status, line errors reported through the watcher's
// hand-off to the main thread, and transfers that go on after a line error.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "platform/comm/comm_device.h"
#include "platform/comm/virtual/virtual_null_modem.h"
#include "platform/last_error.h"
#include "platform/thread.h"
#include "serial/error_record.h"
#include "serial/tcomm.h"
#include "serial/unit_state.h"
#include "serial_fixture.h"
#include "wait_until.h"
#include "winseria.h"

namespace {

using End = platform::virtual_pair::VirtualNullModem::End;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kCom = 5;
constexpr std::uint32_t kFarTimeoutMs = 2000;
// How long a loop gives a byte and its hand-off to arrive; it ends as soon as they have, so a
// loaded machine (or a sanitizer) only makes it take longer, not fail.
constexpr auto kSettleTime = std::chrono::seconds(10);

class VirtualPair : public testing::Test {
 protected:
  void SetUp() override {
    pair_.BindCom(kCom, End::A);
    ASSERT_EQ(InitializePort(kCom, 38400, 3, 3), 0);
    far_ = platform::OpenCommDevice(pair_.DevicePath(End::B), false);
    ASSERT_NE(far_, platform::kInvalidDevice);
    platform::CommTimeouts timeouts;
    timeouts.readTotalConstant = kFarTimeoutMs;
    timeouts.writeTotalConstant = kFarTimeoutMs;
    ASSERT_TRUE(platform::SetTimeouts(far_, timeouts));
  }
  void TearDown() override {
    EXPECT_EQ(UnInitializePort(), 0);
    if (far_ != platform::kInvalidDevice) platform::CloseDevice(far_);
    pair_.Unbind(kCom);
  }

  bool FarWrite(std::uint8_t byte) {
    platform::AsyncTransfer transfer;
    transfer.completion = platform::CreateEvent(true, false);
    std::uint32_t written = 0;
    return platform::StartWrite(far_, &byte, 1, written, transfer) && written == 1;
  }
  std::optional<std::uint8_t> FarRead() {
    platform::AsyncTransfer transfer;
    transfer.completion = platform::CreateEvent(true, false);
    std::uint8_t byte = 0;
    std::uint32_t read = 0;
    if (!platform::StartRead(far_, &byte, 1, read, transfer) || read != 1) return std::nullopt;
    return byte;
  }

  // Carries out the watcher's hand-offs, as the main thread's queue check does, until the
  // last-error record holds `text` or time runs out.
  bool HandOffsReport(const std::string& text) {
    return testsupport::WaitUntil(
        [&] {
          platform::ProcessHandoffs();
          return winseria::CurrentError().text == text;
        },
        kSettleTime);
  }

  platform::virtual_pair::VirtualNullModem pair_;
  platform::DeviceHandle far_ = platform::kInvalidDevice;
};

// Carries out the watcher's hand-offs until the break on the line has been cleared into the
// port's errors, or time runs out.
void BreakHandedOff(const winseria::TComm& port) {
  testsupport::WaitUntil(
      [&] {
        platform::ProcessHandoffs();
        return (port.CommErrors & platform::CE_BREAK) != 0;
      },
      kSettleTime);
}

struct ChannelCase {
  std::uint8_t channel;
  bool dtr;
  bool rts;
};
void PrintTo(const ChannelCase& c, std::ostream* os) { *os << "channel " << int(c.channel); }

class Channels : public VirtualPair, public testing::WithParamInterface<ChannelCase> {};

TEST_P(Channels, AreSelectedByDtrAndRts) {
  // Start from the opposite lines, so that both calls must take effect.
  ASSERT_NE(GetParam().dtr ? ClearDTRLine() : SetDTRLine(), 0);
  ASSERT_NE(GetParam().rts ? ClearRTSLine() : SetRTSLine(), 0);
  EXPECT_TRUE(UstawKanalWinseria(GetParam().channel));
  EXPECT_EQ(pair_.DtrOf(End::A), GetParam().dtr);
  EXPECT_EQ(pair_.RtsOf(End::A), GetParam().rts);
}

INSTANTIATE_TEST_SUITE_P(OneToFour, Channels,
                         testing::Values(ChannelCase{1, false, true}, ChannelCase{2, true, true},
                                         ChannelCase{3, false, false}, ChannelCase{4, true, false}),
                         [](const testing::TestParamInfo<ChannelCase>& info) {
                           return "Channel" + std::to_string(info.param.channel);
                         });

// A device that keeps its parity whatever it is asked for (an adapter without that parity):
// the change is refused with the unit's text for the control block and 87, not reported as
// made; a parity the device takes goes through.
TEST_F(VirtualPair, AParityTheDeviceDoesNotTakeIsRefused) {
  pair_.KeepParity(End::A, platform::kNoParity);
  EXPECT_FALSE(ChangeParity(platform::kEvenParity));
  const auto reported = serial_test::TakeReportedError();
  EXPECT_EQ(reported.code, 87);
  EXPECT_EQ(reported.text, serial_test::Cp1250("Błąd podczas aktualizacji bloku kontroli danych."));
  EXPECT_TRUE(ChangeParity(platform::kNoParity));
  pair_.KeepParity(End::A, std::nullopt);
  EXPECT_TRUE(ChangeParity(platform::kEvenParity));
}

TEST_F(VirtualPair, AnUnknownChannelChangesNoLineButStillPauses) {
  ASSERT_TRUE(UstawKanalWinseria(2));
  for (const std::uint8_t channel : {std::uint8_t{0}, std::uint8_t{5}, std::uint8_t{255}}) {
    const auto start = Clock::now();
    EXPECT_FALSE(UstawKanalWinseria(channel));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1));
    EXPECT_TRUE(pair_.DtrOf(End::A));
    EXPECT_TRUE(pair_.RtsOf(End::A));
  }
}

TEST_F(VirtualPair, ModemStatusShowsTheFarSidesLines) {
  ASSERT_TRUE(platform::LineFunction(far_, platform::kSetRts));
  ASSERT_TRUE(platform::LineFunction(far_, platform::kSetDtr));
  EXPECT_EQ(ModemStatus(), 0x10 | 0x20 | 0x80);
  ASSERT_TRUE(platform::LineFunction(far_, platform::kClearRts));
  EXPECT_EQ(ModemStatus(), 0x20 | 0x80);
  pair_.OverrideLine(End::A, platform::MS_RING_ON, true);
  EXPECT_EQ(ModemStatus(), 0x20 | 0x40 | 0x80);
  ASSERT_TRUE(platform::LineFunction(far_, platform::kClearDtr));
  pair_.OverrideLine(End::A, platform::MS_RING_ON, std::nullopt);
  EXPECT_EQ(ModemStatus(), 0);
}

// The port object hands out the device it has open: the one the unit's slot shows, and a byte
// written on it reaches the far end.
TEST_F(VirtualPair, GetHandleIsTheDeviceThePortHasOpen) {
  ASSERT_TRUE(platform::LineFunction(far_, platform::kSetRts));  // CTS on for our output
  const platform::DeviceHandle handle = winseria::PortInSlot(1)->GetHandle();
  ASSERT_NE(handle, platform::kInvalidDevice);
  EXPECT_EQ(static_cast<WinseriaHandle>(handle), GetCOMHandle(1));
  const std::uint8_t byte = 0xA5;
  platform::AsyncTransfer transfer;
  transfer.completion = platform::CreateEvent(true, false);
  std::uint32_t written = 0;
  if (!platform::StartWrite(handle, &byte, 1, written, transfer)) {
    ASSERT_EQ(platform::LastError(), platform::kErrorIoPending);
    ASSERT_TRUE(platform::GetTransferResult(handle, transfer, written, true));
  }
  EXPECT_EQ(written, 1u);
  EXPECT_EQ(FarRead(), std::optional<std::uint8_t>(byte));
}

TEST_F(VirtualPair, BytesCrossBothWays) {
  ASSERT_TRUE(platform::LineFunction(far_, platform::kSetRts));  // CTS on for our output
  for (int byte = 0; byte < 256; ++byte) {
    ASSERT_EQ(WriteByte(static_cast<std::uint8_t>(byte)), 1) << byte;
    ASSERT_EQ(FarRead(), std::optional<std::uint8_t>(static_cast<std::uint8_t>(byte)));
    ASSERT_TRUE(FarWrite(static_cast<std::uint8_t>(255 - byte)));
    std::uint8_t value = 0;
    ASSERT_EQ(ReadByte(&value), 1) << byte;
    ASSERT_EQ(value, 255 - byte);
  }
}

struct LineErrorCase {
  const char* name;
  std::uint32_t errors;
  const char* utf8;
};
void PrintTo(const LineErrorCase& c, std::ostream* os) { *os << c.name; }

class LineErrors : public VirtualPair, public testing::WithParamInterface<LineErrorCase> {};

TEST_P(LineErrors, AreReportedThroughTheWatchersHandOff) {
  pair_.InjectLineError(End::A, GetParam().errors);
  ASSERT_TRUE(FarWrite(0x55));
  EXPECT_TRUE(HandOffsReport(serial_test::Cp1250(GetParam().utf8)));
}

TEST_F(VirtualPair, ABreakIsClearedButReportedOnlyWithALaterErrEvent) {
  const winseria::TComm& port = *winseria::PortInSlot(1);
  pair_.InjectBreak(End::A);  // EV_BREAK, which is no EV_ERR
  BreakHandedOff(port);
  ASSERT_NE(port.CommErrors & platform::CE_BREAK, 0u);
  EXPECT_EQ(winseria::CurrentError().text, "");
  pair_.InjectLineError(End::A, platform::CE_FRAME);
  ASSERT_TRUE(FarWrite(0x55));
  // Both are reported with the EV_ERR, in table order: the frame error's text comes last.
  EXPECT_TRUE(HandOffsReport(serial_test::Cp1250("Urządzenie wykryło błąd ramki (CE_FRAME).")));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LineErrors,
    testing::Values(LineErrorCase{"Parity", platform::CE_RXPARITY,
                                  "Urządzenie wykryło błąd parzystości (CE_RXPARITY)."},
                    LineErrorCase{"Frame", platform::CE_FRAME,
                                  "Urządzenie wykryło błąd ramki (CE_FRAME)."},
                    LineErrorCase{"Overrun", platform::CE_OVERRUN, "Zgubiono znaki (CE_OVERRUN)."}),
    [](const testing::TestParamInfo<LineErrorCase>& info) { return std::string(info.param.name); });

TEST_F(VirtualPair, ErrorsClearedWithoutTheirErrEventAreReportedWithTheNextOne) {
  winseria::TComm& port = *winseria::PortInSlot(1);
  pair_.InjectBreak(End::A);
  BreakHandedOff(port);
  ASSERT_NE(port.CommErrors & platform::CE_BREAK, 0u);  // cleared by the EV_BREAK hand-off
  winseria::ClearError();
  port.ProcessCommEvents(*port.EventThread, platform::EV_ERR);  // the device has no error now
  const auto reported = winseria::CurrentError();
  EXPECT_EQ(reported.text, serial_test::Cp1250("Urządzenie wykryło stan BREAK (CE_BREAK)."));
  EXPECT_EQ(reported.code, 16);
  winseria::ClearError();
  port.ProcessCommEvents(*port.EventThread, platform::EV_ERR);  // reported once only
  EXPECT_EQ(winseria::CurrentError().text, "");
}

TEST_F(VirtualPair, TransfersGoOnAfterAParityError) {
  ASSERT_TRUE(platform::LineFunction(far_, platform::kSetRts));
  pair_.InjectLineError(End::A, platform::CE_RXPARITY);
  ASSERT_TRUE(FarWrite(0x55));  // arrives with the error; abort on error stops transfers
  ASSERT_TRUE(FarWrite(0xA5));
  // The transfers meet the error (and fail at once) until the watcher has handed it off and
  // the main thread, in its next transfer, has carried that out; then the line works again.
  std::uint8_t value = 0;
  const bool recovered = testsupport::WaitUntil(
      [&] {
        if (ReadByte(&value) != 1) return false;
        if (value == 0xA5) return true;
        EXPECT_EQ(value, 0x55);
        return false;
      },
      kSettleTime);
  ASSERT_TRUE(recovered);
  for (int byte = 0; byte < 64; ++byte) {
    ASSERT_EQ(WriteByte(static_cast<std::uint8_t>(byte)), 1) << byte;
    ASSERT_EQ(FarRead(), std::optional<std::uint8_t>(static_cast<std::uint8_t>(byte)));
    ASSERT_TRUE(FarWrite(static_cast<std::uint8_t>(byte ^ 0xFF)));
    ASSERT_EQ(ReadByte(&value), 1) << byte;
    ASSERT_EQ(value, byte ^ 0xFF);
  }
}

}  // namespace
