// How the Linux implementation turns errno into the system error numbers the callers speak,
// and into the text a trace or a report shows.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The system error number for an errno value (ENOENT -> 2, EACCES/EBUSY -> 5, EBADF -> 6, ...).
std::uint32_t ErrorFromErrno(int errnoValue);

// Fail(ErrorFromErrno(errno)), errno read at once.
bool FailFromErrno();

// The system's text for an errno value with its symbolic number: "Permission denied (errno 13)".
std::string ErrnoText(int errnoValue);

}  // namespace platform
