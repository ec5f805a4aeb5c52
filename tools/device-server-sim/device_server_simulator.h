// A serial device server's command port for tests and demos: a UDP socket bound to one
// address and port (a loopback address of its own per test, so tests run side by side). It
// records every datagram it receives, in order, and answers each with "A" unless a script
// gives another reply for that command: other bytes (sent as one datagram) or no reply at all.
// It shares no code with the driver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/unique_fd.h"

namespace tools {

class DeviceServerSimulator {
 public:
  // A reply datagram; nothing means silence.
  using Reply = std::optional<std::vector<std::uint8_t>>;

  static constexpr std::uint16_t kCommandPort = 65535;

  DeviceServerSimulator() = default;
  ~DeviceServerSimulator();  // stops, wakes, joins, closes
  DeviceServerSimulator(const DeviceServerSimulator&) = delete;
  DeviceServerSimulator& operator=(const DeviceServerSimulator&) = delete;

  // Binds to a dotted-decimal IPv4 address and port and starts answering; false with a text
  // in LastFailure() when the socket cannot be bound.
  bool Start(const std::string& address, std::uint16_t port = kCommandPort);
  void Stop();
  const std::string& LastFailure() const { return failure_; }

  // The reply to every datagram whose payload is `command` (replaces "A").
  void ScriptReply(const std::string& command, Reply reply);
  // The reply to datagrams no script names; "A" unless changed.
  void SetDefaultReply(Reply reply);

  // Every datagram received so far, in order.
  std::vector<std::string> Datagrams() const;
  // Waits until at least `count` datagrams have come, or the time has passed.
  bool WaitForDatagrams(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  void Serve(std::stop_token stop);
  Reply ReplyFor(const std::string& command) const;

  platform::UniqueFd socket_;
  platform::WakeFd wake_;  // ends the worker's poll when it is to stop
  std::jthread worker_;
  std::string failure_;

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> datagrams_;
  std::map<std::string, Reply> script_;
  Reply defaultReply_ = std::vector<std::uint8_t>{'A'};
};

}  // namespace tools
