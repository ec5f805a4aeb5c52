// The socket library's start and stop counting: BSD sockets need no start-up, but the callers
// pair each start with a stop and rely on a stop without a start failing.
#pragma once

namespace platform {
// Counts one user; always succeeds.
bool SocketLibraryStartup();
// Drops one user; false (kErrorInvalidFunction) when there is none.
bool SocketLibraryCleanup();
int SocketLibraryUsers();
}  // namespace platform
