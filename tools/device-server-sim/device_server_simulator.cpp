// The device-server simulator's worker: one thread that polls the bound socket and a wake
// eventfd, records each datagram and sends the scripted reply back to its sender.
#include "device_server_simulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "tools/simulator_program/loopback_address.h"

namespace tools {

namespace {
// Larger than any command the device server knows, so nothing is cut.
constexpr std::size_t kMaxDatagram = 1500;
}  // namespace

// The join in Stop ends the worker before any member it uses is destroyed.
DeviceServerSimulator::~DeviceServerSimulator() { Stop(); }

bool DeviceServerSimulator::Start(const std::string& address, std::uint16_t port) {
  // A running worker is ended first, since it polls the old socket's descriptor. Recorded
  // datagrams and scripts outlive a restart.
  Stop();
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (!toolcli::ParseLoopbackAddress(address, local.sin_addr)) {
    failure_ = "not a loopback address: " + address;
    return false;
  }
  socket_ = platform::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket_.Valid() || !wake_.Valid() ||
      ::bind(socket_.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    // The text is built before the socket is closed, because closing may change errno.
    failure_ = std::string("cannot bind ") + address + ": " + std::strerror(errno);
    socket_.Reset();
    return false;
  }
  // The worker starts last because Serve copies the descriptor once, at its beginning.
  worker_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  return true;
}

void DeviceServerSimulator::Stop() {
  if (worker_.joinable()) {
    worker_.request_stop();
    // Serve polls without a time limit, so the stop request alone would go unnoticed until the
    // next datagram.
    wake_.Signal();
    worker_.join();
    // A later Start's worker must not be woken by this stop.
    wake_.Drain();
  }
  // Closed only after the join, so the worker cannot use a descriptor number that is already free
  // for reuse.
  socket_.Reset();
}

void DeviceServerSimulator::ScriptReply(const std::string& command, Reply reply) {
  const std::lock_guard lock(mutex_);
  script_[command] = std::move(reply);
}

void DeviceServerSimulator::SetDefaultReply(Reply reply) {
  const std::lock_guard lock(mutex_);
  defaultReply_ = std::move(reply);
}

std::vector<std::string> DeviceServerSimulator::Datagrams() const {
  const std::lock_guard lock(mutex_);
  return datagrams_;
}

bool DeviceServerSimulator::WaitForDatagrams(std::size_t count,
                                             std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The count includes everything recorded since construction, so a call whose count is already
  // reached returns true at once.
  return arrived_.wait_for(lock, limit, [&] { return datagrams_.size() >= count; });
}

// The caller must hold mutex_, as Serve does; locking it again here would deadlock. A command
// scripted as silence is found and returns nullopt, not the default.
DeviceServerSimulator::Reply DeviceServerSimulator::ReplyFor(const std::string& command) const {
  const auto scripted = script_.find(command);
  return scripted != script_.end() ? scripted->second : defaultReply_;
}

void DeviceServerSimulator::Serve(std::stop_token stop) {
  std::array<pollfd, 2> watched{{{socket_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}}};
  std::array<char, kMaxDatagram> buffer{};
  while (!stop.stop_requested()) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // When only the wake descriptor is ready, control goes back to the loop condition, which sees
    // the stop request.
    if ((watched[0].revents & POLLIN) == 0) {
      continue;
    }
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    const ssize_t received = ::recvfrom(socket_.Get(), buffer.data(), buffer.size(), 0,
                                        reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (received < 0) {
      continue;
    }
    // Built from the length, so zero bytes inside the payload are kept and an empty datagram is
    // recorded as an empty string.
    const std::string command(buffer.data(), static_cast<std::size_t>(received));
    Reply reply;
    {
      // The reply is copied under the lock and sent after it is released, so a ScriptReply call
      // affects later datagrams, not this one.
      const std::lock_guard lock(mutex_);
      datagrams_.push_back(command);
      reply = ReplyFor(command);
    }
    // Waiters are woken before the reply goes out, so a recorded datagram does not mean that its
    // answer has been sent.
    arrived_.notify_all();
    if (reply) {
      ::sendto(socket_.Get(), reply->data(), reply->size(), 0,
               reinterpret_cast<const sockaddr*>(&sender), senderLength);
    }
  }
}

}  // namespace tools
