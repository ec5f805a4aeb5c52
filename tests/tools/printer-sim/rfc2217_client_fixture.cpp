// The tests' RFC 2217 client (see rfc2217_client_fixture.h).
#include "rfc2217_client_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

namespace simtest {
namespace {

using Clock = std::chrono::steady_clock;

// The four negotiation verbs are consecutive, 251 to 254, and Parse tests for them as one range
// from kWill to kDont; kSb, at 250, falls just below that range and has its own test.
constexpr std::uint8_t kDont = 254;
constexpr std::uint8_t kDo = 253;
constexpr std::uint8_t kWont = 252;
constexpr std::uint8_t kWill = 251;
constexpr std::uint8_t kSb = 250;
constexpr std::uint8_t kSe = 240;
constexpr std::uint8_t kSuppressGoAhead = 3;
constexpr std::uint8_t kAnswerOffset = 100;

// Only payload goes through here: {1, 255, 2} becomes {1, 255, 255, 2}. The IACs that frame a
// command must stay single and are added by the callers.
void AppendEscaped(Bytes& out, const Bytes& bytes) {
  for (const std::uint8_t byte : bytes) {
    out.push_back(byte);
    if (byte == kTelnetIac) out.push_back(kTelnetIac);
  }
}

// Rounding up keeps a remainder under 1 ms from becoming a zero wait, and the floor of 0 matters
// because poll takes a negative timeout as no limit.
int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

}  // namespace

// A failed connect drops the socket, after which SendRaw sends nothing and ReceiveOnce returns
// false at once.
Rfc2217Client::Rfc2217Client(std::uint16_t port)
    : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket_.Get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    socket_.Reset();
  }
}

// The three flags are set by Negotiation while the replies are parsed. A refusal sets none of
// them, so it shows only as the wait running out.
bool Rfc2217Client::Negotiate(std::chrono::milliseconds wait) {
  SendRaw({kTelnetIac, kWill, kComPortOption, kTelnetIac, kWill, kTelnetBinary, kTelnetIac, kDo,
           kTelnetBinary});
  return ReceiveUntil([&] { return serverBinary_ && clientBinary_ && comPort_; },
                      Clock::now() + wait);
}

// A baud rate command, code 1, is matched with answer 101. An earlier answer of the same code that
// was never fetched would be returned first.
std::optional<Bytes> Rfc2217Client::Command(std::uint8_t command, const Bytes& value,
                                            std::chrono::milliseconds wait) {
  Tell(command, value);
  return AnswerOf(static_cast<std::uint8_t>(command + kAnswerOffset), wait);
}

// A 255 in the value must be doubled, or the server would take it for the start of the closing IAC
// SE.
void Rfc2217Client::Tell(std::uint8_t command, const Bytes& value) {
  Bytes bytes = {kTelnetIac, kSb, kComPortOption, command};
  AppendEscaped(bytes, value);
  bytes.insert(bytes.end(), {kTelnetIac, kSe});
  SendRaw(bytes);
}

std::optional<Bytes> Rfc2217Client::AnswerOf(std::uint8_t answerCode,
                                             std::chrono::milliseconds wait) {
  // front() needs a non-empty answer, which holds because Parse stores an answer only when it has
  // at least its code byte.
  const auto matches = [&](const Bytes& answer) { return answer.front() == answerCode; };
  if (!ReceiveUntil([&] { return std::any_of(answers_.begin(), answers_.end(), matches); },
                    Clock::now() + wait)) {
    return std::nullopt;
  }
  const auto found = std::find_if(answers_.begin(), answers_.end(), matches);
  Bytes value(found->begin() + 1, found->end());
  // The value is copied before the erase, which invalidates `found`. Each answer is handed out
  // once; the others stay in order of arrival.
  answers_.erase(found);
  return value;
}

void Rfc2217Client::Write(const Bytes& bytes) {
  Bytes escaped;
  AppendEscaped(escaped, bytes);
  SendRaw(escaped);
}

