// The KESTA printer as an outside device: it answers the printer's command dialogue on its own
// end of a line (the master of a pseudo-terminal that it creates, or one end of the in-process
// virtual null-modem pair), takes the firmware blocks that the loader sends, checks their
// address and checksum, keeps what it accepts and writes the received image to a file.
//
// It shares no code with the driver or the serial unit: the checksum, the command table and
// the answers are its own, so that a fault of the driver can never be mirrored by the device
// that tests it.
//
// The dialogue, as the printer sees it: ESC (0x1B) and a command code; the first answer (ACK,
// or for the status commands one status byte); the command's data bytes; the final answer (a
// status byte, 0 = done, and answer bytes). Command 1 carries the first half of a firmware
// block (block address high, low, 128 bytes) and is answered ACK, then status 0; the second
// half follows without prefix (128 bytes, then the checksum high, low) and is answered 0
// (stored), 1 (checksum error) or 2 (failed verification).
//
// A fault script changes the answers at chosen points (see FaultRule and ParseFaultScript).
//
// Thread safety: Start() runs the device on its own thread. Every accessor may be called from
// any thread while it runs and returns a consistent copy; so may SetProfile. Attach*, Start and
// Stop are called by the owner only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/comm/virtual/virtual_null_modem.h"

namespace printersim {

// The firmware image the loader sends: 64 blocks of 256 bytes, block i at address 0x0100 + i.
inline constexpr std::size_t kBlockCount = 64;
inline constexpr std::size_t kBlockSize = 256;
inline constexpr std::size_t kHalfSize = 128;
inline constexpr std::size_t kImageSize = kBlockCount * kBlockSize;

// Bytes of the dialogue.
inline constexpr std::uint8_t kEsc = 0x1B;
inline constexpr std::uint8_t kAck = 0x06;
inline constexpr std::uint8_t kNak = 0x15;

// Block answers after the second half.
inline constexpr std::uint8_t kBlockStored = 0;
inline constexpr std::uint8_t kBlockChecksumError = 1;
inline constexpr std::uint8_t kBlockVerifyError = 2;

// CRC-16/ARC (reflected polynomial 0xA001, initial 0, no final inversion), the device's own.
std::uint16_t Crc16Arc(const std::uint8_t* data, std::size_t count, std::uint16_t crc = 0);

// One text that command 157 hands out: kind 0 carries 40 characters, kind 1 carries 20.
struct PrinterText {
  std::uint8_t kind = 0;
  std::string characters;  // padded with blanks (cut) to the kind's length when answered
};

// What the device says about itself.
struct DeviceProfile {
  std::uint8_t typeCode = 0x74;            // 254, 255
  std::uint8_t version = 3;                // 254; 91 gives it in the high four bits
  std::uint8_t versionLowBits = 0;         // 91: the low four bits beside the version
  std::uint8_t letter = 'A';               // 254 (0: none)
  bool knowsCommand254 = true;             // false: 254 is answered NAK (an older device)
  std::string identifier = "ABC12345678";  // 113: 12 characters for the types 0x64..0x66 with
                                           // version 1 and letter 'A', 11 otherwise (padded with
                                           // blanks, cut to length)
  std::string deviceNumber = "07";         // 192: two characters
  // The status bytes of 155, 148, 149, 150 (no ACK before them). The defaults are a ready
  // printer: 155 bit 0 set (on line), 150 bit 6 set, no condition bit otherwise.
  std::uint8_t status155 = 0x01;
  std::uint8_t status148 = 0x00;
  std::uint8_t status149 = 0x00;
  std::uint8_t status150 = 0x40;
  std::uint8_t pending102[2] = {0, 0};  // 102: the two bytes after ACK (0, 0: nothing pending)
  std::map<std::uint8_t, PrinterText> texts;  // 157 by text number; others: 40 blanks, kind 0
};

// What a device of each of the maker's model families says of itself, by the family's name in
// lower case ("wendal", "havlo-two", ...): its type code, version, letter, identifier and
// device number, and for the older devices a NAK to 254. nullopt for an unknown name.
std::optional<DeviceProfile> FamilyProfile(std::string_view name);
// The names FamilyProfile knows, in the order of the maker's family table.
std::vector<std::string_view> FamilyProfileNames();

// Where in a dialogue a fault acts.
enum class FaultPoint {
  Prefix,      // the first answer to ESC + code (for command 1: the ACK before the first half)
  FirstHalf,   // command 1: the status after the first half
  SecondHalf,  // command 1: the block answer after the second half (default for block=)
  Final,       // other commands: the final answer (status) after the data
  AfterBytes,  // after a number of received bytes in all (byte=K; only with hangup)
};

enum class FaultAction {
  Answer,   // send `value` in place of the answer's first byte (a status of choice, 1/2 for a
            // block, a wrong acknowledgement); a first answer that should be ACK and is not
            // ends the command there, a non-zero status ends it (122 is followed by 0, 0)
  Nak,      // Answer with NAK
  Silent,   // send nothing; the command is dropped
  Garbage,  // send `value` bytes of noise (never ACK, never 0 first); the command is dropped
  Delay,    // send the normal answer `value` milliseconds late
  Hangup,   // drop the line instead of answering (pseudo-terminal: master closes; virtual
            // pair: DTR and RTS drop and the end closes); the device serves no more
  Send,     // send `bytes` in place of the answer; the dialogue goes on when they begin with
            // the device's own answer (so "at=first:send=0,0x15" answers the first half and
            // leaves a NAK waiting for the continuation's first answer)
};

inline constexpr int kRepeatForever = -1;

// What a rule matches.
enum class FaultTarget {
  Block,     // block `number` (0..63)
  AnyBlock,  // every block
  Command,   // command code `number` (command 1 is every block)
  Bytes,     // the moment `number` bytes have been received in all
};

struct FaultRule {
  FaultTarget target = FaultTarget::Block;
  std::uint64_t number = 0;
  FaultPoint point = FaultPoint::SecondHalf;
  FaultAction action = FaultAction::Answer;
  std::uint32_t value = 0;          // the byte, the noise length or the delay in ms
  std::vector<std::uint8_t> bytes;  // FaultAction::Send
  int times = 1;                    // how often it fires; kRepeatForever: every time
};

// The text form, one rule or several separated by ';':
//   SELECTOR [":at=" POINT] ":" ACTION ["x" COUNT]
//   SELECTOR := "block=" N | "block=*" | "cmd=" C | "byte=" K
//   POINT    := "prefix" | "first" | "second" | "final"
//   ACTION   := "answer=" V | "nak" | "silent" | "garbage=" N | "delay=" MS | "hangup"
//             | "send=" V {"," V}
//   COUNT    := N | "*"
// Numbers are decimal or 0x-hex ("answer=0x15x2": NAK twice). Defaults: block= acts at
// "second", cmd= at "prefix"; byte= allows only hangup. The block of the "prefix" point is the
// block the device expects next (the one after the last accepted block). Examples:
//   "block=5:answer=1x4"  "block=0:at=prefix:nak"  "cmd=254:nak"  "cmd=155:answer=0x05"
//   "block=10:delay=500"  "block=20:hangup"  "byte=1000:hangup"  "cmd=1:at=first:silent"
//   "block=0:at=first:send=0,0x15"
// Returns nullopt and puts the reason into `error` for a malformed script.
std::optional<std::vector<FaultRule>> ParseFaultScript(std::string_view text, std::string& error);

// Pacing of the device's side of the line: each byte read or written costs
// (1 start + data + parity + stop bits) / baud seconds on a steady deadline schedule.
struct Pacing {
  bool enabled = false;
  bool followLine = false;          // pseudo-terminal: follow the speed the program set
  std::uint32_t baudRate = 38400;   // used when not following (or the speed is unknown)
  std::uint32_t bitsPerFrame = 11;  // 8E1: 1 start + 8 data + 1 parity + 1 stop
};
// "38400", "38400:8E1", "follow", "follow:8N1" -> Pacing; nullopt with `error` when malformed.
std::optional<Pacing> ParsePacing(std::string_view text, std::string& error);

// How the device drives its handshake lines on the virtual pair, where its DTR is the program's
// DSR and carrier (DCD) and its RTS the program's CTS. Its RTS stays raised in every form, so
// that the program's CTS-gated output flows. A pseudo-terminal has no lines: there the
// program sees CTS, DSR and carrier on whatever the device does, so the choice is the
// library's (tests on the virtual pair), not the program's.
enum class Handshake {
  LinesOn,        // DSR and carrier stay on whatever the program's RTS does (the default)
  DsrFollowsRts,  // DSR follows the program's RTS, carrier on: a printer answers the probe
  DsrOff,         // DSR and carrier stay off: no printer at the end of the cable
  NoCarrier,      // DSR follows the program's RTS, carrier off
};

struct SimulatorOptions {
  DeviceProfile profile;
  Handshake handshake = Handshake::LinesOn;
  std::vector<FaultRule> faults;
  Pacing pacing;
  // Receives every wire log line ("+12.345 rx 1B 01", "+12.346 tx 06"); empty: no log.
  std::function<void(std::string_view line)> wireLog;
  // Receives the line's settings each time a network client changes one
  // ("line: speed 38400, data 8, parity even, stop 1, flow none"); empty: not told.
  std::function<void(std::string_view line)> lineSettings;
  // Written when the last missing block is accepted, and by Stop() (empty: not written).
  std::string imagePath;
  // A command whose data stop coming for this long is dropped and the device waits for ESC
  // again (also a second half that never comes after the first).
  int resyncMs = 2000;
};

// One dialogue as the device saw it.
struct Exchange {
  bool continuation = false;       // second half of a block (no prefix on the wire)
  std::uint8_t command = 0;        // command code (1 for a second half)
  std::vector<std::uint8_t> data;  // data bytes received
  std::vector<std::uint8_t> sent;  // every byte the device sent in this dialogue
  bool complete = false;           // false: dropped (fault, resync time-out, hang-up)
  // When the command code came (a second half: when its first half was answered), and when
  // the device last began to send in this dialogue; a program's pause between two commands is
  // the time from one's answer to the next one's beginning.
  std::chrono::steady_clock::time_point began{};
  std::chrono::steady_clock::time_point answered{};
};

// One attempt to send a block, judged after its second half.
struct BlockAttempt {
  std::uint16_t address = 0;
  std::uint16_t crcReceived = 0;
  std::uint16_t crcComputed = 0;
  std::uint8_t answer = 0;  // what the device answered (or would have, before a fault)
  bool stored = false;
};

struct Counters {
  std::uint64_t bytesReceived = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t commands = 0;        // prefixes ESC + code received
  std::uint64_t blocksAccepted = 0;  // second halves answered 0 (repeats included)
  std::uint64_t checksumErrors = 0;
  std::uint64_t addressErrors = 0;
  std::uint64_t faultsFired = 0;
  std::uint64_t strayBytes = 0;  // bytes outside any dialogue (not ESC while idle)
  std::uint64_t resyncs = 0;     // commands dropped because their data stopped
};

// A consistent copy of everything the device recorded.
struct Snapshot {
  std::vector<Exchange> exchanges;
  std::vector<BlockAttempt> blocks;
  std::vector<std::uint8_t> keys;  // key codes of accepted 249 commands, in order
  Counters counters;
  std::vector<std::uint8_t> image;  // kImageSize bytes; blocks not received are 0xFF
  std::vector<bool> blockReceived;  // kBlockCount flags
  bool imageComplete = false;       // every block accepted at least once, the last one answered
  bool hungUp = false;
  bool lineLost = false;  // the program's side went away or the line failed
};

class PrinterSimulator {
 public:
  explicit PrinterSimulator(SimulatorOptions options);
  ~PrinterSimulator();  // Stop()
  PrinterSimulator(const PrinterSimulator&) = delete;
  PrinterSimulator& operator=(const PrinterSimulator&) = delete;

