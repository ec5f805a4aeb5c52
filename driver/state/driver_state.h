// The driver's process-wide state: the line settings that say how the printer is reached, the
// flags of the open connection, the current error (DriverError) with the mapping of internal
// error numbers to published codes, and the one shared CommandBuffer that carries every
// command's data bytes and the printer's answer. They are the members of one record, Driver,
// whose member initializers are their program-start values; every driver operation reads and
// writes them directly, there is no handle or context object. The driver is used by one thread
// at a time and none of this is locked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace driver {

// ---- Error convention

// A published result code; 0 means success.
using ErrorCode = std::uint8_t;
// The driver's internal number of an error, 0 to 111; MapErrorCode publishes it.
using ErrorIndex = std::uint8_t;

// Publishes an internal error number: 0 to 66 unchanged, 67 to 83 to 101 to 118 without 106,
// 84 to 111 to 200 to 232 with gaps, 112 to 255 unchanged. Pure.
ErrorCode MapErrorCode(ErrorIndex index) noexcept;

// The internal numbers the driver core and the device-server channel raise by name.
inline constexpr ErrorIndex kErrorNone = 0;
inline constexpr ErrorIndex kErrorLineSettingsNotAnnounceable = 16;
inline constexpr ErrorIndex kErrorTransmitFailure = 20;
inline constexpr ErrorIndex kErrorReceiveTimeout = 21;
inline constexpr ErrorIndex kErrorUnexpectedAnswer = 23;
inline constexpr ErrorIndex kErrorAnsweredNak = 24;
inline constexpr ErrorIndex kErrorAnswered200 = 26;
inline constexpr ErrorIndex kErrorNoFurtherAnswerByte = 45;
inline constexpr ErrorIndex kErrorCheckByte = 46;
inline constexpr ErrorIndex kErrorChannelSelection = 52;
// The framed link of framed and network mode.
inline constexpr ErrorIndex kErrorNoCarrier = 30;             // no carrier from the multiplexer
inline constexpr ErrorIndex kErrorFrameWrite = 32;            // a frame byte was not written
inline constexpr ErrorIndex kErrorFrameRead = 33;             // a frame byte did not come
inline constexpr ErrorIndex kErrorFrameDamaged = 34;          // wrong CRC or impossible length
inline constexpr ErrorIndex kErrorPeerAsksRepeat = 35;        // reply status 1: send again
inline constexpr ErrorIndex kErrorExchangeKind = 36;          // status 2, or an unknown service
inline constexpr ErrorIndex kErrorPeerStatus3 = 37;           // reply status 3
inline constexpr ErrorIndex kErrorPeerStatus4 = 38;           // reply status 4
inline constexpr ErrorIndex kErrorPeerAsksAccessCode = 39;    // reply status bit 4
inline constexpr ErrorIndex kErrorPeerAsksWriteTimeout = 40;  // reply status bit 5
inline constexpr ErrorIndex kErrorPeerAsksReadTimeout = 41;   // reply status bit 6
inline constexpr ErrorIndex kErrorPeerStatus7 = 42;           // reply status 7
inline constexpr ErrorIndex kErrorPeerStatusOther = 43;       // any other status; a reply too long
inline constexpr ErrorIndex kErrorMoreDataFollows = 53;       // reply status 8: a further part
// The control channel to a supervising process.
inline constexpr ErrorIndex kErrorSupervisorCommand = 54;  // a letter outside the command table
inline constexpr ErrorIndex kErrorSupervisorBreak = 56;    // "b": the command is broken off
inline constexpr ErrorIndex kErrorNetworkSend = 63;
inline constexpr ErrorIndex kErrorNetworkReceiveTimeout = 64;
inline constexpr ErrorIndex kErrorNetworkOther = 65;
inline constexpr ErrorIndex kErrorRecordEndMarker = 66;
inline constexpr ErrorIndex kErrorPrinterAnswered1 = 67;    // published 101
inline constexpr ErrorIndex kErrorPrinterAnswered101 = 85;  // published 201
// The printer's own error numbers that a final status carries, published as 100 plus the
// number: the first of each run of them, the others following in order.
inline constexpr ErrorIndex kErrorPrinterError2 = 68;    // 2 to 5
inline constexpr ErrorIndex kErrorPrinterError7 = 72;    // 7 to 18
inline constexpr ErrorIndex kErrorPrinterError100 = 84;  // 100 to 109
inline constexpr ErrorIndex kErrorPrinterError111 = 95;  // 111 and 112
inline constexpr ErrorIndex kErrorPrinterError115 = 97;
inline constexpr ErrorIndex kErrorPrinterError117 = 98;
inline constexpr ErrorIndex kErrorPrinterError120 = 99;  // 120 to 132
// The printer's presence and status.
inline constexpr ErrorIndex kErrorPrinterStop47 = 47;     // a status condition stops printing
inline constexpr ErrorIndex kErrorPrinterStop48 = 48;     // another such condition
inline constexpr ErrorIndex kErrorPrinterNotReady = 57;   // no handshake, or not ready
inline constexpr ErrorIndex kErrorPrinterError123 = 102;  // published 223
inline constexpr ErrorIndex kErrorPrinterError127 = 106;  // published 227

// True when DriverError holds success (compared the way the driver's callers compare it).
bool DriverOk() noexcept;
// Stores the published code of an internal error number into DriverError.
void RaiseError(ErrorIndex index) noexcept;

// ---- CommandBuffer

