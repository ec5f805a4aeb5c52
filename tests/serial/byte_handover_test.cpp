// Bytes through WriteByte and ReadByte over a pseudo-terminal, the far side driven by the test:
// 16 KiB each way with every byte value, in order, nothing lost or duplicated; and the read
// time-out on a silent line.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "serial_fixture.h"
#include "winseria.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kCom = 3;
constexpr std::size_t kExchangeSize = 16 * 1024;
constexpr int kFarSideWaitMs = 5000;

const serial_test::TestEnvironment& Environment() {
  static const serial_test::TestEnvironment environment;
  return environment;
}

// Every byte value, in an order that is not just counting, so a dropped or repeated byte shows.
std::vector<std::uint8_t> Pattern(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>((i * 7 + seed + i / 256) & 0xFF);
  }
  return bytes;
}

class PtyExchange : public testing::Test {
 protected:
  void SetUp() override {
    pty_ = serial_test::LinkPty(Environment(), kCom);
    ASSERT_NE(pty_, nullptr);
  }
  void TearDown() override { UnInitializePort(); }
  std::unique_ptr<platform::PseudoTerminal> pty_;
};

TEST_F(PtyExchange, SixteenKibibytesEachWayArriveInOrder) {
  ASSERT_EQ(InitializePort(kCom, 38400, 3, 3), 0);
  const std::vector<std::uint8_t> outgoing = Pattern(kExchangeSize, 0);
  std::vector<std::uint8_t> arrived;
  std::thread farSide([&] {
    std::uint8_t buffer[512];
    while (arrived.size() < outgoing.size()) {
      const long count = pty_->Read(buffer, sizeof buffer, kFarSideWaitMs);
      if (count <= 0) return;
      arrived.insert(arrived.end(), buffer, buffer + count);
    }
  });
  std::size_t written = 0;
  for (const std::uint8_t byte : outgoing) {
    if (WriteByte(byte) != 1) break;
    ++written;
  }
  farSide.join();
  EXPECT_EQ(written, outgoing.size());
  EXPECT_EQ(arrived, outgoing);

  const std::vector<std::uint8_t> incoming = Pattern(kExchangeSize, 91);
  std::thread sender([&] { pty_->Write(incoming.data(), incoming.size()); });
  std::vector<std::uint8_t> read;
  read.reserve(incoming.size());
  std::uint8_t value = 0;
  while (read.size() < incoming.size() && ReadByte(&value) == 1) read.push_back(value);
  sender.join();
  EXPECT_EQ(read, incoming);
  std::uint8_t extra = 0;
  ASSERT_TRUE(MsSetTimeouts(1000, 0));
  EXPECT_EQ(ReadByte(&extra), 0);  // nothing duplicated at the end
  EXPECT_FALSE(serial_test::TakeReportedError().isError);
}

TEST_F(PtyExchange, AReadOnASilentLineTimesOutAfterTheReadTimeout) {
  ASSERT_EQ(InitializePort(kCom, 38400, 3, 3), 0);
  std::uint8_t value = 0xC3;
  const auto start = Clock::now();
  EXPECT_EQ(ReadByte(&value), 0);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
  EXPECT_LT(elapsed, std::chrono::seconds(8));
  EXPECT_TRUE(TimeOut());
  EXPECT_EQ(value, 0xC3);
  const auto reported = serial_test::TakeReportedError();
  EXPECT_EQ(reported.text, "Timeout odczytu.");
  EXPECT_FALSE(reported.isError);  // the time-out carries the cleared system error
}

}  // namespace
