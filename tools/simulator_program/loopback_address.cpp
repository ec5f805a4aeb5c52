/*
 * Parses dotted IPv4 text with inet_pton and accepts it only when its first byte is 127.
 */
#include "tools/simulator_program/loopback_address.h"

#include <arpa/inet.h>

#include <cstdint>

namespace toolcli {
namespace {

constexpr std::uint32_t kLoopbackNetwork = 127;
constexpr unsigned kNetworkShift = 24;

}  // namespace

bool ParseLoopbackAddress(const std::string& text, in_addr& address) {
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1 &&
         (ntohl(address.s_addr) >> kNetworkShift) == kLoopbackNetwork;
}

bool IsLoopbackAddress(const std::string& text) {
  in_addr address{};
  return ParseLoopbackAddress(text, address);
}

}  // namespace toolcli
