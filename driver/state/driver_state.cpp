// Definitions of the driver's process-wide state with its program-start values, the mapping of
// internal error numbers to published codes, and ByteOfValue.
#include "driver/state/driver_state.h"

namespace driver {

namespace {

// One range of internal numbers that publishes as a contiguous range of codes.
struct ErrorRange {
  ErrorIndex first;
  ErrorIndex last;
  ErrorCode firstCode;
};

// Ranges not listed publish unchanged (0 to 66 and 112 to 255).
constexpr std::array<ErrorRange, 7> kErrorRanges{{
    {67, 71, 101},
    {72, 83, 107},
    {84, 96, 200},
    {97, 97, 215},
    {98, 98, 217},
    {99, 99, 220},
    {100, 111, 221},
}};

}  // namespace

DriverState Driver;

const std::array<std::uint8_t, kChannelModeCount> MaxChannelTable{1, 4, 8, 8, 8, 8};

ErrorCode MapErrorCode(ErrorIndex index) noexcept {
  for (const ErrorRange& range : kErrorRanges) {
    if (index >= range.first && index <= range.last) {
      return static_cast<ErrorCode>(range.firstCode + (index - range.first));
    }
  }
  return index;
}

bool DriverOk() noexcept { return Driver.DriverError == MapErrorCode(kErrorNone); }

void RaiseError(ErrorIndex index) noexcept { Driver.DriverError = MapErrorCode(index); }

void RestoreInitialDriverSettings() noexcept { Driver = DriverState{}; }

std::uint8_t ByteOfValue(std::uint8_t n, std::uint32_t value) noexcept {
  constexpr std::uint8_t kBytesInValue = 4;
  constexpr unsigned kBitsPerByte = 8;
  if (n < 1 || n > kBytesInValue) {
    return 0;
  }
  return static_cast<std::uint8_t>(value >> (kBitsPerByte * (n - 1U)));
}

}  // namespace driver
