// The printer's side of the command dialogue: the device's command table and answers, the
// firmware block check and store, the fault script at work, and the record of what happened.
#include "tools/printer-sim/printer_simulator.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "tools/printer-sim/line.h"

namespace printersim {
namespace {

using Clock = std::chrono::steady_clock;

// How long the idle device waits for a byte before it writes out its wire log line.
constexpr int kIdleWaitMs = 200;

// Block addresses count blocks, not bytes: image block 0 travels as 0x0100 and block 1 as 0x0101.
// BlockIndexOf() takes this base off again.
constexpr std::uint16_t kFirstBlockAddress = 0x0100;
// Each half carries 130 bytes: the block address before the first 128 image bytes, the
// checksum after the second 128.
constexpr std::size_t kHalfTransfer = kHalfSize + 2;
constexpr std::uint8_t kErasedByte = 0xFF;

constexpr std::uint8_t kStatusDone = 0;
// A status that is followed by two detail bytes.
constexpr std::uint8_t kStatusWithDetail = 122;
constexpr std::uint8_t kStatusRefused = 1;

// The device's command codes.
constexpr std::uint8_t kCommandBlock = 1;
constexpr std::uint8_t kCommandVersion = 91;
constexpr std::uint8_t kCommandPending = 102;
constexpr std::uint8_t kCommandIdentifier = 113;
constexpr std::uint8_t kCommandStatus148 = 148;
constexpr std::uint8_t kCommandStatus149 = 149;
constexpr std::uint8_t kCommandStatus150 = 150;
constexpr std::uint8_t kCommandStatus155 = 155;
constexpr std::uint8_t kCommandText = 157;
constexpr std::uint8_t kCommandDeviceNumber = 192;
constexpr std::uint8_t kCommandKey = 249;
constexpr std::uint8_t kCommandDeviceType = 254;
constexpr std::uint8_t kCommandTypeCode = 255;

constexpr std::size_t kKeyDataLength = 2;      // key code, its complement
constexpr std::size_t kTextDataLength = 1;     // text number
constexpr std::size_t kTextAnswerLength = 40;  // after the status and kind bytes
constexpr std::size_t kLongText = 40;
constexpr std::size_t kShortText = 20;
constexpr std::size_t kDeviceNumberLength = 2;
constexpr std::size_t kIdentifierLength = 11;
constexpr std::size_t kLongIdentifierLength = 12;
constexpr std::uint8_t kLongIdentifierVersion = 1;
constexpr std::uint8_t kLongIdentifierLetter = 'A';
constexpr std::array<std::uint8_t, 3> kLongIdentifierTypes = {0x64, 0x65, 0x66};
constexpr unsigned kVersionShift = 4;
constexpr std::uint8_t kLowBitsMask = 0x0F;

// Takes each index through eight shifts, low bit first, so that Crc16Arc() needs one lookup per
// byte. Index 1 goes through 0xA001, 0xF001, 0xD801, 0xCC01, 0xC601, 0xC301 and 0xC181 and ends as
// 0xC0C1.
constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
  constexpr std::uint16_t kReflectedPolynomial = 0xA001;
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < table.size(); ++i) {
    std::uint16_t value = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      value = (value & 1) ? static_cast<std::uint16_t>((value >> 1) ^ kReflectedPolynomial)
                          : static_cast<std::uint16_t>(value >> 1);
    }
    table[i] = value;
  }
  return table;
}
constexpr auto kCrcTable = MakeCrcTable();

// Blanks fill a text up to its length; a longer text is cut.
std::vector<std::uint8_t> Fit(const std::string& text, std::size_t length, char fill = ' ') {
  // The row starts full of the fill character and the text overwrites its beginning: "AB" at
  // length 4 gives A, B and two blanks, "ABCDE" gives ABCD.
  std::vector<std::uint8_t> bytes(length, static_cast<std::uint8_t>(fill));
  std::copy_n(text.begin(), std::min(length, text.size()), bytes.begin());
  return bytes;
}

// Where the dialogue stands when an answer is due.
struct Context {
  std::uint8_t command = 0;
  bool block = false;
  int blockIndex = -1;  // -1: no valid block address
};

// An answer as it will go out.
struct Plan {
  std::vector<std::uint8_t> bytes;
  std::chrono::milliseconds delay{0};
  bool goesOn = true;  // the dialogue continues after this answer
  bool hangup = false;
  // Decides whether an exchange counts as complete, a key as taken and a block as stored.
  bool normal = true;  // the device's own answer (perhaps late)
};