// One process-wide byte array, positions 0 to 512, shared by every command.
inline constexpr std::size_t kCommandBufferSize = 513;
// Position 0: the count of header lines read from an input file.
inline constexpr std::size_t kHeaderLineCountPosition = 0;
// Position 1: base of the answer area, never written by an exchange; checksums count from here.
inline constexpr std::size_t kAnswerAreaBase = 1;
// Positions 2 to 256 (AnswerArea): the bytes received from the printer, the first one at 2.
inline constexpr std::size_t kAnswerAreaFirst = 2;
inline constexpr std::size_t kAnswerAreaLast = 256;
// Position 256 also takes the moved status byte of the commands that move it.
inline constexpr std::size_t kMovedStatusPosition = 256;
// Position 257: base of the command data area, never sent; data byte k sits at 257 + k.
inline constexpr std::size_t kCommandDataBase = 257;
// Positions 258 to 512 (CommandDataArea): the data bytes of the command to send.
inline constexpr std::size_t kCommandDataFirst = 258;
inline constexpr std::size_t kCommandDataLast = 512;
inline constexpr std::size_t kMaxCommandDataLength = 255;

// ParityMode values, the parity codes the port takes; any other value leaves the port's parity.
inline constexpr std::uint8_t kParityModeNone = 0;
inline constexpr std::uint8_t kParityModeOdd = 1;
inline constexpr std::uint8_t kParityModeEven = 2;

// ChannelMode values, the kinds of line multiplexing.
inline constexpr std::uint8_t kChannelModeNone = 0;        // no multiplexer
inline constexpr std::uint8_t kChannelModeBySwitch = 1;    // DTR and RTS, or the device server
inline constexpr std::uint8_t kChannelModeFramed = 2;      // framed multiplexer (FramedMode)
inline constexpr std::uint8_t kChannelModeByCommand = 3;   // ESC, 0x01, channel at 9600 baud
inline constexpr std::uint8_t kChannelModeByTwoBytes = 4;  // 254 and the channel
inline constexpr std::uint8_t kChannelModeNetwork = 5;     // network interface (NetworkMode)

// The highest channel number allowed for ChannelMode 0 to 5.
inline constexpr std::size_t kChannelModeCount = 6;
extern const std::array<std::uint8_t, kChannelModeCount> MaxChannelTable;

// The driver's parameter texts 0 to 3 (at most kMaxParameterTextLength characters each), which
// the program that runs the driver fills: text 0 names the driver (its log lines of the control
// channel carry it), text 1 its input file and settings file.
inline constexpr std::size_t kParameterTextCount = 4;
inline constexpr std::size_t kMaxParameterTextLength = 255;

// ---- The driver's variables, each with its value at program start

struct DriverState {
  // The driver's current error code.
  ErrorCode DriverError = 0;
  std::array<std::uint8_t, kCommandBufferSize> CommandBuffer{};

  // Settings and connection state.
  std::uint8_t PortNumber = 1;            // n of COMn
  std::int32_t LineSpeed = 9600;          // baud of the local or virtual COM port
  std::uint8_t ParityMode = 2;            // 0 none, 1 odd, 2 even, other: parity left
  std::uint8_t ChannelMode = 0;           // kind of line multiplexing 0 to 5
  std::uint8_t ChannelNumber = 1;         // channel selected on the multiplexer
  std::int32_t WriteTimeout = 3;          // seconds; also the device-server reply time-out
  std::int32_t ReadTimeout = 3;           // seconds
  bool LineFault = false;                 // the last byte write, read or drain failed
  bool CtsHandshake = true;               // transmission waits for CTS
  bool PortOpen = false;                  // the connection is open
  bool KeepPortOpen = false;              // closing requests leave the connection open
  bool ConnectAfterConfiguration = true;  // the configuration reader opens the connection
  bool SpeedAnnouncePending = true;       // announce speed and parity to the network peer

  // Derived from the configuration.
  bool FramedMode = false;             // ChannelMode 2: framed multiplexer on the local port
  bool NetworkMode = false;            // ChannelMode 5: the printer is reached over TCP
  std::int32_t PrinterBaud = 0;        // modes 2 and 5: speed of the printer's own line
  std::uint8_t LinkChannel = 0;        // modes 2 and 5: the configured channel
  std::uint16_t LinkWriteTimeout = 0;  // mode 2: write time-out in seconds for the port
  std::uint16_t LinkReadTimeout = 0;   // mode 2: read time-out for the port; mode 5: for TCP
  std::string ServerAddress;           // mode 5: IPv4 address of the peer, dotted decimal
  std::uint16_t ServerPort = 0;        // mode 5: TCP port of the peer
  std::string LinkAccessCode;          // modes 2 and 5: access code of 8 characters
  std::uint8_t LinkRetryLimit = 0;     // modes 2 and 5: repeated-reply requests allowed

  // The printer's device type code as device identification reads it; 0 until read.
  std::uint8_t DeviceTypeCode = 0;
  // Number of printer commands run through DispatchCommand, whatever their outcome.
  std::uint32_t TransactionCount = 0;
  std::array<std::string, kParameterTextCount> ParameterTexts;
};

extern DriverState Driver;

// Puts every member of Driver back to its value at program start (CommandBuffer zeroed). For
// tests and for a client that starts over; it does not touch the port.
void RestoreInitialDriverSettings() noexcept;

// ---- Helpers

// Byte number n (1 = least significant) of a 32-bit value; 0 for n outside 1 to 4.
std::uint8_t ByteOfValue(std::uint8_t n, std::uint32_t value) noexcept;

}  // namespace driver
