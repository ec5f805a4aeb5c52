// The socket layer against real loopback sockets: the library's use count, refused kinds and
// addresses, the receive time-out and its 0 case, datagrams longer than one byte, and a send to
// a peer that went away.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <thread>

#include "driver/state/driver_state.h"
#include "netserver/socket_layer.h"
#include "platform/socket_library.h"
#include "test_support.h"
#include "tools/device-server-sim/device_server_simulator.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using netserver::NetConnect;
using netserver::NetReceiveByte;

// The tests take a connection through NetConnect, NetSend, NetReceiveByte and NetDisconnect and
// check what each call leaves behind in netserver::Sockets and driver::Driver.DriverError. Sockets
// is shared state: it holds the socket slots, their time-outs and the use count, so TearDown must
// bring it back to rest after each test. Datagram tests talk to the simulator, stream tests to a
// listener made in the test. The error tells failures apart: 63 for a send on a lost connection,
// 64 for a receive that ended without a byte, 65 for a refused connect, a missing socket or an
// overlong reply.
constexpr std::uint16_t kSimulatorPort = 40000;

class SocketLayerTest : public testing::Test {
 protected:
  void SetUp() override {
    drivertest::ResetDriver();
    address_ = drivertest::OwnLoopbackAddress();
  }
  void TearDown() override {
    // NetDisconnect on an empty slot fails and still drops a reference, so it is called only when
    // a socket is open.
    if (netserver::Sockets.SocketSlots[netserver::Sockets.CurrentSocketSlot].Valid()) {
      netserver::NetDisconnect();
    }
    // A test may end with references of its own, as UnknownKindIsRefusedAndLeavesTheCount does
    // with one. Each NetCleanup takes one off, down to 0.
    while (netserver::Sockets.NetUserCount > 0) {
      netserver::NetCleanup();
    }
  }

  bool ConnectToSimulator(std::int32_t timeoutSeconds) {
    // The simulator must be listening before the connect; if it cannot start, no connection is
    // tried.
    return simulator_.Start(address_, kSimulatorPort) &&
           NetConnect(netserver::SocketKindUdp, address_, kSimulatorPort, timeoutSeconds);
  }

  // Waits until a reply waits at the slot's socket; the layer's own receive is not used, since
  // it would take the byte.
  static bool ReplyArrived(std::chrono::milliseconds limit) {
    return netserver::Sockets.SocketSlots[netserver::Sockets.CurrentSocketSlot].WaitReadable(
        static_cast<std::uint32_t>(limit.count()));
  }

  bool Send(std::string_view text) {
    // The length is passed as one byte, so a text must not exceed 255 bytes; a length of 256 would
    // arrive as 0.
    return netserver::NetSend(reinterpret_cast<const std::uint8_t*>(text.data()),
                              static_cast<std::uint8_t>(text.size()));
  }

  std::string address_;
  tools::DeviceServerSimulator simulator_;
};

TEST_F(SocketLayerTest, StartupAndCleanupCountUsers) {
  // The platform's count may already be above 0 here, so the checks compare against this starting
  // value.
  const int usersBefore = platform::SocketLibraryUsers();
  EXPECT_TRUE(netserver::NetStartup());
  EXPECT_TRUE(netserver::NetStartup());
  EXPECT_EQ(netserver::Sockets.NetUserCount, 2);
  // Two counts are at work: NetUserCount rises with each NetStartup, while the platform library is
  // taken once for all of them and given back when NetUserCount returns to 0.
  EXPECT_EQ(platform::SocketLibraryUsers(), usersBefore + 1);
  netserver::NetCleanup();
  EXPECT_EQ(netserver::Sockets.NetUserCount, 1);
  EXPECT_EQ(platform::SocketLibraryUsers(), usersBefore + 1);
  netserver::NetCleanup();
  EXPECT_EQ(netserver::Sockets.NetUserCount, 0);
  EXPECT_EQ(platform::SocketLibraryUsers(), usersBefore);
  // One cleanup too many must leave the count at 0; below that, the next NetStartup would not
  // bring it to 1.
  netserver::NetCleanup();
  EXPECT_EQ(netserver::Sockets.NetUserCount, 0);
}