// Done lets the dialogue take its next step, Dropped sends Serve() back to waiting for an ESC
// (also after a successful last answer), and Ended makes it leave its loop.
enum class Outcome { Done, Dropped, Ended };

// What a command gets before its data, how much data follows, and whether the device's own
// first answer lets the dialogue go on.
struct Reply {
  std::vector<std::uint8_t> first;
  std::size_t dataLength = 0;
  bool goesOn = true;
};

}  // namespace

// The crc argument lets one sum run on over separate buffers: the result for the first is passed
// as the start for the next. From 0, the single byte 0x01 gives table entry 1, 0xC0C1.
std::uint16_t Crc16Arc(const std::uint8_t* data, std::size_t count, std::uint16_t crc) {
  for (std::size_t i = 0; i < count; ++i) {
    crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ data[i]) & 0xFF]);
  }
  return crc;
}

// The thread made by Start() runs Serve() and alone uses remaining and lastAccepted. While it
// runs, state and options.profile are touched only under mutex. The other options stay as
// constructed, and programPath, listeningPort and clientConnected are set when a line is attached,
// before the thread exists.
struct PrinterSimulator::Impl {
  explicit Impl(SimulatorOptions opts) : options(std::move(opts)) {
    // One counter per rule at the same index, so options.faults must keep its order and size from
    // here on.
    for (const FaultRule& rule : options.faults) remaining.push_back(rule.times);
    state.image.assign(kImageSize, kErasedByte);
    state.blockReceived.assign(kBlockCount, false);
  }

  SimulatorOptions options;
  std::vector<int> remaining;  // per rule: how often it still fires (device thread only)
  std::unique_ptr<Wire> wire;
  std::string programPath;
  std::uint16_t listeningPort = 0;
  std::shared_ptr<std::atomic<bool>> clientConnected;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Snapshot state;
  // Index of the block stored last, -1 before the first. A block that is not stored leaves it
  // alone, so its repeat is expected at the same index.
  int lastAccepted = -1;

  std::atomic<bool> stopping{false};
  std::atomic<bool> running{false};
  std::mutex pauseMutex;
  std::condition_variable pauseWake;
  std::thread thread;

  // --- recording ---------------------------------------------------------------------------
  template <typename F>
  void Record(F&& change) {
    {
      // The mutex is not recursive: change must work on the Snapshot it is given and not call
      // Record(), Profile() or anything else that locks.
      std::lock_guard lock(mutex);
      change(state);
    }
    changed.notify_all();
  }
  // Later records of the dialogue go to exchanges.back(), so this must run before EndExchange() or
  // ReadData(). The second half of a block opens a continuation, which does not count as another
  // command.
  void BeginExchange(std::uint8_t command, bool continuation) {
    Record([&](Snapshot& s) {
      Exchange exchange;
      exchange.command = command;
      exchange.continuation = continuation;
      exchange.began = Clock::now();
      s.exchanges.push_back(std::move(exchange));
      if (!continuation) ++s.counters.commands;
    });
  }
  void EndExchange(bool complete) {
    Record([&](Snapshot& s) { s.exchanges.back().complete = complete; });
  }

  // --- the wire ----------------------------------------------------------------------------
  enum class Got { Byte, Timeout, Ended };

  // A byte is counted first and then held against the fault script, so a byte that triggers a
  // hangup is in the count although the caller gets Ended. The byte is valid only with Got::Byte.
  Got Receive(std::uint8_t& byte, int timeoutMs) {
    if (stopping.load()) return Got::Ended;
    const Wire::Read read = wire->ReadByte(byte, timeoutMs);
    // Stop() takes the line away under a waiting read: that is no loss of the line.
    if (stopping.load()) return Got::Ended;
    if (read == Wire::Read::Lost) {
      Record([](Snapshot& s) { s.lineLost = true; });
      return Got::Ended;
    }
    if (read == Wire::Read::Timeout) return stopping.load() ? Got::Ended : Got::Timeout;
    std::uint64_t received = 0;
    Record([&](Snapshot& s) { received = ++s.counters.bytesReceived; });
    if (HangupAfterBytes(received)) return Got::Ended;
    return Got::Byte;
  }

  // Bytes rules are compared with the running total, whatever their point and action: number 10
  // hangs the line up when the tenth byte arrives, before that byte is handled.
  bool HangupAfterBytes(std::uint64_t received) {
    for (std::size_t i = 0; i < options.faults.size(); ++i) {
      const FaultRule& rule = options.faults[i];
      if (rule.target != FaultTarget::Bytes || rule.number != received || remaining[i] == 0) {
        continue;
      }
      Fired(i);
      Hangup();
      return true;
    }
    return false;
  }