Bytes Rfc2217Client::Read(std::size_t count, std::chrono::milliseconds wait) {
  // Each byte may take the whole wait, as on the pseudo-terminal's end.
  while (data_.size() < count && ReceiveOnce(static_cast<int>(wait.count()))) {
  }
  // On silence or a close the result is shorter than `count`; bytes beyond `count` stay in data_
  // for the next Read.
  const std::size_t n = std::min(count, data_.size());
  Bytes bytes(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
  data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
  return bytes;
}

bool Rfc2217Client::SeesClose(std::chrono::milliseconds wait) {
  return ReceiveUntil([&] { return closed_; }, Clock::now() + wait);
}

template <typename Done>
bool Rfc2217Client::ReceiveUntil(Done done, Clock::time_point deadline) {
  // The condition is tested before any receive, so something that arrived during an earlier call
  // is found without waiting.
  while (!done()) {
    if (!ReceiveOnce(MsLeft(deadline))) return done();
  }
  return true;
}

// One read of what the server sent; false when nothing came within `waitMs` or the
// connection is closed.
bool Rfc2217Client::ReceiveOnce(int waitMs) {
  if (closed_ || !socket_.Valid()) return false;
  pollfd p{socket_.Get(), POLLIN, 0};
  if (::poll(&p, 1, waitMs) != 1) return false;
  std::uint8_t buffer[4096];
  const ssize_t got = ::recv(socket_.Get(), buffer, sizeof buffer, 0);
  // Zero is the peer's close and a negative result an error; both end the connection. Returning
  // true lets the caller test its condition again, and the next call returns false.
  if (got <= 0) {
    closed_ = true;
    return true;
  }
  raw_.insert(raw_.end(), buffer, buffer + got);
  for (ssize_t i = 0; i < got; ++i) Parse(buffer[i]);
  return true;
}

// The state lives in members because one recv may end inside a sequence: a 255 at the end of one
// buffer and a 255 at the start of the next still give one data byte.
void Rfc2217Client::Parse(std::uint8_t byte) {
  switch (state_) {
    case State::Data:
      if (byte == kTelnetIac) {
        state_ = State::Iac;
      } else {
        data_.push_back(byte);
      }
      return;
    case State::Iac:
      state_ = State::Data;
      if (byte == kTelnetIac) data_.push_back(byte);
      if (byte >= kWill && byte <= kDont) {
        verb_ = byte;
        state_ = State::Option;
      }
      if (byte == kSb) {
        sub_.clear();
        state_ = State::Sub;
      }
      return;
    case State::Option:
      state_ = State::Data;
      Negotiation(verb_, byte);
      return;
    case State::Sub:
      if (byte == kTelnetIac) {
        state_ = State::SubIac;
      } else {
        sub_.push_back(byte);
      }
      return;
    case State::SubIac:
      // Inside a subnegotiation a doubled IAC is one payload byte, and IAC with any other byte
      // ends it.
      state_ = byte == kTelnetIac ? State::Sub : State::Data;
      if (byte == kTelnetIac) sub_.push_back(byte);
      // With sub_ at {44, 101, 0, 0, 4, 176}, the stored answer is {101, 0, 0, 4, 176}: the option
      // byte is dropped and the code kept in front.
      if (byte == kSe && sub_.size() >= 2 && sub_[0] == kComPortOption) {
        answers_.emplace_back(sub_.begin() + 1, sub_.end());
      }
      return;
  }
}

// Agreements to what Negotiate asked are noted; the server's own offers of binary mode and
// suppressed go-ahead are taken, anything else declined.
void Rfc2217Client::Negotiation(std::uint8_t verb, std::uint8_t option) {
  if (verb == kWill && option == kTelnetBinary) serverBinary_ = true;
  if (verb == kDo && option == kTelnetBinary) clientBinary_ = true;
  if (verb == kDo && option == kComPortOption) comPort_ = true;
  if (verb == kWill && option == kSuppressGoAhead) SendRaw({kTelnetIac, kDo, option});
  const bool known =
      option == kTelnetBinary || option == kComPortOption || option == kSuppressGoAhead;
  // An unknown offer is refused with the opposite verb, so WILL 1 gets DONT 1 and DO 1 gets WONT
  // 1. WONT and DONT get no reply.
  if (!known && verb == kWill) SendRaw({kTelnetIac, kDont, option});
  if (!known && verb == kDo) SendRaw({kTelnetIac, kWont, option});
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
// peer into an error instead of a SIGPIPE that would end the test program; callers then notice
// only the missing answer.
void Rfc2217Client::SendRaw(const Bytes& bytes) {
  std::size_t sent = 0;
  while (socket_.Valid() && sent < bytes.size()) {
    const ssize_t n = ::send(socket_.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace simtest
