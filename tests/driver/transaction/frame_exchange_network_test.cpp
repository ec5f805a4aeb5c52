// The framed link over the TCP connection of network mode, against a test peer on a loopback
// address: a whole printer command through the dispatch with the announcement of the line
// settings once per opening, the recovery over the connection, a peer that goes silent or
// closes the connection in the middle of a reply, a late reply, which the next command throws
// away, and a peer that sends nothing but junk.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "driver/connection/connection.h"
#include "driver/state/driver_state.h"
#include "driver/transaction/command_dispatch.h"
#include "driver/transaction/command_engine.h"
#include "driver/transaction/frame_exchange.h"
#include "frame_peer_fixture.h"
#include "netserver/socket_layer.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using drivertest::Bytes;
using drivertest::FramePeer;
using drivertest::IsCommand;
using drivertest::IsService;
using drivertest::ReplyFrame;

// A command with a first answer, data and a status: the loader's first half-block in small.
constexpr std::uint8_t kCode = 0x30;
constexpr std::uint8_t kDataLength = 5;

class NetworkLinkTest : public testing::Test {
 protected:
  void SetUp() override {
    drivertest::ResetDriver();
    drivertest::UseNetworkInterface(transport_.Port());
    Open();
  }
  void TearDown() override { drivertest::ResetDriver(); }

  void Open() {
    driver::OpenConnection();
    ASSERT_TRUE(driver::Driver.PortOpen);
  }

  void Dispatch() {
    for (std::uint8_t k = 1; k <= kDataLength; ++k) {
      driver::Driver.CommandBuffer[257 + k] = static_cast<std::uint8_t>(0xC0 + k);
    }
    driver::DispatchCommand(kCode, 1, kDataLength, 1);
  }

  // A command whose answer, the ACK and one byte at CommandBuffer 2, comes whole in the reply.
  static void RunAnsweredCommand() {
    driver::Driver.DriverError = 0;
    driver::RunTransaction(driver::TransactionMode::NewCommand, kCode, 2, 0, 0);
  }

  drivertest::TcpTransport transport_{drivertest::OwnLoopbackAddress()};
};

// Waits until the driver's connection holds at least `count` bytes that it has not read, or
// `limit` has passed; returns whether they are there.
bool DriverConnectionHolds(std::size_t count, std::chrono::milliseconds limit) {
  const platform::Socket& socket =
      netserver::Sockets.SocketSlots[netserver::Sockets.CurrentSocketSlot];
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int pending = 0;
    if (socket.PendingBytes(pending) && static_cast<std::size_t>(pending) >= count) {
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    socket.WaitReadable(static_cast<std::uint32_t>(left.count()));
  }
}

// Answers the line settings with success and each command with ACK and status 0.
Bytes PrinterAnswers(std::size_t, const Bytes& request) {
  return IsCommand(request) ? ReplyFrame(0, {0x06, 0x00}) : ReplyFrame(0, {});
}

TEST_F(NetworkLinkTest, AnnouncementGoesOncePerOpeningBeforeTheFirstCommand) {
  FramePeer peer(transport_, PrinterAnswers);
  Dispatch();
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_FALSE(driver::Driver.SpeedAnnouncePending);
  Dispatch();
  EXPECT_EQ(driver::Driver.DriverError, 0);
  driver::CloseConnection();
  Open();
  Dispatch();
  EXPECT_EQ(driver::Driver.DriverError, 0);
  const auto requests = peer.Finish();
  ASSERT_EQ(requests.size(), 5U);
  EXPECT_TRUE(IsService(requests[0], driver::kServiceLineSettings));
  EXPECT_EQ(Bytes(requests[0].begin() + 6, requests[0].end() - 2), (Bytes{0x2B, 0x00}));
  EXPECT_TRUE(IsCommand(requests[1]));
  EXPECT_TRUE(IsCommand(requests[2]));
  EXPECT_TRUE(IsService(requests[3], driver::kServiceLineSettings));
  EXPECT_TRUE(IsCommand(requests[4]));
  EXPECT_EQ(transport_.Accepted(), 2);
  // The command frame: code, R, T, and the data from CommandBuffer 258 on.
  EXPECT_EQ(Bytes(requests[1].begin() + 1, requests[1].end() - 2),
            (Bytes{0x30, 1, 1, 0, 0x1B, kCode, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5}));
  EXPECT_EQ(driver::Driver.CommandBuffer[2], 0x00);
  EXPECT_EQ(driver::Driver.TransactionCount, 3U);
}