  bool Send(const std::vector<std::uint8_t>& bytes) {
    // The record comes first, so that a program that has its answer finds it recorded.
    Record([&](Snapshot& s) {
      s.counters.bytesSent += bytes.size();
      if (!s.exchanges.empty()) {
        auto& sent = s.exchanges.back().sent;
        sent.insert(sent.end(), bytes.begin(), bytes.end());
        s.exchanges.back().answered = Clock::now();
      }
    });
    if (wire->Send(bytes)) return true;
    if (!stopping.load()) Record([](Snapshot& s) { s.lineLost = true; });
    return false;
  }

  // Recorded before the line drops, so whoever notices the drop can find the reason in the state.
  // Verdict() reports it apart from a lost line.
  void Hangup() {
    Record([](Snapshot& s) { s.hungUp = true; });
    wire->Hangup();
  }

  // Reads a command's data; a pause longer than resyncMs drops the command.
  Outcome ReadData(std::size_t count, std::vector<std::uint8_t>& data) {
    data.clear();
    while (data.size() < count) {
      std::uint8_t byte = 0;
      // The wait starts again with each byte, so resyncMs limits a gap and not the whole transfer:
      // at 2000 ms, 130 bytes arriving one second apart are still accepted.
      const Got got = Receive(byte, options.resyncMs);
      if (got == Got::Ended) return Outcome::Ended;
      if (got == Got::Timeout) {
        Record([](Snapshot& s) {
          ++s.counters.resyncs;
          s.exchanges.back().complete = false;
        });
        return Outcome::Dropped;
      }
      data.push_back(byte);
      Record([&](Snapshot& s) { s.exchanges.back().data.push_back(byte); });
    }
    return Outcome::Done;
  }

  // --- faults ------------------------------------------------------------------------------
  static bool Matches(const FaultRule& rule, const Context& context, FaultPoint point) {
    if (rule.point != point) return false;
    switch (rule.target) {
      case FaultTarget::Block:
        return context.block && context.blockIndex == static_cast<int>(rule.number);
      case FaultTarget::AnyBlock:
        return context.block;
      case FaultTarget::Command:
        // Block dialogues carry command code 1 in their context, so a Command rule for 1 applies
        // to them as well.
        return context.command == rule.number;
      case FaultTarget::Bytes:
        return false;
    }
    return false;
  }

  void Fired(std::size_t rule) {
    // Callers skip rules that stand at 0, so only a positive count runs down; a negative one never
    // reaches 0 and its rule keeps firing.
    if (remaining[rule] > 0) --remaining[rule];
    Record([](Snapshot& s) { ++s.counters.faultsFired; });
  }

  std::vector<std::uint8_t> Noise(std::size_t count) const {
    // A fixed sequence, so that a failing test sees the same bytes again; its first byte is
    // never one the program could take for a good answer.
    std::vector<std::uint8_t> bytes(count);
    std::uint32_t seed = 0x2545F491u;
    for (auto& byte : bytes) {
      seed = seed * 1664525u + 1013904223u;
      byte = static_cast<std::uint8_t>(seed >> 24);
    }
    if (!bytes.empty() && (bytes[0] == kStatusDone || bytes[0] == kAck || bytes[0] == kNak)) {
      bytes[0] ^= 0x80;
    }
    return bytes;
  }

  // Rules are tried in script order and the first live match wins, so at most one fires per
  // answer. Of two single-use rules for the same answer, the first acts on the first attempt and
  // the second on the repeat. The use is spent here, before anything is sent.
  Plan PlanAnswer(const Context& context, FaultPoint point, std::vector<std::uint8_t> normal,
                  bool normalGoesOn) {
    Plan plan{normal, std::chrono::milliseconds(0), normalGoesOn, false, true};
    for (std::size_t i = 0; i < options.faults.size(); ++i) {
      if (remaining[i] == 0 || !Matches(options.faults[i], context, point)) continue;
      Fired(i);
      Apply(options.faults[i], point, plan);
      return plan;
    }
    return plan;
  }

