// The multiplexer and the network interface of the printer's framed link as outside devices:
// they take request frames (the preamble "VARNO" and packed fields with a CRC-16), run each
// command frame's printer command on a simulated printer behind them and answer with a reply
// frame; service frames 3, 4, 5 and 9 are taken and remembered, 6 repeats the last reply and 8
// sends the rest of a reply in two parts. The network interface listens on a TCP port of a
// loopback address and serves one printer; the multiplexer serves channels 1 to 8 on one end
// of the virtual null-modem pair, a printer behind each.
//
// The frames are packed, unpacked and checked by this simulator's own code; it shares nothing
// with the driver, so a fault of the driver's codec is never mirrored by the device that tests
// it. A fault script changes the replies to command frames. The multiplexer may also sit on a
// pseudo-terminal linked as a COM number, for a program that opens it as its port.
//
// Thread safety: Start() serves on a thread of its own; the accessors may be called from any
// thread and return copies. Attach*, Listen*, Start and Stop are called by the owner only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/comm/virtual/virtual_null_modem.h"
#include "tools/link-sim/frame_expectation.h"
#include "tools/link-sim/link_faults.h"
#include "tools/printer-sim/printer_simulator.h"

namespace linksim {

inline constexpr int kChannelCount = 8;
struct LinkOptions {
  std::vector<LinkFault> faults;
  printersim::DeviceProfile profile;
  // Receives each line of the frame log as it is written (see Log()); empty: none.
  std::function<void(std::string_view line)> log;
  // The multiplexer on a pseudo-terminal: the line's speed (8N1) at which each byte both ways
  // is paced; 0 leaves the line as fast as the machine.
  std::uint32_t paceBaud = 0;
};

class LinkSimulator {
 public:
  explicit LinkSimulator(LinkOptions options);
  ~LinkSimulator();  // Stop()
  LinkSimulator(const LinkSimulator&) = delete;
  LinkSimulator& operator=(const LinkSimulator&) = delete;

  // The network interface: listens on `port` of a loopback address (127.x.y.z), 0 letting the
  // system choose; one printer. Another address is refused: the simulator is no device of
  // the network.
  bool ListenTcp(const std::string& address, std::string& error, std::uint16_t port = 0);
  std::uint16_t Port() const;
  // The multiplexer: serves channels 1 to 8 on one end of the pair.
  bool AttachVirtualEnd(platform::virtual_pair::VirtualNullModem& modem,
                        platform::virtual_pair::VirtualNullModem::End end, std::string& error);
  // The multiplexer on a pseudo-terminal linked as `<dosdevicesDir>/com<comNumber>` (removed
  // again when the simulator ends); false with a reason in `error`.
  bool AttachPseudoTerminal(const std::string& dosdevicesDir, int comNumber, std::string& error);
  // The subordinate path of the attached pseudo-terminal (empty otherwise).
  std::string SubordinatePath() const;

  bool Start();
  void Stop();

  // Every frame both ways in hex: "> " for what came in, "< " for what went out.
  std::vector<std::string> Log() const;
  // Every request frame received, unpacked (CRC included).
  std::vector<Bytes> Requests() const;
  // Every request frame received as it came on the wire, from its preamble.
  std::vector<Bytes> RequestFrames() const;
  // The line settings bytes of the last service frame 9 (0, 0 before one came).
  std::array<std::uint8_t, 2> LineSettings() const;
  // Connections the network interface accepted.
  int Connections() const;
  // The printer behind a channel (1 to 8; the network interface has channel 1).
  const printersim::PrinterSimulator& Printer(int channel) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether a printer's answer read so far is complete before the count the frame gives: a
// final answer whose first byte is a plain status other than 0 (a refusal, after which the
// printer sends nothing), or a list of records of `recordLength` bytes (0: none) whose end
// marker 0xFF has come on a record boundary (answer byte k, from 2, with (k - 1) mod the
// length 1). Without one of them the answer ends at its count or when the printer goes quiet.
bool AnswerComplete(const Bytes& answer, std::uint8_t recordLength, bool plainStatus);

// The frame codec of the simulator: CRC-16/ARC over the unpacked fields, the packed stream of
// seven bytes behind a header of their top bits.
Bytes PackFields(const Bytes& fields);
Bytes UnpackFields(const Bytes& packed);
// A reply frame on the wire: preamble, then the packed length, status, data and CRC.
Bytes BuildReply(std::uint8_t status, const Bytes& data, bool damageCrc = false);
// A request frame on the wire: preamble, then the packed length, the fields from the control
// byte on (control, R, T, record length, code or service type, data) and the CRC.
Bytes BuildRequest(const Bytes& fields);

}  // namespace linksim
