// Definitions of the driver's process-wide state with its program-start values, the mapping of
// internal error numbers to published codes, and ByteOfValue.
#include "driver/driver_state.h"

namespace driver {

namespace {

// Initial values, named once: program start and RestoreInitialDriverSettings both use them.
constexpr std::uint8_t InitialPortNumber = 1;
constexpr std::int32_t InitialLineSpeed = 9600;
constexpr std::uint8_t InitialParityMode = 2;
constexpr std::uint8_t InitialChannelMode = 0;
constexpr std::uint8_t InitialChannelNumber = 1;
constexpr std::int32_t InitialWriteTimeout = 3;
constexpr std::int32_t InitialReadTimeout = 3;

// One range of internal numbers that publishes as a contiguous range of codes.
struct ErrorRange {
    ErrorIndex first;
    // Inclusive, so a range of one number has first equal to last, as 97 does.
    ErrorIndex last;
    ErrorCode firstCode;
};

// Ranges not listed publish unchanged (0 to 66 and 112 to 255).
constexpr std::array<ErrorRange, 7> ErrorRanges{{
    {67, 71, 101},
    {72, 83, 107},
    {84, 96, 200},
    {97, 97, 215},
    {98, 98, 217},
    {99, 99, 220},
    {100, 111, 221},
}};

}  // namespace

// Holds a published code, not an internal number; RaiseError does the mapping before it stores.
ErrorCode DriverError = 0;
std::array<std::uint8_t, CommandBufferSize> CommandBuffer{};

std::uint8_t PortNumber = InitialPortNumber;
std::int32_t LineSpeed = InitialLineSpeed;
std::uint8_t ParityMode = InitialParityMode;
std::uint8_t ChannelMode = InitialChannelMode;
std::uint8_t ChannelNumber = InitialChannelNumber;
std::int32_t WriteTimeout = InitialWriteTimeout;
std::int32_t ReadTimeout = InitialReadTimeout;
bool LineFault = false;
bool CtsHandshake = true;
bool PortOpen = false;
bool KeepPortOpen = false;
bool ConnectAfterConfiguration = true;
bool SpeedAnnouncePending = true;

const std::array<std::uint8_t, ChannelModeCount> MaxChannelTable{1, 4, 8, 8, 8, 8};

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

// The ranges do not overlap, so the first match is the only one. The offset within the range
// carries over: 75 lies in 72 to 83 and gives 107 + 3 = 110, and 111 gives 221 + 11 = 232.
ErrorCode MapErrorCode(ErrorIndex index) noexcept {
    for (const ErrorRange& range : ErrorRanges) {
        if (index >= range.first && index <= range.last) {
            return static_cast<ErrorCode>(range.firstCode + (index - range.first));
        }
    }
    return index;
}

bool DriverOk() noexcept { return DriverError == MapErrorCode(ErrorNone); }

// Takes an internal number only. A code that is already published would be mapped a second time:
// 101 would come out as 222.
void RaiseError(ErrorIndex index) noexcept { DriverError = MapErrorCode(index); }

// Repeats the definitions above one by one, so a new state variable needs a line here too. The
// values written as literals, such as the three flags that start true, have to match in both
// places.
void RestoreInitialDriverSettings() noexcept {
    DriverError = 0;
    CommandBuffer.fill(0);
    PortNumber = InitialPortNumber;
    LineSpeed = InitialLineSpeed;
    ParityMode = InitialParityMode;
    ChannelMode = InitialChannelMode;
    ChannelNumber = InitialChannelNumber;
    WriteTimeout = InitialWriteTimeout;
    ReadTimeout = InitialReadTimeout;
    LineFault = false;
    CtsHandshake = true;
    // Only the flag changes; nothing in this function closes a port.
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
}

// Counts bytes from the least significant, starting at 1: for 0x12345678, n = 1 gives 0x78 and n =
// 4 gives 0x12.
std::uint8_t ByteOfValue(std::uint8_t n, std::uint32_t value) noexcept {
    constexpr std::uint8_t BytesInValue = 4;
    constexpr unsigned BitsPerByte = 8;
    // Keeps the shift below within 0 to 24 bits. With n = 0 the unsigned n - 1U would wrap around,
    // and n = 5 would shift a 32-bit value by 32, which is undefined.
    if (n < 1 || n > BytesInValue) {
        return 0;
    }
    return static_cast<std::uint8_t>(value >> (BitsPerByte * (n - 1U)));
}

}  // namespace driver