  // Delay keeps the answer's bytes and its normal flag, so a block is still stored when the reply
  // is late. Silent, Hangup and Garbage replace the whole plan, and nothing of the device's own
  // answer remains.
  void Apply(const FaultRule& rule, FaultPoint point, Plan& plan) const {
    switch (rule.action) {
      case FaultAction::Delay:
        plan.delay = std::chrono::milliseconds(rule.value);
        return;
      case FaultAction::Silent:
        plan = Plan{{}, std::chrono::milliseconds(0), false, false, false};
        return;
      case FaultAction::Hangup:
        plan = Plan{{}, std::chrono::milliseconds(0), false, true, false};
        return;
      case FaultAction::Garbage:
        plan = Plan{Noise(rule.value), std::chrono::milliseconds(0), false, false, false};
        return;
      case FaultAction::Answer:
      case FaultAction::Nak:
        ReplaceFirstByte(static_cast<std::uint8_t>(rule.value), point, plan);
        return;
      case FaultAction::Send:
        SendInstead(rule.bytes, plan);
        return;
    }
  }

  // Bytes of the script's choice; they count as the device's own answer (followed by more)
  // when they begin with it, and only then does the dialogue go on.
  static void SendInstead(const std::vector<std::uint8_t>& bytes, Plan& plan) {
    // The size test must come first, since std::equal reads as many script bytes as the own answer
    // has. With ACK as the own answer, a script sending ACK and 0x55 lets the dialogue go on,
    // while 0x55 alone ends it.
    const bool beginsWithOwn = bytes.size() >= plan.bytes.size() &&
                               std::equal(plan.bytes.begin(), plan.bytes.end(), bytes.begin());
    plan.normal = beginsWithOwn;
    plan.goesOn = plan.goesOn && beginsWithOwn;
    plan.bytes = bytes;
  }

  // A first answer that should be ACK and is not ends the command; a status command's byte
  // is simply another status. A final status other than 0 ends the dialogue.
  static void ReplaceFirstByte(std::uint8_t value, FaultPoint point, Plan& plan) {
    // Asking for the byte the device would send anyway changes nothing: the plan stays normal and
    // a block is still stored, though the rule's use is spent.
    if (plan.bytes.empty() || plan.bytes[0] == value) return;
    plan.normal = false;
    if (point == FaultPoint::Prefix) {
      // Data behind the ACK, such as the type code, are dropped with it: only the replacement byte
      // goes out.
      if (plan.bytes[0] == kAck) {
        plan.bytes = {value};
        plan.goesOn = false;
      } else {
        plan.bytes[0] = value;
      }
      return;
    }
    if (value == kStatusDone) {
      plan.bytes[0] = value;
      return;
    }
    plan.bytes = {value};
    if (value == kStatusWithDetail) plan.bytes.insert(plan.bytes.end(), {0, 0});
    plan.goesOn = false;
  }

  // An empty plan sends nothing. Without goesOn the result is Dropped even when the bytes went
  // out, which is also how a stored block ends; only a hangup, a stop or a failed send gives
  // Ended.
  Outcome Carry(const Plan& plan) {
    if (plan.hangup) {
      Hangup();
      return Outcome::Ended;
    }
    if (plan.delay.count() > 0) {
      std::unique_lock lock(pauseMutex);
      if (pauseWake.wait_for(lock, plan.delay, [&] { return stopping.load(); })) {
        return Outcome::Ended;
      }
    }
    if (!plan.bytes.empty() && !Send(plan.bytes)) return Outcome::Ended;
    return plan.goesOn ? Outcome::Done : Outcome::Dropped;
  }

  // --- the device's answers ----------------------------------------------------------------
  DeviceProfile Profile() const {
    std::lock_guard lock(mutex);
    return options.profile;
  }

  static std::size_t IdentifierLength(const DeviceProfile& p) {
    const bool longType = std::find(kLongIdentifierTypes.begin(), kLongIdentifierTypes.end(),
                                    p.typeCode) != kLongIdentifierTypes.end();
    // All three must agree: type 0x65 with version 1 and letter A gives 12 characters, the same
    // type with version 2 gives 11.
    const bool longForm =
        longType && p.version == kLongIdentifierVersion && p.letter == kLongIdentifierLetter;
    return longForm ? kLongIdentifierLength : kIdentifierLength;
  }

