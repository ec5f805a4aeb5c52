// The network backend of the COM devices: a line of a serial server reached over TCP with
// Telnet's COM-PORT-OPTION (RFC 2217), named by a URL "rfc2217://HOST:PORT" (a host name, an
// IPv4 address or an [IPv6] address in brackets).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/comm/comm_backend.h"

namespace platform::detail {

inline constexpr std::string_view kRfc2217Scheme = "rfc2217://";

// True when `text` starts with the scheme (in any case): it names a network line.
bool IsNetworkLineUrl(std::string_view text);

struct NetworkLineAddress {
  std::string host;  // without the brackets of an IPv6 address
  std::string port;
};
// The host and port of a URL; nothing when it is malformed.
std::optional<NetworkLineAddress> ParseNetworkLineUrl(std::string_view url);

// Connects to the server and negotiates binary mode and the COM port option. nullptr with the
// last error set on failure, `reason` then the system's words for it.
std::unique_ptr<CommBackend> OpenRfc2217Backend(const std::string& url, const std::string& source,
                                                std::string& reason);

}  // namespace platform::detail
