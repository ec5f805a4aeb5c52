// The link simulator on its own, spoken to over TCP with frames written out by hand: it takes
// the line settings of service frame 9, logs every frame both ways in hex, repeats its last
// reply on service frame 6 and leaves a damaged request unanswered; and where it ends a
// printer's answer before the count its frame gives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "platform/linux/unique_fd.h"
#include "tools/link-sim/link_simulator.h"

namespace {

using linksim::Bytes;

constexpr const char* kAddress = "127.0.0.1";
constexpr int kReplyWaitMs = 2000;
// Service frame 9 with the line settings 0x2B 0x00 on channel 1 at 38400 baud.
const Bytes kLineSettingsFrame{'V',  'A',  'R',  'N',  'O',  0x80, 0x8C, 0x80, 0x80,
                               0x80, 0x80, 0x89, 0xAB, 0xB0, 0x80, 0xCE, 0xA7};
// Service frame 6, repeat the last reply.
const Bytes kRepeatFrame{'V',  'A',  'R',  'N',  'O',  0x81, 0x8A, 0x80,
                         0x80, 0x80, 0x80, 0x86, 0x80, 0xC0, 0xA8};

class LinkSimFrames : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim_.ListenTcp(kAddress, error)) << error;
    ASSERT_TRUE(sim_.Start());
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(sim_.Port());
    ::inet_pton(AF_INET, kAddress, &peer.sin_addr);
    ASSERT_EQ(::connect(socket_.Get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
  }

  // Sends a frame and collects the reply until `count` bytes or the wait has passed.
  Bytes Exchange(const Bytes& frame, std::size_t count) {
    ::send(socket_.Get(), frame.data(), frame.size(), MSG_NOSIGNAL);
    Bytes reply;
    while (reply.size() < count) {
      pollfd waiting{socket_.Get(), POLLIN, 0};
      if (::poll(&waiting, 1, kReplyWaitMs) != 1) {
        break;
      }
      std::uint8_t buffer[256];
      const ssize_t got = ::recv(socket_.Get(), buffer, sizeof buffer, 0);
      if (got <= 0) {
        break;
      }
      reply.insert(reply.end(), buffer, buffer + got);
    }
    return reply;
  }

  linksim::LinkSimulator sim_{{}};
  platform::UniqueFd socket_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
};

TEST_F(LinkSimFrames, LineSettingsAreTakenAndTheLastReplyRepeated) {
  const Bytes ok = linksim::BuildReply(0, {});
  EXPECT_EQ(Exchange(kLineSettingsFrame, ok.size()), ok);
  EXPECT_EQ(sim_.LineSettings(), (std::array<std::uint8_t, 2>{0x2B, 0x00}));
  EXPECT_EQ(Exchange(kRepeatFrame, ok.size()), ok);
  const auto log = sim_.Log();
  ASSERT_EQ(log.size(), 4U);
  EXPECT_EQ(log[0], "> 56 41 52 4E 4F 80 8C 80 80 80 80 89 AB B0 80 CE A7");
  EXPECT_EQ(log[1], "< 56 41 52 4E 4F 80 85 80 83 D0");
}

TEST_F(LinkSimFrames, DamagedRequestIsNotAnswered) {
  Bytes damaged = kLineSettingsFrame;
  damaged.back() ^= 0x01;
  EXPECT_EQ(Exchange(damaged, 1), Bytes{});
  EXPECT_EQ(sim_.Requests().size(), 1U);
  EXPECT_EQ(sim_.LineSettings(), (std::array<std::uint8_t, 2>{0, 0}));
}

// The printer's answer read by the link ends before its count at a refusing plain status or
// at a record list's end marker on a boundary; anything else reads on.
TEST(LinkSimAnswer, EndsAtARefusingPlainStatusOrAtTheEndMarkerOnARecordBoundary) {
  const Bytes record13(13, 0x41);
  auto list = [&](std::size_t records, bool marker) {
    Bytes answer{0x06};
    for (std::size_t k = 0; k < records; ++k)
      answer.insert(answer.end(), record13.begin(), record13.end());
    if (marker) answer.push_back(0xFF);
    return answer;
  };
  const struct {
    const char* name;
    Bytes answer;
    std::uint8_t recordLength;
    bool plainStatus;
    bool complete;
  } cases[] = {
      {"nothing yet", {}, 13, true, false},
      {"refusing plain status", {0x01}, 0, true, true},
      {"status 0 reads on", {0x00}, 0, true, false},
      {"a status that is not plain reads on", {0x01}, 0, false, false},
      {"a status is only the first byte", {0x00, 0x01}, 0, true, false},
      {"empty list", {0x06, 0xFF}, 13, false, true},
      {"one record and its end", list(1, true), 13, false, true},
      {"two records and their end", list(2, true), 13, false, true},
      {"0xFF inside a record", {0x06, 0x41, 0xFF}, 13, false, false},
      {"records without their end", list(1, false), 13, false, false},
      {"0xFF without a record check", {0x06, 0xFF}, 0, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linksim::AnswerComplete(c.answer, c.recordLength, c.plainStatus), c.complete)
        << c.name;
  }
}

}  // namespace