  // Status commands answer with the bare status byte; the other known commands begin with ACK.
  // Only the key and text commands then wait for data, whose length leaves out the ESC and the
  // command code.
  static Reply ReplyTo(const DeviceProfile& p, std::uint8_t command) {
    auto withAck = [](std::vector<std::uint8_t> rest) {
      rest.insert(rest.begin(), kAck);
      return rest;
    };
    switch (command) {
      case kCommandStatus155:
        return {{p.status155}, 0, true};
      case kCommandStatus148:
        return {{p.status148}, 0, true};
      case kCommandStatus149:
        return {{p.status149}, 0, true};
      case kCommandStatus150:
        return {{p.status150}, 0, true};
      case kCommandPending:
        return {withAck({p.pending102[0], p.pending102[1]}), 0, true};
      case kCommandKey:
        return {{kAck}, kKeyDataLength, true};
      case kCommandText:
        return {{kAck}, kTextDataLength, true};
      case kCommandTypeCode:
        return {withAck({p.typeCode}), 0, true};
      case kCommandVersion:
        // Version fills the high four bits and versionLowBits the low four: 1 and 3 give 0x13. The
        // cast keeps eight bits, so only the low four bits of a version above 15 survive.
        return {withAck({static_cast<std::uint8_t>((p.version << kVersionShift) |
                                                   (p.versionLowBits & kLowBitsMask))}),
                0, true};
      case kCommandIdentifier:
        return {withAck(Fit(p.identifier, IdentifierLength(p))), 0, true};
      case kCommandDeviceNumber:
        return {withAck(Fit(p.deviceNumber, kDeviceNumberLength)), 0, true};
      case kCommandDeviceType:
        if (!p.knowsCommand254) break;
        return {withAck({p.typeCode, p.version, p.letter}), 0, true};
      default:
        break;
    }
    // A command the device does not know.
    return {{kNak}, 0, false};
  }

  // The final answer after the data (empty: the command has none).
  static std::vector<std::uint8_t> FinalAnswer(const DeviceProfile& p, std::uint8_t command,
                                               const std::vector<std::uint8_t>& data) {
    if (command == kCommandKey) {
      // The cast matters because ~ works on int: without it the complement of 0x05 would be -6 and
      // never equal a received 0xFA.
      const bool intact = static_cast<std::uint8_t>(~data[0]) == data[1];
      return {intact ? kStatusDone : kStatusRefused};
    }
    if (command == kCommandText) return TextAnswer(p, data[0]);
    return {};
  }

  // The answer has 42 bytes whatever the kind. Text "AB" of kind 1 goes out as 0, 1, A, B, 18
  // blanks and 20 zero bytes. A number without an entry is answered from a default PrinterText.
  static std::vector<std::uint8_t> TextAnswer(const DeviceProfile& p, std::uint8_t number) {
    const auto found = p.texts.find(number);
    const PrinterText text = found == p.texts.end() ? PrinterText{} : found->second;
    const std::size_t length = text.kind == 0   ? kLongText
                               : text.kind == 1 ? kShortText
                                                : kTextAnswerLength;
    std::vector<std::uint8_t> answer = Fit(text.characters, length);
    answer.resize(kTextAnswerLength, 0);
    // Status 0 first, as every final answer; the kind byte follows it.
    answer.insert(answer.begin(), {kStatusDone, text.kind});
    return answer;
  }

  // --- dialogues ---------------------------------------------------------------------------
  Outcome RunCommand(std::uint8_t command) {
    const Context context{command, false, -1};
    // One profile for the whole dialogue, whatever the owner sets meanwhile.
    const DeviceProfile profile = Profile();
    const Reply reply = ReplyTo(profile, command);
    const Plan first = PlanAnswer(context, FaultPoint::Prefix, reply.first, reply.goesOn);
    const bool dataFollows = first.goesOn && reply.dataLength > 0;
    // Closed before the answer is sent, so a program that has its answer finds the exchange
    // marked. An unknown command counts as complete too, because NAK is the device's own answer to
    // it.
    if (!dataFollows) EndExchange(first.normal);
    const Outcome sent = Carry(first);
    if (sent != Outcome::Done || !dataFollows) return sent;

    std::vector<std::uint8_t> data;
    const Outcome read = ReadData(reply.dataLength, data);
    if (read != Outcome::Done) return read;
    const std::vector<std::uint8_t> final = FinalAnswer(profile, command, data);
    const Plan last = PlanAnswer(context, FaultPoint::Final, final, false);
    // A key is recorded only when its complement was right and no fault replaced the answer. The
    // test of the command comes first, so final[0] is read only where a key's one-byte answer is
    // present.
    const bool keyTaken = command == kCommandKey && last.normal && final[0] == kStatusDone;
    Record([&](Snapshot& s) {
      if (keyTaken) s.keys.push_back(data[0]);
      s.exchanges.back().complete = last.normal;
    });
    return Carry(last);
  }

  // Tells which block should come while its address is still unread, so that a rule for one block
  // can act on the first ACK. It gives 0 at the start, 6 after block 5, and 0 again after the last
  // block.
  int ExpectedBlock() const { return (lastAccepted + 1) % static_cast<int>(kBlockCount); }

