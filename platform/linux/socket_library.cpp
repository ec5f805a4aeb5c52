// The socket library's user count. BSD sockets need no start-up; the count keeps the callers'
// pairing of start and stop checkable, and a stop without a start fails as they expect.
#include "platform/socket_library.h"

#include <atomic>

#include "platform/last_error.h"

namespace platform {
namespace {
std::atomic<int> users{0};
}

bool SocketLibraryStartup() {
  users.fetch_add(1);
  return true;
}

bool SocketLibraryCleanup() {
  int current = users.load();
  do {
    if (current == 0) return Fail(kErrorInvalidFunction);
  } while (!users.compare_exchange_weak(current, current - 1));
  return true;
}

int SocketLibraryUsers() { return users.load(); }

}  // namespace platform
