// A COM port whose link names rfc2217://HOST:PORT, against a small RFC 2217 server of the
// test's own on a loopback socket: what a serial server can be made to do only here (refuse
// a setting, change a modem line, report a line error), bytes 0xFF both ways, a connection
// that cannot be made and one that is lost, and the port's time-outs over the network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm_fixture.h"
#include "platform/comm/comm_device.h"
#include "platform/last_error.h"
#include "platform/linux/unique_fd.h"
#include "wait_until.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;
using comm_test::Completed;
using comm_test::NewTransfer;
using comm_test::OpenPort;
using comm_test::UnitSettings;
using comm_test::UnitTimeouts;
using Bytes = std::vector<std::uint8_t>;

constexpr int kComNumber = 4;
constexpr std::uint8_t kIac = 255, kSb = 250, kSe = 240, kWill = 251, kWont = 252, kDo = 253,
                       kDont = 254;
constexpr std::uint8_t kBinary = 0;
constexpr std::uint8_t kComPort = 44;
constexpr std::uint8_t kSetBaudRate = 1, kSetParity = 3, kSetControl = 5, kFlowSuspend = 8,
                       kPurgeData = 12;
constexpr std::uint8_t kNotifyLineState = 106, kNotifyModemState = 107;
constexpr std::uint8_t kServerOffset = 100;
constexpr std::uint8_t kAskDtr = 7, kDtrOn = 8;
constexpr auto kAnswerTime = 2000ms;
constexpr auto kLimit = 5000ms;

// How the server answers one COM-PORT-OPTION command.
enum class Reply { kEcho, kOtherValue, kSilent };