  // 0x0105 gives 5, while 0x00FF and addresses from 0x0100 + kBlockCount up give -1. The
  // subtraction is done in int so that an address below the base turns negative and does not wrap.
  static int BlockIndexOf(std::uint16_t address) {
    const int index = static_cast<int>(address) - kFirstBlockAddress;
    return index >= 0 && index < static_cast<int>(kBlockCount) ? index : -1;
  }

  // A block takes two exchanges: ACK, 130 bytes and a status, then 130 bytes and the final answer.
  // Leaving at an earlier step stores nothing, since only JudgeBlock() keeps data.
  Outcome RunBlock() {
    Context context{kCommandBlock, true, ExpectedBlock()};
    const Plan ack = PlanAnswer(context, FaultPoint::Prefix, {kAck}, true);
    if (!ack.goesOn) EndExchange(false);
    const Outcome acked = Carry(ack);
    if (acked != Outcome::Done) return acked;

    std::vector<std::uint8_t> first;
    const Outcome readFirst = ReadData(kHalfTransfer, first);
    if (readFirst != Outcome::Done) return readFirst;
    const auto address = static_cast<std::uint16_t>(first[0] << 8 | first[1]);
    // The address, sent high byte first, now replaces the expected index, so later fault points
    // match the block really sent. A wrong address is not refused here; the answer to the second
    // half reports it.
    context.blockIndex = BlockIndexOf(address);
    const Plan half = PlanAnswer(context, FaultPoint::FirstHalf, {kStatusDone}, true);
    EndExchange(half.normal);
    const Outcome halfSent = Carry(half);
    if (halfSent != Outcome::Done) return halfSent;

    BeginExchange(kCommandBlock, true);
    std::vector<std::uint8_t> second;
    const Outcome readSecond = ReadData(kHalfTransfer, second);
    if (readSecond != Outcome::Done) return readSecond;
    return JudgeBlock(context, address, first, second);
  }

  Outcome JudgeBlock(const Context& context, std::uint16_t address,
                     const std::vector<std::uint8_t>& first,
                     const std::vector<std::uint8_t>& second) {
    BlockAttempt attempt;
    attempt.address = address;
    attempt.crcComputed = Crc16Arc(first.data(), first.size());
    // The sum runs on from the first half, address included, and stops before the two checksum
    // bytes: 130 + 128 = 258 bytes.
    attempt.crcComputed = Crc16Arc(second.data(), kHalfSize, attempt.crcComputed);
    attempt.crcReceived =
        static_cast<std::uint16_t>(second[kHalfSize] << 8 | second[kHalfSize + 1]);
    const bool crcGood = attempt.crcComputed == attempt.crcReceived;
    // The checksum is judged first, because after a damaged transfer the address itself cannot be
    // relied on.
    attempt.answer = !crcGood                 ? kBlockChecksumError
                     : context.blockIndex < 0 ? kBlockVerifyError
                                              : kBlockStored;
    const Plan answer = PlanAnswer(context, FaultPoint::SecondHalf, {attempt.answer}, false);
    // When the script replaces the answer, the block is not kept even if its data were good, and
    // the device goes on as if it had not taken it. A delayed answer still stores it.
    attempt.stored = attempt.answer == kBlockStored && answer.normal;

    bool writeImage = false;
    bool complete = false;
    Record([&](Snapshot& s) {
      s.blocks.push_back(attempt);
      s.exchanges.back().complete = answer.normal;
      if (!crcGood) ++s.counters.checksumErrors;
      if (crcGood && context.blockIndex < 0) ++s.counters.addressErrors;
      if (attempt.stored) writeImage = Store(s, context.blockIndex, first, second, complete);
    });
    if (attempt.stored) lastAccepted = context.blockIndex;
    if (writeImage) {
      std::string error;
      if (!WriteImageFile(options.imagePath, error) && options.wireLog) options.wireLog(error);
    }
    const Outcome sent = Carry(answer);
    // The image counts as complete only once the answer to its last block has been written
    // (or could not be): a program that ends when the image is complete would otherwise cut
    // off that answer, and the loader would fail its last block.
    if (complete) Record([](Snapshot& s) { s.imageComplete = true; });
    return sent;
  }

