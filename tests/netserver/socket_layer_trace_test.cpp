// The device-server channel's datagrams in the trace, against the device-server simulator on
// a loopback address of this process's own: what went out and what came back, under the
// peer's address; and a stream connection's connect, bytes and close against a peer on
// loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

class SocketTraceTest : public testing::Test {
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

TEST_F(SocketTraceTest, ACommandAndItsReplyAreTracedUnderThePeersAddress) {
  ASSERT_TRUE(simulator_.Start(address_, kSimulatorPort));
  ASSERT_TRUE(netserver::NetConnect(netserver::SocketKindUdp, address_, kSimulatorPort, 3));
  ASSERT_TRUE(Send("PS11"));
  std::uint8_t reply = 0;
  ASSERT_TRUE(netserver::NetReceiveByte(reply));
  const std::string peer = "udp " + address_ + ":" + std::to_string(kSimulatorPort);
  EXPECT_EQ(Traced(), (std::vector<std::string>{peer + " connect: ok", peer + " tx 50 53 31 31",
                                                peer + " rx 41"}));
}

TEST_F(SocketTraceTest, AReplyLongerThanOneByteIsTracedAsCut) {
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

// A stream connection is traced too: its connect with the outcome, its bytes both ways
// gathered into lines as a port's are, and its close, under "tcp" and the peer's address.
TEST_F(SocketTraceTest, AStreamConnectionIsTracedFromItsConnectToItsClose) {
  drivertest::StreamListener peer(address_);
  ASSERT_TRUE(netserver::NetConnect(netserver::SocketKindTcp, address_, peer.Port(), 3));
  peer.Accept();
  ASSERT_TRUE(Send("VA"));
  ASSERT_TRUE(peer.Send({0x06, 0x15}));
  std::uint8_t received = 0;
  ASSERT_TRUE(netserver::NetReceiveByte(received));
  ASSERT_TRUE(netserver::NetReceiveByte(received));
  ASSERT_TRUE(netserver::NetDisconnect());
  const std::string source = "tcp " + address_ + ":" + std::to_string(peer.Port());
  EXPECT_EQ(Traced(), (std::vector<std::string>{source + " connect: ok", source + " tx 56 41",
                                                source + " rx 06 15", source + " closed"}));
}

TEST_F(SocketTraceTest, ARefusedStreamConnectIsTracedWithTheSystemsReason) {
  std::uint16_t port = 0;
  const auto bound = drivertest::BoundOnLoopback(address_, port);
  EXPECT_FALSE(netserver::NetConnect(netserver::SocketKindTcp, address_, port, 1));
  netserver::ConnectFailure failure;
  ASSERT_TRUE(netserver::LastConnectFailure(failure));
  EXPECT_EQ(failure.address, address_);
  EXPECT_EQ(failure.port, port);
  EXPECT_NE(failure.reason.find(std::strerror(ECONNREFUSED)), std::string::npos) << failure.reason;
  EXPECT_EQ(Traced(), (std::vector<std::string>{"tcp " + address_ + ":" + std::to_string(port) +
                                                " connect: " + failure.reason}));
}

}  // namespace
