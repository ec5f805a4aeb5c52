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
// it. A fault script changes the replies to command frames.
//
// Thread safety: Start() serves on a thread of its own; the accessors may be called from any
// thread and return copies. Attach*, Listen*, Start and Stop are called by the owner only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/comm/virtual/virtual_null_modem.h"
#include "tools/printer-sim/printer_simulator.h"

namespace linksim {

using Bytes = std::vector<std::uint8_t>;

inline constexpr int kChannelCount = 8;
inline constexpr int kForever = -1;

// One change of the replies to command frames, acting `times` times (kForever: always).
struct LinkFault {
  enum class Kind {
    DamagedCrc,       // the reply's CRC is wrong
    Noise,            // `value` noise bytes before the preamble
    DamagedPreamble,  // the first preamble byte is another one
    MissingPreamble,  // the first preamble byte is left out
    Status,           // status `value` (bits 4 to 6, or a low nibble 1 to 7), no data
    TwoParts,         // the reply comes in two parts: status 8, then the rest on frame 8
    Length,           // a reply head whose length byte is `value`, and nothing after it
    Silence,          // no reply
    CloseMidReply,    // half the reply, then the connection or line goes
  };
  Kind kind = Kind::DamagedCrc;
  std::uint8_t value = 0;
  int times = 1;
};

struct LinkOptions {
  std::vector<LinkFault> faults;
  printersim::DeviceProfile profile;
};

class LinkSimulator {
 public:
  explicit LinkSimulator(LinkOptions options);
  ~LinkSimulator();  // Stop()
  LinkSimulator(const LinkSimulator&) = delete;
  LinkSimulator& operator=(const LinkSimulator&) = delete;

  // The network interface: listens on `address`, port chosen by the system; one printer.
  bool ListenTcp(const std::string& address, std::string& error);
  std::uint16_t Port() const;
  // The multiplexer: serves channels 1 to 8 on one end of the pair.
  bool AttachVirtualEnd(platform::virtual_pair::VirtualNullModem& modem,
                        platform::virtual_pair::VirtualNullModem::End end, std::string& error);

  bool Start();
  void Stop();

  // Every frame both ways in hex: "> " for what came in, "< " for what went out.
  std::vector<std::string> Log() const;
  // Every request frame received, unpacked (CRC included).
  std::vector<Bytes> Requests() const;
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

// The frame codec of the simulator: CRC-16/ARC over the unpacked fields, the packed stream of
// seven bytes behind a header of their top bits.
Bytes PackFields(const Bytes& fields);
Bytes UnpackFields(const Bytes& packed);
// A reply frame on the wire: preamble, then the packed length, status, data and CRC.
Bytes BuildReply(std::uint8_t status, const Bytes& data, bool damageCrc = false);

}  // namespace linksim