  // Keeps an accepted block and tells whether every block has now been accepted; true when the
  // image file is due: the last missing block has come, or the last block again on a complete
  // image (a repeated transfer).
  static bool Store(Snapshot& s, int index, const std::vector<std::uint8_t>& first,
                    const std::vector<std::uint8_t>& second, bool& complete) {
    // The index must be valid, which JudgeBlock() ensures by calling this only for stored blocks.
    // The first half skips its two address bytes and the second leaves out its two checksum bytes,
    // so the image data land side by side.
    const auto at = s.image.begin() + static_cast<std::ptrdiff_t>(index * kBlockSize);
    std::copy(first.begin() + 2, first.end(), at);
    std::copy_n(second.begin(), kHalfSize, at + kHalfSize);
    s.blockReceived[static_cast<std::size_t>(index)] = true;
    ++s.counters.blocksAccepted;
    complete =
        std::all_of(s.blockReceived.begin(), s.blockReceived.end(), [](bool b) { return b; });
    // imageComplete is set only after the answer has gone out, so it is still false for the block
    // that first completes the image.
    return complete && (!s.imageComplete || index == static_cast<int>(kBlockCount) - 1);
  }

  bool WriteImageFile(const std::string& path, std::string& error) const {
    if (path.empty()) return true;
    std::vector<std::uint8_t> image;
    {
      // Copied under the lock and written without it, so a slow disk does not hold up other
      // threads that want the state.
      std::lock_guard lock(mutex);
      image = state.image;
    }
    // Written beside the target and renamed, so that a reader never sees half an image.
    const std::string temporary = path + ".part";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(image.data()),
                static_cast<std::streamsize>(image.size()));
      if (!out) {
        error = "cannot write the image to " + temporary;
        return false;
      }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
      error = "cannot rename " + temporary + " to " + path;
      std::remove(temporary.c_str());
      return false;
    }
    return true;
  }

  bool AttachedAlready(std::string& error) const {
    if (!wire) return false;
    error = "the simulator is attached already";
    return true;
  }

  void Attach(std::unique_ptr<Line> line) {
    wire = std::make_unique<Wire>(std::move(line), options.pacing, options.wireLog);
  }

  // Bytes other than ESC count as stray, and the byte after an ESC is the command code whatever
  // its value. After a dropped command the loop waits for the next ESC, so late data of that
  // command count as stray bytes until one arrives.
  void Serve() {
    while (!stopping.load()) {
      std::uint8_t byte = 0;
      const Got got = Receive(byte, kIdleWaitMs);
      if (got == Got::Ended) break;
      if (got == Got::Timeout) {
        wire->FlushLog();
        continue;
      }
      if (byte != kEsc) {
        Record([](Snapshot& s) { ++s.counters.strayBytes; });
        continue;
      }
      std::uint8_t command = 0;
      const Got code = Receive(command, options.resyncMs);
      if (code == Got::Ended) break;
      if (code == Got::Timeout) {
        Record([](Snapshot& s) { ++s.counters.resyncs; });
        continue;
      }
      BeginExchange(command, false);
      const Outcome outcome = command == kCommandBlock ? RunBlock() : RunCommand(command);
      wire->FlushLog();
      if (outcome == Outcome::Ended) break;
    }
    wire->FlushLog();
    running.store(false);
    changed.notify_all();
  }
};

PrinterSimulator::PrinterSimulator(SimulatorOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

// Joins the device thread before the impl_ it works on is destroyed. After an explicit Stop() this
// second call finds neither thread nor wire.
PrinterSimulator::~PrinterSimulator() { Stop(); }

bool PrinterSimulator::AttachPseudoTerminal(const std::string& dosdevicesDir, int comNumber,
                                            std::string& error) {
  if (impl_->AttachedAlready(error)) return false;
  auto line = OpenPseudoTerminalLine(dosdevicesDir, comNumber, error);
  if (!line) return false;
  impl_->programPath = line->ProgramPath();
  impl_->Attach(std::move(line));
  return true;
}

std::string PrinterSimulator::SubordinatePath() const { return impl_->programPath; }

bool PrinterSimulator::AttachVirtualEnd(platform::virtual_pair::VirtualNullModem& modem,
                                        platform::virtual_pair::VirtualNullModem::End end,
                                        std::string& error) {
  if (impl_->AttachedAlready(error)) return false;
  auto line = OpenVirtualLine(modem, end, impl_->options.handshake, error);
  if (!line) return false;
  impl_->Attach(std::move(line));
  return true;
}

bool PrinterSimulator::AttachRfc2217(const std::string& address, std::uint16_t port,
                                     std::string& error) {
  if (impl_->AttachedAlready(error)) return false;
  NetworkLineEnd end = OpenRfc2217Line(address, port, impl_->options.lineSettings, error);
  if (!end.line) return false;
  impl_->listeningPort = end.port;
  impl_->clientConnected = end.connected;
  impl_->Attach(std::move(end.line));
  return true;
}

std::uint16_t PrinterSimulator::ListeningPort() const { return impl_->listeningPort; }

bool PrinterSimulator::ClientConnected() const {
  return impl_->clientConnected && impl_->clientConnected->load();
}

bool PrinterSimulator::Start() {
  if (!impl_->wire || impl_->thread.joinable()) return false;
  // Set before the thread is made: if the thread set it, a caller could see Running() false right
  // after Start() and take the line for gone.
  impl_->running.store(true);
  impl_->thread = std::thread([this] { impl_->Serve(); });
  return true;
}

// The order counts: stopping is set before the reader is woken, so that it leaves its loop, and
// the thread is joined before the wire it uses is destroyed. Do not call this from a callback on
// the device thread, which would then join itself.
void PrinterSimulator::Stop() {
  impl_->stopping.store(true);
  impl_->pauseWake.notify_all();
  if (impl_->wire) impl_->wire->Wake();
  if (impl_->thread.joinable()) impl_->thread.join();
  const Snapshot last = State();
  const bool anyBlock =
      std::any_of(last.blockReceived.begin(), last.blockReceived.end(), [](bool b) { return b; });
  // The image goes out on the way out too (once: the line is gone after the first Stop).
  if (impl_->wire && anyBlock) {
    std::string error;
    impl_->WriteImageFile(impl_->options.imagePath, error);
  }
  impl_->wire.reset();
}

bool PrinterSimulator::Running() const { return impl_->running.load(); }

void PrinterSimulator::SetProfile(DeviceProfile profile) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.profile = std::move(profile);
}

