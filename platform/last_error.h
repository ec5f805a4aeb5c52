// The calling thread's last system error, as the system's callers read it after a failed
// platform call: every platform operation that fails stores its error number here (and returns
// false or an invalid value), it never throws.
#pragma once

#include <cstdint>

namespace platform {

// System error numbers that the callers speak.
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorInvalidFunction = 1;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorOperationAborted = 995;
inline constexpr std::uint32_t kErrorIoIncomplete = 996;
inline constexpr std::uint32_t kErrorIoPending = 997;

std::uint32_t LastError();
void SetLastError(std::uint32_t error);

// Stores `error` as the last error and returns false: the one "report and return" helper of
// the layer, so that no failure path is written twice.
bool Fail(std::uint32_t error);

}  // namespace platform