// Accepts one client on 127.0.0.1, agrees to binary mode and the COM port option, answers
// commands with their own value unless told otherwise, and keeps the data it received.
class SerialServer {
 public:
  // On ::1 with `ipv6`; a server that refuses binary mode with `refuseBinary`.
  explicit SerialServer(bool ipv6 = false, bool refuseBinary = false)
      : refuseBinary_(refuseBinary) {
    listener_ = UniqueFd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address{};
    socklen_t length = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (ipv6) {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_loopback;
    } else {
      auto& in = reinterpret_cast<sockaddr_in&>(address);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener_.Get(), 1);
    ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);  // same place in both
    ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SerialServer() {
    ::write(stop_[1], "x", 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  int Port() const { return port_; }
  std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
  // The COM-PORT-OPTION commands received, each with its value.
  std::vector<Bytes> Commands() {
    std::lock_guard guard(lock_);
    return commands_;
  }
  void SetReply(std::uint8_t command, Reply reply) {
    std::lock_guard guard(lock_);
    replies_[command] = reply;
  }
  void SendData(const Bytes& data) {
    Bytes wire;
    for (std::uint8_t byte : data) {
      if (byte == kIac) wire.push_back(kIac);
      wire.push_back(byte);
    }
    Write(wire);
  }
  void Notify(std::uint8_t command, std::uint8_t value) {
    Write({kIac, kSb, kComPort, command, value, kIac, kSe});
  }
  Bytes Received() {
    std::lock_guard guard(lock_);
    return data_;
  }
  void Disconnect() {
    std::lock_guard guard(lock_);
    ::shutdown(client_.Get(), SHUT_RDWR);  // the serving thread's poll still holds the socket
  }

 private:
  void Write(const Bytes& wire) {
    std::lock_guard guard(lock_);
    if (client_.Valid()) ::send(client_.Get(), wire.data(), wire.size(), MSG_NOSIGNAL);
  }

  void Serve() {
    pollfd fds[2] = {{stop_[0], POLLIN, 0}, {listener_.Get(), POLLIN, 0}};
    while (::poll(fds, 2, -1) > 0 && !(fds[0].revents & POLLIN)) {
      if (fds[1].fd == listener_.Get()) {
        std::lock_guard guard(lock_);
        client_ = UniqueFd(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        fds[1].fd = client_.Get();
        continue;
      }
      std::uint8_t chunk[1024];
      const ssize_t got = ::recv(fds[1].fd, chunk, sizeof chunk, 0);
      if (got <= 0) {
        fds[1].fd = -1;
        continue;
      }
      for (ssize_t i = 0; i < got; ++i) Step(chunk[i]);
    }
  }

  // Telnet as a server sees it; a command is taken whole once its IAC SE has come.
  void Step(std::uint8_t byte) {
    pending_.push_back(byte);
    const Bytes& p = pending_;
    if (p[0] != kIac) return TakeData(false);
    if (p.size() < 2) return;
    if (p[1] == kIac) return TakeData(true);
    if (p[1] >= kWill && p[1] <= 254) {
      if (p.size() < 3) return;
      const bool refused = refuseBinary_ && p[2] == kBinary;
      if (p[1] == kWill) Write({kIac, refused ? kDont : kDo, p[2]});
      if (p[1] == kDo) Write({kIac, refused ? kWont : kWill, p[2]});
      pending_.clear();
      return;
    }
    if (p[1] != kSb) return pending_.clear();
    if (p.size() < 4 || p[p.size() - 2] != kIac || p.back() != kSe) return;
    Command(Bytes(p.begin() + 3, p.end() - 2));
    pending_.clear();
  }
  void TakeData(bool escaped) {
    std::lock_guard guard(lock_);
    data_.push_back(escaped ? kIac : pending_[0]);
    pending_.clear();
  }
  void Command(Bytes command) {
    if (command.empty()) return;
    Reply reply = Reply::kEcho;
    {
      std::lock_guard guard(lock_);
      commands_.push_back(command);
      if (replies_.count(command[0])) reply = replies_[command[0]];
    }
    if (command.size() < 2 || command[0] >= kFlowSuspend) return;  // no answer owed
    if (command[0] == kSetControl && command[1] == kAskDtr) command[1] = kDtrOn;
    if (reply == Reply::kSilent) return;
    if (reply == Reply::kOtherValue) command.back() ^= 1;
    Bytes answer{kIac, kSb, kComPort, static_cast<std::uint8_t>(command[0] + kServerOffset)};
    answer.insert(answer.end(), command.begin() + 1, command.end());
    answer.insert(answer.end(), {kIac, kSe});
    Write(answer);
  }

  UniqueFd listener_;
  UniqueFd client_;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::mutex lock_;
  const bool refuseBinary_;
  std::map<std::uint8_t, Reply> replies_;
  std::vector<Bytes> commands_;
  Bytes data_;
  Bytes pending_;
  std::thread thread_;
};

class NetworkPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::symlink(server_.Url().c_str(), (dir_.Path() + "/com4").c_str()), 0);
  }
  void Open() {
    port_.Reset(OpenCommDevice("\\\\.\\COM4", true));
    ASSERT_NE(port_.Get(), kInvalidDevice) << LastError();
    ASSERT_TRUE(SetTimeouts(port_.Get(), UnitTimeouts(3000, 3000)));
  }
  // Reads `count` bytes, waiting for them.
  Bytes Read(std::uint32_t count) {
    Bytes buffer(count);
    AsyncTransfer read = NewTransfer();
    std::uint32_t got = 0;
    if (!StartRead(port_.Get(), buffer.data(), count, got, read)) {
      EXPECT_EQ(LastError(), kErrorIoPending);
      EXPECT_TRUE(GetTransferResult(port_.Get(), read, got, true));
    }
    buffer.resize(got);
    return buffer;
  }

  SerialServer server_;
  comm_test::DosDevicesDir dir_;
  OpenPort port_;
};

TEST_F(NetworkPortTest, BytesFFCrossBothWaysWhole) {
  Open();
  const Bytes out = {0x01, 0xFF, 0xFF, 0x02, 0xFF};
  AsyncTransfer write = NewTransfer();
  std::uint32_t written = 0;
  if (!StartWrite(port_.Get(), out.data(), static_cast<std::uint32_t>(out.size()), written,
                  write)) {
    ASSERT_TRUE(GetTransferResult(port_.Get(), write, written, true));
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] { return server_.Received() == out; }, kLimit));
  server_.SendData({0xFF, 0x00, 0xFF, 0xFF, 0x10});
  EXPECT_EQ(Read(5), (Bytes{0xFF, 0x00, 0xFF, 0xFF, 0x10}));
}