TEST_F(SocketLayerTest, UnknownKindIsRefusedAndLeavesTheCount) {
  ASSERT_TRUE(netserver::NetStartup());
  EXPECT_FALSE(NetConnect(2, address_, kSimulatorPort, 3));
  EXPECT_EQ(driver::Driver.DriverError, 65);
  // The reference taken by NetStartup above must survive: the failed connect gives back no more
  // than it took.
  EXPECT_EQ(netserver::Sockets.NetUserCount, 1);
  EXPECT_FALSE(netserver::Sockets.SocketSlots[netserver::Sockets.CurrentSocketSlot].Valid());
}

struct AddressCase {
  const char* name;
  const char* address;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class RefusedAddressTest : public SocketLayerTest,
                           public testing::WithParamInterface<AddressCase> {};

TEST_P(RefusedAddressTest, IsRefusedBeforeAnythingIsSent) {
  ASSERT_TRUE(simulator_.Start(address_, kSimulatorPort));
  EXPECT_FALSE(NetConnect(netserver::SocketKindUdp, GetParam().address, kSimulatorPort, 3));
  EXPECT_EQ(driver::Driver.DriverError, 65);
  EXPECT_EQ(netserver::Sockets.NetUserCount, 0);
  EXPECT_FALSE(netserver::Sockets.SocketSlots[netserver::Sockets.CurrentSocketSlot].Valid());
  // With no socket left by the refused connect, a following send has to fail as well.
  EXPECT_FALSE(Send("R"));
  EXPECT_FALSE(simulator_.WaitForDatagrams(1, 100ms));
}

INSTANTIATE_TEST_SUITE_P(Addresses, RefusedAddressTest,
                         testing::Values(AddressCase{"AnyAddress", "0.0.0.0"},
                                         AddressCase{"Empty", ""},
                                         AddressCase{"HostName", "localhost"},
                                         AddressCase{"OctetAbove255", "256.1.1.1"},
                                         AddressCase{"ThreeOctets", "1.2.3"},
                                         AddressCase{"TrailingBlank", "127.0.0.1 "}),
                         testing::PrintToStringParamName());

TEST_F(SocketLayerTest, ReceivesTheOneByteReply) {
  ASSERT_TRUE(ConnectToSimulator(3));
  ASSERT_TRUE(Send("PS11"));
  std::uint8_t reply = 0;
  EXPECT_TRUE(NetReceiveByte(reply));
  EXPECT_EQ(reply, 'A');
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(simulator_.Datagrams(), std::vector<std::string>{"PS11"});
}

// The parameter is the time-out in seconds; a negative one must act like 0 and not as an endless
// wait.
class ZeroTimeoutTest : public SocketLayerTest, public testing::WithParamInterface<std::int32_t> {};

TEST_P(ZeroTimeoutTest, FailsAtOnceEvenWithAByteWaiting) {
  ASSERT_TRUE(ConnectToSimulator(3));
  ASSERT_TRUE(Send("R"));
  std::uint8_t reply = 0;
  ASSERT_TRUE(simulator_.WaitForDatagrams(1, 2s));
  // The simulator having seen the command does not mean that its reply is back. Without this wait,
  // the receive could fail merely because no byte had come yet.
  ASSERT_TRUE(ReplyArrived(5s));
  // The time-out is changed in the slot after the connect, so the connection and the waiting byte
  // exist before 0 or -1 takes effect.
  netserver::Sockets.SocketTimeouts[netserver::Sockets.CurrentSocketSlot] = GetParam();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(NetReceiveByte(reply));
  // At once: far below the shortest wait there is, one second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(driver::Driver.DriverError, 64);
  // The waiting byte was not touched.
  netserver::Sockets.SocketTimeouts[netserver::Sockets.CurrentSocketSlot] = 1;
  EXPECT_TRUE(NetReceiveByte(reply));
  EXPECT_EQ(reply, 'A');
}

INSTANTIATE_TEST_SUITE_P(Timeouts, ZeroTimeoutTest, testing::Values(0, -1),
                         [](const testing::TestParamInfo<std::int32_t>& info) {
                           // A test name cannot hold the minus sign of -1, so the two values get
                           // words.
                           return info.param < 0 ? "Negative" : "Zero";
                         });

TEST_F(SocketLayerTest, SilenceEndsWithTimeoutAfterTheAllowance) {
  simulator_.SetDefaultReply(std::nullopt);
  ASSERT_TRUE(ConnectToSimulator(1));
  ASSERT_TRUE(Send("R"));
  // A value the simulator does not send; finding it unchanged afterwards shows that a failed
  // receive leaves the caller's byte alone.
  std::uint8_t reply = 0x55;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(NetReceiveByte(reply));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(driver::Driver.DriverError, 64);
  EXPECT_EQ(reply, 0x55);
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 3s);
}

