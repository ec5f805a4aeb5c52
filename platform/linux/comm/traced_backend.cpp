// The tracing backend of traced_backend.h. Its members run under the port lock like those of
// the backend it wraps (WaitDrained and Release without it, as there), so its own state needs
// no lock of its own.
#include "platform/linux/comm/traced_backend.h"

#include <cstdio>

#include "platform/trace.h"

namespace platform::detail {
namespace {

// Reads the last error when the text is built, so it must run straight after the device call,
// before anything else can set that error. Callers build the whole text before Trace starts to
// write.
std::string Outcome(bool ok) {
  return ok ? ": ok" : ": refused, system error " + std::to_string(LastError());
}

const char* LineFunctionName(std::uint32_t function) {
  switch (function) {
    case kSetRts:
      return "rts=on";
    case kClearRts:
      return "rts=off";
    case kSetDtr:
      return "dtr=on";
    case kClearDtr:
      return "dtr=off";
    case kSetBreak:
      return "break=on";
    case kClearBreak:
      return "break=off";
    default:
      return "line function";
  }
}

constexpr const char* kSent = "tx";
constexpr const char* kReceived = "rx";

class TracedBackend final : public CommBackend {
 public:
  TracedBackend(std::unique_ptr<CommBackend> device, std::string source)
      : device_(std::move(device)), source_(std::move(source)) {}

  // The wrapper hands out the device's own lock, so the port and whatever the device runs under
  // that lock still exclude each other.
  std::shared_ptr<std::mutex> SharedLock() const override { return device_->SharedLock(); }
  std::uint32_t FileType() const override { return device_->FileType(); }
  LineSettings InitialSettings() const override { return device_->InitialSettings(); }
  // The device gets the port itself and wakes it directly; its wake-ups do not pass through the
  // wrapper.
  bool Attach(PortWake& port) override { return device_->Attach(port); }
  void SetQueueSizes(std::uint32_t inQueue, std::uint32_t outQueue) override {
    device_->SetQueueSizes(inQueue, outQueue);
  }

  bool ApplyLine(const LineSettings& settings) override {
    const bool ok = device_->ApplyLine(settings);
    Trace("line " + DescribeLineSettings(settings) + Outcome(ok));
    return ok;
  }

  std::optional<LineSettings> LineInForce() override { return device_->LineInForce(); }

  SendResult Send(const std::uint8_t* data, std::size_t count) override {
    const SendResult sent = device_->Send(data, count);
    // Only the bytes the device took are traced: of 10 offered with 4 taken, 4 are added. The rest
    // appear when a later call gets them accepted.
    bytes_.Add(source_, kSent, data, sent.taken);
    // A device that is merely full reports success with nothing taken, as the termios backend does
    // on EAGAIN, so waiting for room writes no refusal line.
    if (sent.error != kErrorSuccess)
      Trace("tx refused, system error " + std::to_string(sent.error));
    return sent;
  }

  void ReadInput(std::size_t room, DeviceInput& input) override {
    // The caller's input may already hold bytes and errors from before this call. The sizes taken
    // here mark where the new ones begin, so that nothing is traced twice.
    const std::size_t before = input.bytes.size();
    const std::size_t errorsBefore = input.errors.size();
    device_->ReadInput(room, input);
    bytes_.Add(source_, kReceived, input.bytes.data() + before, input.bytes.size() - before);
    for (std::size_t i = errorsBefore; i < input.errors.size(); ++i) {
      char text[48];
      // An error's position counts from the start of the whole input; taking off the earlier size
      // makes it relative to this read. With 100 bytes held before and an error at 103, the line
      // says byte 3.
      std::snprintf(text, sizeof text, "rx line error CE=0x%04X before byte %zu",
                    input.errors[i].flags, input.errors[i].before - before);
      // This read's bytes were added above, so they are written ahead of its error lines, and the
      // byte number is what ties an error to its place among them.
      Trace(text);
    }
  }

  void InputConsumed() override { device_->InputConsumed(); }
  std::uint32_t InputCount() override { return device_->InputCount(); }
  std::uint32_t OutputCount() override { return device_->OutputCount(); }