struct RefusalCase {
  std::uint8_t command;
  Reply reply;
  std::uint32_t baud;
  bool evenParity;
};

class NetworkRefusalTest : public NetworkPortTest,
                           public ::testing::WithParamInterface<RefusalCase> {};

// A value other than asked, or no answer within the answer time, refuses the change as a real
// port refuses it: 87, and the settings stay as they were.
TEST_P(NetworkRefusalTest, RefusedSettingFailsTheChange) {
  const RefusalCase& c = GetParam();
  Open();
  LineSettings before{};
  ASSERT_TRUE(GetLineSettings(port_.Get(), before));
  server_.SetReply(c.command, c.reply);
  LineSettings asked = UnitSettings(c.baud, false);
  asked.parity = c.evenParity ? kEvenParity : kNoParity;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SetLineSettings(port_.Get(), asked));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kAnswerTime + 1000ms);
  LineSettings after{};
  ASSERT_TRUE(GetLineSettings(port_.Get(), after));
  EXPECT_EQ(after.baudRate, before.baudRate);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, NetworkRefusalTest,
    ::testing::Values(RefusalCase{kSetBaudRate, Reply::kOtherValue, 38400, false},
                      RefusalCase{kSetParity, Reply::kOtherValue, 9600, true},
                      RefusalCase{kSetBaudRate, Reply::kSilent, 38400, false}));

// SET-CONTROL left unanswered counts as done: servers in front of a line without modem
// control do not answer it.
TEST_F(NetworkPortTest, UnansweredLineFunctionIsTakenAsDone) {
  Open();
  server_.SetReply(kSetControl, Reply::kSilent);
  EXPECT_TRUE(LineFunction(port_.Get(), kClearDtr));
  EXPECT_TRUE(LineFunction(port_.Get(), kSetDtr));
}

TEST_F(NetworkPortTest, ModemStateChangeBecomesLinesAndEvents) {
  Open();
  server_.Notify(kNotifyModemState, 0xB0);  // CTS, DSR and DCD on
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        std::uint32_t lines = 0;
        return GetModemStatus(port_.Get(), lines) && lines == (MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON);
      },
      kLimit));
  ASSERT_TRUE(SetEventMask(port_.Get(), EV_CTS | EV_DSR | EV_RLSD));
  AsyncTransfer wait = NewTransfer();
  std::uint32_t events = 0;
  ASSERT_FALSE(StartEventWait(port_.Get(), events, wait));
  server_.Notify(kNotifyModemState, 0xA1);  // CTS dropped
  ASSERT_TRUE(Completed(wait));
  std::uint32_t got = 0;
  ASSERT_TRUE(GetTransferResult(port_.Get(), wait, got, false));
  EXPECT_EQ(events, EV_CTS);
  std::uint32_t lines = 0;
  ASSERT_TRUE(GetModemStatus(port_.Get(), lines));
  EXPECT_EQ(lines, MS_DSR_ON | MS_RLSD_ON);
}

TEST_F(NetworkPortTest, LineErrorIsReportedWithItsByte) {
  Open();
  ASSERT_TRUE(SetEventMask(port_.Get(), EV_ERR | EV_RXCHAR));
  server_.Notify(kNotifyLineState, 0x04);  // a parity error
  server_.SendData({0x41});
  EXPECT_EQ(Read(1), Bytes{0x41});
  std::uint32_t errors = 0;
  QueueStatus status;
  ASSERT_TRUE(ClearLineErrors(port_.Get(), errors, status));
  EXPECT_EQ(errors, CE_RXPARITY);
}

// The read time-outs are the port's: the same over the network as on a local line.
TEST_F(NetworkPortTest, ReadTimeOutHoldsAtTheClient) {
  Open();
  constexpr std::uint32_t kReadMs = 300;
  ASSERT_TRUE(SetTimeouts(port_.Get(), UnitTimeouts(3000, kReadMs)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Read(4).empty());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(kReadMs));
  EXPECT_LT(took, std::chrono::milliseconds(kReadMs) + 50ms);
}