TEST_F(SocketLayerTest, ReplyDatagramLongerThanOneByteFails) {
  simulator_.ScriptReply("R", std::vector<std::uint8_t>{'A', 'A'});
  ASSERT_TRUE(ConnectToSimulator(2));
  ASSERT_TRUE(Send("R"));
  std::uint8_t reply = 0x55;
  EXPECT_FALSE(NetReceiveByte(reply));
  // Something did arrive, so the error is 65 and not the time-out's 64. The first byte alone would
  // have been the good reply 'A', but it is not handed over.
  EXPECT_EQ(driver::Driver.DriverError, 65);
  EXPECT_EQ(reply, 0x55);
}

TEST_F(SocketLayerTest, SendWithoutSocketFailsAsUnusable) {
  EXPECT_FALSE(Send("R"));
  EXPECT_EQ(driver::Driver.DriverError, 65);
}

TEST_F(SocketLayerTest, DisconnectWithoutSocketFailsAndDropsTheReference) {
  ASSERT_TRUE(netserver::NetStartup());
  EXPECT_FALSE(netserver::NetDisconnect());
  EXPECT_EQ(driver::Driver.DriverError, 65);
  // The call reports failure and yet takes the count from 1 to 0, so a caller must not follow a
  // failed NetDisconnect with a NetCleanup of its own.
  EXPECT_EQ(netserver::Sockets.NetUserCount, 0);
}

TEST_F(SocketLayerTest, SendToAPeerThatWentAwayFailsWithoutSignal) {
  drivertest::StreamListener peer(address_);
  ASSERT_TRUE(NetConnect(netserver::SocketKindTcp, address_, peer.Port(), 1));
  peer.Accept();
  peer.DropConnection();
  // The peer's reset comes back after a send or two; the sends go on until one fails.
  const bool sent = !testsupport::WaitUntil([&] { return !Send("VARNO"); }, 5s);
  EXPECT_FALSE(sent);
  EXPECT_EQ(driver::Driver.DriverError, 63);
}

// A stream that the peer closed can bring nothing more: the wait ends at once, with the
// time-out's code, after the bytes sent before the close. The time-out here is long, so an
// end seen only at the time-out fails the bound.
TEST_F(SocketLayerTest, ClosedStreamEndsTheWaitAtOnceAfterItsLastBytes) {
  drivertest::StreamListener peer(address_);
  ASSERT_TRUE(NetConnect(netserver::SocketKindTcp, address_, peer.Port(), 30));
  peer.Accept();
  // Both bytes go out in one send and are then read one at a time: on a stream a second byte waits
  // for the next receive, whereas a two-byte datagram is an error.
  ASSERT_TRUE(peer.Send({0x41, 0x42}));
  peer.DropConnection();
  std::uint8_t value = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(NetReceiveByte(value));
  EXPECT_EQ(value, 0x41);
  EXPECT_TRUE(NetReceiveByte(value));
  EXPECT_EQ(value, 0x42);
  EXPECT_FALSE(NetReceiveByte(value));
  // The receive that failed left the last good byte in place.
  EXPECT_EQ(value, 0x42);
  EXPECT_EQ(driver::Driver.DriverError, 64);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(SocketLayerTest, StreamConnectToNobodyFailsAndLeavesNothing) {
  std::uint16_t port = 0;
  {
    // The listener serves only to obtain a port number; leaving the block closes it, so nobody
    // listens there when the connect is tried.
    drivertest::StreamListener closedAgain(address_);
    port = closedAgain.Port();
  }
  EXPECT_FALSE(NetConnect(netserver::SocketKindTcp, address_, port, 1));
  EXPECT_EQ(driver::Driver.DriverError, 65);
  EXPECT_EQ(netserver::Sockets.NetUserCount, 0);
  EXPECT_FALSE(netserver::Sockets.SocketSlots[netserver::Sockets.CurrentSocketSlot].Valid());
}

}  // namespace
