// An in-process null-modem cable: two ports, ends A and B, opened through comm_device.h like
// any COM device. Each side's RTS is seen as the other side's CTS, its DTR as the other's DSR
// and DCD, unless a test overrides a line. Bytes written on one end arrive at the other; a
// test can inject line errors and breaks and pace the wire at a baud rate.
//
// The pair is a library of its own that only tests and tools link; the first cable made in a
// process hands the COM device layer the way to its ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform::virtual_pair {

struct NullModemState;

class VirtualNullModem {
 public:
  enum class End { A, B };

  VirtualNullModem();
  ~VirtualNullModem();  // unbinds its COM numbers; open handles then fail with 6
  VirtualNullModem(const VirtualNullModem&) = delete;
  VirtualNullModem& operator=(const VirtualNullModem&) = delete;

  // A path that OpenCommDevice accepts for one end (exclusive like a real port).
  std::string DevicePath(End end) const;
  // Makes "\\.\COMn" (and the presence probe of COMn) open this end, in this process only,
  // until Unbind or destruction.
  void BindCom(int comNumber, End end);
  void Unbind(int comNumber);

  // The next byte that `receiver` gets carries the CE_* error flags (CE_RXPARITY, CE_FRAME,
  // CE_OVERRUN); it raises EV_ERR there when the byte arrives.
  void InjectLineError(End receiver, std::uint32_t errors);
  // `receiver` sees a break: CE_BREAK and EV_BREAK.
  void InjectBreak(End receiver);
  // Forces the modem-status bit `msBit` (MS_CTS_ON, MS_DSR_ON, MS_RING_ON, MS_RLSD_ON) seen by
  // `end` on or off; nullopt gives it back to the other side's lines.
  void OverrideLine(End end, std::uint32_t msBit, std::optional<bool> on);
  // Whether the device of `end` tells its port when the lines it sees change (the default);
  // without, an override changes them silently, as on a device that cannot report changes,
  // and the port must read them whenever they count.
  void ReportLineChanges(End end, bool reports);
  // The lines that `end` drives (true: on).
  bool RtsOf(End end) const;
  bool DtrOf(End end) const;

  // The device of `end` keeps this parity whatever it is asked for, as an adapter without mark
  // or space parity does, and reports it when the line is read back; nullopt: it takes what
  // it is asked for.
  void KeepParity(End end, std::optional<std::uint8_t> parity);

  // Paces the wire: each byte takes (1 start + data + parity + stop bits) / baud seconds to
  // cross from either end; 0 turns pacing off (the default).
  void SetPacing(std::uint32_t baudRate, std::uint32_t bitsPerFrame);

 private:
  std::shared_ptr<NullModemState> state_;
};

}  // namespace platform::virtual_pair