// A lost connection ends the pending read at once and fails the next transfer, as a hang-up.
TEST_F(NetworkPortTest, LostConnectionEndsTransfersAtOnce) {
  Open();
  Bytes buffer(8);
  AsyncTransfer read = NewTransfer();
  std::uint32_t got = 0;
  ASSERT_FALSE(StartRead(port_.Get(), buffer.data(), 8, got, read));
  server_.Disconnect();
  ASSERT_TRUE(Completed(read, 1000ms));
  EXPECT_FALSE(GetTransferResult(port_.Get(), read, got, false));
  EXPECT_EQ(LastError(), kErrorOperationAborted);
  const std::uint8_t byte = 0x55;
  AsyncTransfer write = NewTransfer();
  EXPECT_FALSE(StartWrite(port_.Get(), &byte, 1, got, write));
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
}

// A purge reaches the server's buffers: PURGE-DATA 1 for the input, 2 for the output.
TEST_F(NetworkPortTest, PurgeReachesTheServer) {
  Open();
  ASSERT_TRUE(Purge(port_.Get(), PurgeFlags::RxClear));
  ASSERT_TRUE(Purge(port_.Get(), PurgeFlags::TxClear));
  const auto purged = [&](std::uint8_t value) {
    for (const Bytes& command : server_.Commands())
      if (command == Bytes{kPurgeData, value}) return true;
    return false;
  };
  EXPECT_TRUE(testsupport::WaitUntil([&] { return purged(1) && purged(2); }, kLimit));
}

// A host name and an IPv6 address in brackets reach the server as an IPv4 address does.
TEST(NetworkPortOpen, HostNamesAndIpv6AddressesConnect) {
  struct Case {
    bool ipv6;
    const char* host;
  };
  for (const Case& c : {Case{false, "localhost"}, Case{true, "[::1]"}}) {
    SerialServer server(c.ipv6);
    comm_test::DosDevicesDir dir;
    const std::string url =
        "rfc2217://" + std::string(c.host) + ":" + std::to_string(server.Port());
    ASSERT_EQ(::symlink(url.c_str(), (dir.Path() + "/com4").c_str()), 0);
    OpenPort port(OpenCommDevice("\\\\.\\COM4", true));
    EXPECT_NE(port.Get(), kInvalidDevice) << url << ": " << LastError();
  }
}

// A server that refuses binary mode, and a URL that names no address, fail the open and say
// why.
TEST(NetworkPortOpen, RefusedBinaryModeAndMalformedUrlsFailTheOpen) {
  SerialServer textOnly(false, true);
  comm_test::DosDevicesDir dir;
  const std::pair<std::string, const char*> cases[] = {
      {textOnly.Url(), "binary mode"},
      {"rfc2217://::1:7000", "not a network line URL"},
      {"rfc2217://127.0.0.1", "not a network line URL"}};
  for (const auto& [url, reason] : cases) {
    std::remove((dir.Path() + "/com4").c_str());
    ASSERT_EQ(::symlink(url.c_str(), (dir.Path() + "/com4").c_str()), 0);
    EXPECT_EQ(OpenCommDevice("\\\\.\\COM4", true), kInvalidDevice) << url;
    ComOpenReport report;
    ASSERT_TRUE(LastComOpen(report));
    EXPECT_NE(report.reason.find(reason), std::string::npos) << url << ": " << report.reason;
  }
}

// A connection that cannot be made fails the open with the system's reason in the open's
// report.
TEST(NetworkPortOpen, RefusedConnectionFailsWithItsReason) {
  comm_test::DosDevicesDir dir;
  UniqueFd unused(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(unused.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(unused.Get(), reinterpret_cast<sockaddr*>(&address), &length);
  const std::string url = "rfc2217://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  ASSERT_EQ(::symlink(url.c_str(), (dir.Path() + "/com4").c_str()), 0);
  EXPECT_EQ(OpenCommDevice("\\\\.\\COM4", true), kInvalidDevice);
  ComOpenReport report;
  ASSERT_TRUE(LastComOpen(report));
  EXPECT_EQ(report.device, url);
  EXPECT_FALSE(report.opened);
  EXPECT_NE(report.reason.find("Connection refused"), std::string::npos) << report.reason;
  EXPECT_NE(ExplainComOpen(report).find("Connection refused"), std::string::npos);
}

}  // namespace