  // The port asks for the lines whenever it needs them; a change is traced the first time the
  // port sees it.
  std::uint32_t ModemLines() override {
    const std::uint32_t lines = device_->ModemLines();
    // The flag makes the first reading traced even when all lines are off, which would otherwise
    // equal the initial lines_ of 0.
    if (!linesKnown_ || lines != lines_) {
      Trace("lines " + DescribeModemLines(lines));
      linesKnown_ = true;
      lines_ = lines;
    }
    return lines;
  }

  bool ReportsLineChanges() override { return device_->ReportsLineChanges(); }

  bool DriveLine(std::uint32_t function) override {
    const bool ok = device_->DriveLine(function);
    Trace(std::string("drive ") + LineFunctionName(function) + Outcome(ok));
    return ok;
  }

  void DiscardOutput() override { device_->DiscardOutput(); }
  void DiscardInput() override { device_->DiscardInput(); }
  DrainWait HowDrainWaits() override { return device_->HowDrainWaits(); }
  void WaitDrained() override { device_->WaitDrained(); }
  ServiceWait ServiceRequest(const PortNeeds& needs) override {
    return device_->ServiceRequest(needs);
  }
  DeviceEvents Events(const DeviceReadiness& ready) override { return device_->Events(ready); }

  bool HangUp() override {
    // Written before the device is told, and on each call, also when the device answers false
    // because it had hung up already.
    Trace("hang-up");
    return device_->HangUp();
  }

  DeviceTick Tick(TimePoint now, const PortNeeds& needs) override {
    return device_->Tick(now, needs);
  }

  void Release() override {
    device_->Release();
    // Trace flushes first, so bytes still gathered at the close come out before this last line.
    Trace("closed");
  }

 private:
  // Any other line of the port comes after the bytes gathered before it.
  void Trace(const std::string& text) {
    bytes_.Flush(source_);
    TraceLine(source_, text);
  }

  const std::unique_ptr<CommBackend> device_;
  const std::string source_;
  TraceByteLine bytes_;
  bool linesKnown_ = false;
  std::uint32_t lines_ = 0;
};

}  // namespace

// The wrapper takes ownership of the device, which lives exactly as long as the returned backend.
std::unique_ptr<CommBackend> TraceBackend(std::unique_ptr<CommBackend> device, std::string source) {
  return std::make_unique<TracedBackend>(std::move(device), std::move(source));
}

std::string DescribeLineSettings(const LineSettings& s) {
  static constexpr char kParityLetters[] = "NOEMS";
  static constexpr const char* kStopBits[] = {"1", "1.5", "2"};
  std::string text = std::to_string(s.baudRate) + " " + std::to_string(s.byteSize);
  // Parity and stop bits index the tables directly, so each is checked against its highest value
  // first and an unknown one shows as a question mark. Parity 2 with stop bits 2 at 9600 baud and
  // 7 bits gives "9600 7E2".
  text += s.parity <= kSpaceParity ? kParityLetters[s.parity] : '?';
  text += s.stopBits <= kTwoStopBits ? kStopBits[s.stopBits] : "?";
  if (s.flags & kFlagOutxCtsFlow) text += " cts-flow";
  if (s.flags & kFlagOutxDsrFlow) text += " dsr-flow";
  // DTR and RTS control are fields of several bits, so they are masked and compared. Only the
  // disabled mode reads as off; every other mode, handshaking included, reads as on.
  text += (s.flags & kFlagDtrControlMask) == kDtrControlDisable ? " dtr=off" : " dtr=on";
  text += (s.flags & kFlagRtsControlMask) == kRtsControlDisable ? " rts=off" : " rts=on";
  if (s.flags & kFlagParityCheck) text += " parity-check";
  if (s.flags & kFlagAbortOnError) text += " abort-on-error";
  return text;
}

std::string DescribeModemLines(std::uint32_t lines) {
  // Each of the four lines is named whether on or off, so successive trace lines can be compared
  // word by word.
  auto line = [lines](const char* name, std::uint32_t bit) {
    return std::string(name) + ((lines & bit) ? "=on" : "=off");
  };
  return line("cts", MS_CTS_ON) + " " + line("dsr", MS_DSR_ON) + " " + line("rlsd", MS_RLSD_ON) +
         " " + line("ring", MS_RING_ON);
}

}  // namespace platform::detail