  // Creates a pseudo-terminal and links it as `<dosdevicesDir>/com<comNumber>`; false with a
  // reason in `error`. The link is removed again when the simulator ends.
  bool AttachPseudoTerminal(const std::string& dosdevicesDir, int comNumber, std::string& error);
  // The subordinate path of the attached pseudo-terminal (empty otherwise).
  std::string SubordinatePath() const;
  // Opens one end of the pair (the program side opens the other one, e.g. through BindCom).
  bool AttachVirtualEnd(platform::virtual_pair::VirtualNullModem& modem,
                        platform::virtual_pair::VirtualNullModem::End end, std::string& error);

  // Offers the line over RFC 2217 on `address:port` (a loopback address; port 0: any free
  // one), to one client at a time; false with a reason in `error`.
  bool AttachRfc2217(const std::string& address, std::uint16_t port, std::string& error);
  // The port the attached network line listens on (0 otherwise).
  std::uint16_t ListeningPort() const;
  // Whether a client holds the attached network line now.
  bool ClientConnected() const;

  // Serves the line on the device's own thread until Stop(), a hang-up or loss of the line.
  bool Start();
  // Ends the thread and takes the line down (a pseudo-terminal's link goes with it), then
  // writes the image when imagePath is set and any block has come. Safe to call twice.
  void Stop();
  bool Running() const;

  // Changes what the device says about itself from its next command on (statuses, pending
  // bytes, texts, identity), while it runs.
  void SetProfile(DeviceProfile profile);

  Snapshot State() const;
  // Waits until `predicate` holds for the recorded state or `timeout` passes; the predicate
  // is evaluated after every change, under the simulator's lock (it must not call back into
  // the simulator). Returns whether it holds. Everything that a dialogue changes is recorded
  // before the device's answer goes out, so a program that has its answer finds it recorded.
  bool WaitFor(const std::function<bool(const Snapshot&)>& predicate,
               std::chrono::milliseconds timeout) const;

  // Writes the received image (kImageSize bytes, missing blocks 0xFF); false with `error`.
  bool WriteImage(const std::string& path, std::string& error) const;
  // "image received: 16384 bytes, 64 blocks", or what is missing and what went wrong.
  std::string Verdict() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Compares an image with a file byte for byte: "identical", or where they differ.
std::string CompareImage(const std::vector<std::uint8_t>& image, const std::string& expectedPath,
                         bool& identical);

}  // namespace printersim
