// The device-server channel's datagrams in the trace, against the device-server simulator on
// a loopback address of this process's own: what went out and what came back, under the
// peer's address, and nothing of a stream connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "driver/state/driver_state.h"
#include "netserver/socket_layer.h"
#include "platform/trace.h"
#include "test_support.h"
#include "tools/device-server-sim/device_server_simulator.h"

namespace {

constexpr std::uint16_t kSimulatorPort = 40001;

class DatagramTraceTest : public testing::Test {
 protected:
  void SetUp() override {
    drivertest::ResetDriver();
    address_ = drivertest::OwnLoopbackAddress();
    tracePath_ = testing::TempDir() + "datagram-trace-" + std::to_string(::getpid()) + ".log";
    std::remove(tracePath_.c_str());
    ::setenv(platform::kTraceVariable, tracePath_.c_str(), 1);
    platform::ResetTraceForTesting();
  }
  void TearDown() override {
    if (netserver::Sockets.SocketSlots[netserver::Sockets.CurrentSocketSlot].Valid())
      netserver::NetDisconnect();
    while (netserver::Sockets.NetUserCount > 0) netserver::NetCleanup();
    ::unsetenv(platform::kTraceVariable);
    platform::ResetTraceForTesting();
    std::remove(tracePath_.c_str());
  }

  // The text of each line after its time stamps and process id: "<source> <text>".
  std::vector<std::string> Traced() const {
    std::ifstream file(tracePath_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
      std::size_t at = 0;
      for (int field = 0; field < 3; ++field) at = line.find(' ', at) + 1;
      lines.push_back(line.substr(at));
    }
    return lines;
  }

  bool Send(std::string_view text) {
    return netserver::NetSend(reinterpret_cast<const std::uint8_t*>(text.data()),
                              static_cast<std::uint8_t>(text.size()));
  }

  std::string address_;
  std::string tracePath_;
  tools::DeviceServerSimulator simulator_;
};

TEST_F(DatagramTraceTest, ACommandAndItsReplyAreTracedUnderThePeersAddress) {
  ASSERT_TRUE(simulator_.Start(address_, kSimulatorPort));
  ASSERT_TRUE(netserver::NetConnect(netserver::SocketKindUdp, address_, kSimulatorPort, 3));
  ASSERT_TRUE(Send("PS11"));
  std::uint8_t reply = 0;
  ASSERT_TRUE(netserver::NetReceiveByte(reply));
  const std::string peer = "udp " + address_ + ":" + std::to_string(kSimulatorPort);
  EXPECT_EQ(Traced(), (std::vector<std::string>{peer + " connect: ok", peer + " tx 50 53 31 31",
                                                peer + " rx 41"}));
}

TEST_F(DatagramTraceTest, AReplyLongerThanOneByteIsTracedAsCut) {
  simulator_.ScriptReply("R", std::vector<std::uint8_t>{'A', 'B'});
  ASSERT_TRUE(simulator_.Start(address_, kSimulatorPort));
  ASSERT_TRUE(netserver::NetConnect(netserver::SocketKindUdp, address_, kSimulatorPort, 3));
  ASSERT_TRUE(Send("R"));
  std::uint8_t reply = 0;
  EXPECT_FALSE(netserver::NetReceiveByte(reply));
  const std::vector<std::string> traced = Traced();
  ASSERT_EQ(traced.size(), 3u);
  EXPECT_TRUE(traced[2].ends_with(" rx (cut to its first byte of a longer datagram) 41"))
      << traced[2];
}

TEST_F(DatagramTraceTest, AStreamConnectionIsNotTraced) {
  EXPECT_FALSE(netserver::NetConnect(netserver::SocketKindTcp, address_, kSimulatorPort, 1));
  EXPECT_TRUE(Traced().empty());
}

}  // namespace