TEST_F(NetworkLinkTest, DamagedReplyIsAskedAgainOverTheConnection) {
  driver::Driver.SpeedAnnouncePending = false;
  driver::Driver.LinkRetryLimit = 1;
  FramePeer peer(transport_, [](std::size_t index, const Bytes& request) {
    return IsCommand(request) ? ReplyFrame(0, {0x06, 0x00}, index == 0)
                              : ReplyFrame(0, {0x06, 0x00});
  });
  Dispatch();
  const auto requests = peer.Finish();
  EXPECT_EQ(driver::Driver.DriverError, 0);
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_TRUE(IsService(requests[1], driver::kServiceRepeatReply));
}

TEST_F(NetworkLinkTest, SilentPeerEndsWithTheReceiveTimeOutAndNoRepeat) {
  driver::Driver.SpeedAnnouncePending = false;
  driver::Driver.LinkRetryLimit = 2;
  FramePeer peer(transport_, [](std::size_t, const Bytes&) { return Bytes{}; });
  const auto start = std::chrono::steady_clock::now();
  Dispatch();
  const auto took = std::chrono::steady_clock::now() - start;
  const auto requests = peer.Finish();
  EXPECT_EQ(driver::Driver.DriverError, 64);
  EXPECT_EQ(requests.size(), 1U);
  EXPECT_LT(took, 5s);
}

TEST_F(NetworkLinkTest, PeerThatClosesInTheMiddleOfAReplyEndsTheCommandWithACode) {
  driver::Driver.SpeedAnnouncePending = false;
  driver::Driver.LinkRetryLimit = 2;
  FramePeer peer(transport_, [&](std::size_t, const Bytes&) {
    const Bytes reply = ReplyFrame(0, {0x06, 0x00});
    transport_.Write(Bytes(reply.begin(), reply.begin() + 8));
    transport_.Drop();
    return Bytes{};
  });
  const auto start = std::chrono::steady_clock::now();
  Dispatch();
  const auto took = std::chrono::steady_clock::now() - start;
  peer.Finish();
  EXPECT_NE(driver::Driver.DriverError, 0);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(driver::Driver.TransactionCount, 1U);
}

// A reply that comes after its command gave up waiting has arrived before the next command
// starts: that command throws it away and takes its own reply.
TEST_F(NetworkLinkTest, LateReplyIsNotTakenAsTheNextCommandsAnswer) {
  driver::Driver.SpeedAnnouncePending = false;
  std::promise<void> firstEnded;
  std::shared_future<void> ended = firstEnded.get_future().share();
  FramePeer peer(transport_, [ended](std::size_t index, const Bytes&) {
    if (index > 0) {
      return ReplyFrame(0, {0x06, 0xBB});
    }
    ended.wait_for(30s);
    return ReplyFrame(0, {0x06, 0xAA});
  });
  RunAnsweredCommand();
  EXPECT_EQ(driver::Driver.DriverError, 64);
  firstEnded.set_value();
  ASSERT_TRUE(DriverConnectionHolds(ReplyFrame(0, {0x06, 0xAA}).size(), 10s));
  RunAnsweredCommand();
  const auto requests = peer.Finish();
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(driver::Driver.CommandBuffer[2], 0xBB);
  EXPECT_EQ(requests.size(), 2U);
}

// Junk every 0.2 s restarts the connection's one-second receive time-out at each byte; the hunt
// for the reply's preamble still ends at the time-out counted from its start.
TEST_F(NetworkLinkTest, JunkHoldsTheReceptionNoLongerThanTheReadTimeOut) {
  driver::Driver.SpeedAnnouncePending = false;
  driver::Driver.LinkRetryLimit = 2;
  std::chrono::steady_clock::duration took{};
  {
    drivertest::JunkDripper dripper(transport_, 200ms, 30s);
    const auto start = std::chrono::steady_clock::now();
    Dispatch();
    took = std::chrono::steady_clock::now() - start;
  }
  EXPECT_EQ(driver::Driver.DriverError, 64);
  EXPECT_LT(took, 5s);
}

}  // namespace
