// The probe's items in the test's own process against the printer simulator on the virtual
// null-modem pair, whose handshake lines the simulated printer drives, as a pseudo-terminal
// cannot: a printer that answers the handshake is present and, with each of its status
// answers, in the state the status line names; a printer without handshake or carrier is
// named so on both lines while its identification is still read.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/comm/virtual/virtual_null_modem.h"
#include "probe/printer_probe.h"
#include "test_support.h"
#include "tools/printer-sim/printer_simulator.h"

namespace {

using platform::virtual_pair::VirtualNullModem;
using printersim::Handshake;

constexpr int kPrinterCom = 7;

struct ProbeCase {
  const char* name;
  Handshake handshake;
  void (*answers)(printersim::DeviceProfile& profile);
  const char* presence;
  const char* status;
  int exitStatus;
};
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

void Ready(printersim::DeviceProfile&) {}

class ProbeOnTheVirtualPair : public testing::TestWithParam<ProbeCase> {
 protected:
  void SetUp() override { drivertest::ResetDriver(); }
  void TearDown() override { drivertest::ResetDriver(); }
};

TEST_P(ProbeOnTheVirtualPair, NamesThePresenceAndTheStatusFound) {
  const ProbeCase& c = GetParam();
  printersim::SimulatorOptions options;
  options.handshake = c.handshake;
  c.answers(options.profile);
  drivertest::TestLine line(drivertest::LineKind::VirtualPair, kPrinterCom);
  printersim::PrinterSimulator printer(std::move(options));
  std::string error;
  ASSERT_TRUE(printer.AttachVirtualEnd(*line.Modem(), VirtualNullModem::End::B, error)) << error;
  ASSERT_TRUE(printer.Start());

  probe::ProbeOptions probeOptions;
  probeOptions.port = kPrinterCom;
  std::vector<std::string> lines;
  std::vector<std::string> problems;
  const int status = probe::RunProbe(
      probeOptions, [&](std::string_view l) { lines.emplace_back(l); },
      [&](std::string_view p) { problems.emplace_back(p); });
  EXPECT_EQ(status, c.exitStatus);
  EXPECT_EQ(lines, (std::vector<std::string>{std::string("presence\t") + c.presence, "type\t116",
                                             "identifier\tABC 12345678",
                                             "description\tWendal II gen. ver. 03", "number\t07",
                                             std::string("status\t") + c.status}));
  EXPECT_TRUE(problems.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Probe, ProbeOnTheVirtualPair,
    testing::Values(ProbeCase{"Ready", Handshake::DsrFollowsRts, Ready, "0 0 present", "0 0 ready",
                              0},
                    ProbeCase{"NoPrinterOnTheLine", Handshake::DsrOff, Ready, "57 256 no-handshake",
                              "57 256 no-handshake", 1},
                    ProbeCase{"NoCarrier", Handshake::NoCarrier, Ready, "57 257 no-carrier",
                              "57 257 no-carrier", 1},
                    // Bit 2 of 155 is looked at before bit 1 of 149.
                    ProbeCase{"AReasonBesideTheError", Handshake::DsrFollowsRts,
                              [](printersim::DeviceProfile& p) {
                                p.status155 = 0x05;
                                p.status149 = 0x02;
                              },
                              "0 0 present", "57 259 155-bit2-set", 1},
                    ProbeCase{"AnErrorOfItsOwn", Handshake::DsrFollowsRts,
                              [](printersim::DeviceProfile& p) { p.status149 = 0x02; },
                              "0 0 present", "48 510 149-bit1-set", 1},
                    ProbeCase{"SomethingPending", Handshake::DsrFollowsRts,
                              [](printersim::DeviceProfile& p) { p.pending102[1] = 3; },
                              "0 0 present", "223 510 102-pending", 1},
                    ProbeCase{"Bit6Of150Clear", Handshake::DsrFollowsRts,
                              [](printersim::DeviceProfile& p) { p.status150 = 0x00; },
                              "0 0 present", "227 510 150-bit6-clear", 1}),
    [](const testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

}  // namespace
