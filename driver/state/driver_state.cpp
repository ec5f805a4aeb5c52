// Definitions of the driver's process-wide state with its program-start values, the mapping of
// internal error numbers to published codes, and ByteOfValue.
#include "driver/state/driver_state.h"

namespace driver {

namespace {

// Initial values, named once: program start and RestoreInitialDriverSettings both use them.
constexpr std::uint8_t kInitialPortNumber = 1;
constexpr std::int32_t kInitialLineSpeed = 9600;
constexpr std::uint8_t kInitialParityMode = 2;
constexpr std::uint8_t kInitialChannelMode = 0;
constexpr std::uint8_t kInitialChannelNumber = 1;
constexpr std::int32_t kInitialWriteTimeout = 3;
constexpr std::int32_t kInitialReadTimeout = 3;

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

ErrorCode DriverError = 0;
std::array<std::uint8_t, kCommandBufferSize> CommandBuffer{};

std::uint8_t PortNumber = kInitialPortNumber;
std::int32_t LineSpeed = kInitialLineSpeed;
std::uint8_t ParityMode = kInitialParityMode;
std::uint8_t ChannelMode = kInitialChannelMode;
std::uint8_t ChannelNumber = kInitialChannelNumber;
std::int32_t WriteTimeout = kInitialWriteTimeout;
std::int32_t ReadTimeout = kInitialReadTimeout;
bool LineFault = false;
bool CtsHandshake = true;
bool PortOpen = false;
bool KeepPortOpen = false;
bool ConnectAfterConfiguration = true;
bool SpeedAnnouncePending = true;

const std::array<std::uint8_t, kChannelModeCount> MaxChannelTable{1, 4, 8, 8, 8, 8};

bool FramedMode = false;
bool NetworkMode = false;
std::int32_t PrinterBaud = 0;
std::uint8_t LinkChannel = 0;
std::uint16_t LinkWriteTimeout = 0;
std::uint16_t LinkReadTimeout = 0;
std::string ServerAddress;
std::uint16_t ServerPort = 0;
std::string LinkAccessCode;
std::uint8_t LinkRetryLimit = 0;

std::uint8_t DeviceTypeCode = 0;
std::uint32_t TransactionCount = 0;
std::array<std::string, kParameterTextCount> ParameterTexts;

ErrorCode MapErrorCode(ErrorIndex index) noexcept {
  for (const ErrorRange& range : kErrorRanges) {
    if (index >= range.first && index <= range.last) {
      return static_cast<ErrorCode>(range.firstCode + (index - range.first));
    }
  }
  return index;
}

bool DriverOk() noexcept { return DriverError == MapErrorCode(kErrorNone); }

void RaiseError(ErrorIndex index) noexcept { DriverError = MapErrorCode(index); }

void RestoreInitialDriverSettings() noexcept {
  DriverError = 0;
  CommandBuffer.fill(0);
  PortNumber = kInitialPortNumber;
  LineSpeed = kInitialLineSpeed;
  ParityMode = kInitialParityMode;
  ChannelMode = kInitialChannelMode;
  ChannelNumber = kInitialChannelNumber;
  WriteTimeout = kInitialWriteTimeout;
  ReadTimeout = kInitialReadTimeout;
  LineFault = false;
  CtsHandshake = true;
  PortOpen = false;
  KeepPortOpen = false;
  ConnectAfterConfiguration = true;
  SpeedAnnouncePending = true;
  FramedMode = false;
  NetworkMode = false;
  PrinterBaud = 0;
  LinkChannel = 0;
  LinkWriteTimeout = 0;
  LinkReadTimeout = 0;
  ServerAddress.clear();
  ServerPort = 0;
  LinkAccessCode.clear();
  LinkRetryLimit = 0;
  DeviceTypeCode = 0;
  TransactionCount = 0;
  for (std::string& text : ParameterTexts) text.clear();
}

std::uint8_t ByteOfValue(std::uint8_t n, std::uint32_t value) noexcept {
  constexpr std::uint8_t kBytesInValue = 4;
  constexpr unsigned kBitsPerByte = 8;
  if (n < 1 || n > kBytesInValue) {
    return 0;
  }
  return static_cast<std::uint8_t>(value >> (kBitsPerByte * (n - 1U)));
}

}  // namespace driver