Snapshot PrinterSimulator::State() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

// The predicate runs on the caller's thread with the mutex held, so it must not call State(),
// SetProfile() or other methods that lock. False means that the timeout passed and the predicate
// still did not hold.
bool PrinterSimulator::WaitFor(const std::function<bool(const Snapshot&)>& predicate,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return predicate(impl_->state); });
}

bool PrinterSimulator::WriteImage(const std::string& path, std::string& error) const {
  if (path.empty()) {
    error = "no image path";
    return false;
  }
  return impl_->WriteImageFile(path, error);
}

std::string PrinterSimulator::Verdict() const {
  const Snapshot s = State();
  const auto received =
      static_cast<std::size_t>(std::count(s.blockReceived.begin(), s.blockReceived.end(), true));
  std::string verdict;
  if (s.imageComplete) {
    verdict = "image received: " + std::to_string(kImageSize) + " bytes, " +
              std::to_string(kBlockCount) + " blocks";
  } else if (received == 0) {
    verdict = "no image received";
  } else {
    // With blocks 0, 1 and 3 received this finds index 2, so the verdict counts 3 blocks and names
    // block 2 as the first missing one.
    const auto missing = std::find(s.blockReceived.begin(), s.blockReceived.end(), false);
    verdict = "image incomplete: " + std::to_string(received) + " of " +
              std::to_string(kBlockCount) + " blocks, first missing block " +
              std::to_string(missing - s.blockReceived.begin());
  }
  if (s.counters.checksumErrors > 0) {
    verdict += "; " + std::to_string(s.counters.checksumErrors) + " checksum errors";
  }
  if (s.counters.addressErrors > 0) {
    verdict += "; " + std::to_string(s.counters.addressErrors) + " wrong block addresses";
  }
  if (s.hungUp) verdict += "; line hung up by the fault script";
  if (s.lineLost) verdict += "; line lost";
  return verdict;
}

std::string CompareImage(const std::vector<std::uint8_t>& image, const std::string& expectedPath,
                         bool& identical) {
  identical = false;
  std::ifstream in(expectedPath, std::ios::binary);
  if (!in) return "cannot read " + expectedPath;
  const std::vector<std::uint8_t> expected((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
  const auto [ours, theirs] =
      std::mismatch(image.begin(), image.end(), expected.begin(), expected.end());
  if (ours == image.end() && theirs == expected.end()) {
    identical = true;
    return "identical";
  }
  const auto offset = static_cast<std::size_t>(ours - image.begin());
  // Here one side is a beginning of the other. This must be settled before the message below,
  // which dereferences both iterators. Contents that differ earlier are reported by byte even when
  // the lengths differ too.
  if (ours == image.end() || theirs == expected.end()) {
    return "differs in length: received " + std::to_string(image.size()) + " bytes, expected " +
           std::to_string(expected.size());
  }
  char text[128];
  std::snprintf(text, sizeof text,
                "differs at byte %zu (block %zu): received 0x%02X, expected 0x%02X", offset,
                offset / kBlockSize, *ours, *theirs);
  return text;
}

}  // namespace printersim
