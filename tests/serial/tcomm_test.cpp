// The port object before it is opened: its defaults, Configure, the parity taken from the
// unit's default, the flag word, and the operations that do nothing on a closed port.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/comm/comm_device.h"
#include "serial/tcomm.h"
#include "serial/unit_state.h"
#include "serial_fixture.h"

namespace {

using winseria::TComm;

// Builds port objects on the stack and checks their public fields and return values without ever
// opening a device. Parity and the flag word depend on the global Unit, so the tests that vary it
// save the old value, set their own, run the port code and restore it before checking. Without
// that restore a later test would see the changed value; this one relies on the unit's initial
// parity of 2.
TEST(PortObject, StartsClosedWithTheDefaults) {
  TComm port;
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(port.Handle, platform::kInvalidDevice);
  EXPECT_EQ(port.GetHandle(), platform::kInvalidDevice);
  EXPECT_EQ(port.PortName, "Comm2");
  EXPECT_EQ(port.ComNumber, 0);
  EXPECT_EQ(port.Events, 0x1FF);
  EXPECT_EQ(port.BaudRate, 0);
  EXPECT_EQ(port.Parity, 2u);  // the unit starts with even parity
  EXPECT_EQ(port.StopBits, 0u);
  EXPECT_EQ(port.ByteSize, 8u);
  EXPECT_EQ(port.InQueueSize, 4096u);
  EXPECT_EQ(port.OutQueueSize, 2048u);
  EXPECT_EQ(port.EventThread, nullptr);
  EXPECT_EQ(port.TransferThread, nullptr);
  EXPECT_FALSE(winseria::IsOpen(nullptr));
}

// The second call shows that Configure can be repeated: COM255 replaces COM7, and no such device
// has to exist.
TEST(PortObject, ConfigureStoresTheValuesAndTheName) {
  TComm port;
  EXPECT_EQ(port.Configure(7, 38400, 3, 5), 0);
  EXPECT_EQ(port.PortName, "COM7");
  EXPECT_EQ(port.ComNumber, 7);
  EXPECT_EQ(port.BaudRate, 38400);
  EXPECT_EQ(port.WriteTimeoutSeconds, 3);
  EXPECT_EQ(port.ReadTimeoutSeconds, 5);
  EXPECT_EQ(port.Configure(255, 9600, 0, 0), 0);
  EXPECT_EQ(port.PortName, "COM255");
  EXPECT_FALSE(port.IsOpen());
}

struct ParityCase {
  std::uint8_t defaultParity;
  std::uint32_t parity;
};
// The cast is needed because a std::uint8_t would be streamed as a character.
void PrintTo(const ParityCase& c, std::ostream* os) { *os << "default " << int(c.defaultParity); }

class ParityFromDefault : public testing::TestWithParam<ParityCase> {};

// The port must be constructed between setting and restoring the default, since its constructor
// takes the parity over. A default of 3 gives parity 2, and restoring the unit afterwards does not
// change the port.
TEST_P(ParityFromDefault, NoneAndOddAreKeptAndAnythingElseIsEven) {
  const std::uint8_t saved = winseria::Unit.DefaultParity;
  winseria::Unit.DefaultParity = GetParam().defaultParity;
  TComm port;
  winseria::Unit.DefaultParity = saved;
  EXPECT_EQ(port.Parity, GetParam().parity);
}

INSTANTIATE_TEST_SUITE_P(Codes, ParityFromDefault,
                         testing::Values(ParityCase{0, 0}, ParityCase{1, 1}, ParityCase{2, 2},
                                         ParityCase{3, 2}, ParityCase{4, 2}, ParityCase{255, 2}),
                         [](const testing::TestParamInfo<ParityCase>& info) {
                           // The name comes from the default, so each default may appear only once
                           // in the list.
                           return "Default" + std::to_string(info.param.defaultParity);
                         });

struct FlagWordCase {
  std::uint8_t ctsFlowControl;
  std::uint32_t flags;
};
void PrintTo(const FlagWordCase& c, std::ostream* os) { *os << "cts " << int(c.ctsFlowControl); }

class FlagWord : public testing::TestWithParam<FlagWordCase> {};

// The unit's value stays in place through both the construction and SetFlowControl. Starting with
// all bits set exposes any flag that is merely kept: with a CTS value of 0 the result must be
// exactly 0x4003.
TEST_P(FlagWord, ReplacesTheWholeWord) {
  const std::uint8_t saved = winseria::Unit.CtsFlowControl;
  winseria::Unit.CtsFlowControl = GetParam().ctsFlowControl;
  TComm port;
  platform::LineSettings dcb;
  dcb.flags = 0xFFFFFFFF;  // every flag the device had is dropped
  port.SetFlowControl(dcb);
  winseria::Unit.CtsFlowControl = saved;
  EXPECT_EQ(dcb.flags, GetParam().flags);
}

// Any nonzero value counts as on, so 1, 2 and 255 all give 0x4007, which differs from 0x4003 only
// in bit 0x4.
INSTANTIATE_TEST_SUITE_P(Cts, FlagWord,
                         testing::Values(FlagWordCase{0, 0x4003}, FlagWordCase{1, 0x4007},
                                         FlagWordCase{2, 0x4007}, FlagWordCase{255, 0x4007}),
                         [](const testing::TestParamInfo<FlagWordCase>& info) {
                           return "Cts" + std::to_string(info.param.ctsFlowControl);
                         });

// Each call returns 0, the same as success, so a caller cannot tell from the result that the port
// was closed. Close may also be called on a port that was never opened.
TEST(PortObject, OnAClosedPortSettingsAndPurgesDoNothing) {
  TComm port;
  port.BaudRate = 19200;
  port.Parity = 1;
  EXPECT_EQ(port.ApplySettings(), 0);
  EXPECT_EQ(port.PurgeInput(), 0);
  EXPECT_EQ(port.PurgeOutput(), 0);
  EXPECT_EQ(port.Close(), 0);
  EXPECT_EQ(port.BaudRate, 19200);  // kept for the next Open
  EXPECT_EQ(port.Parity, 1u);
}

}  // namespace
