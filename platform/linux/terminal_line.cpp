// Raw mode, speed and framing through the kernel's termios2 interface (TCGETS2/TCSETS2 with
// BOTHER), which takes any speed as a number. This file includes the kernel's terminal header,
// so it must never include <termios.h>.
#include "platform/linux/terminal_line.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "platform/linux/terminal_line.h"

namespace platform {
namespace {

// Changes to a line are read-modify-write: the current settings are fetched, SetRaw and, for a new
// speed or framing, SetLine edit that copy, and a single TCSETS2 puts it back, so flags neither
// touches keep their values. ReadTtyLine decodes the same flag bits into a TtyLine. FrameTime
// needs no descriptor and works from the plain values alone.
bool GetTermios(int fd, termios2& settings) { return ::ioctl(fd, TCGETS2, &settings) == 0; }
bool SetTermios(int fd, const termios2& settings) { return ::ioctl(fd, TCSETS2, &settings) == 0; }

void SetRaw(termios2& settings, bool markErrors) {
  settings.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                             IXOFF | IXANY | IUCLC | IMAXBEL | INPCK | IGNPAR);
  // Marking needs INPCK for parity to be checked, and IGNPAR, IGNBRK and BRKINT clear, as the mask
  // above leaves them; a break then reads as 0xFF 0x00 0x00.
  if (markErrors) settings.c_iflag |= PARMRK | INPCK;
  settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG |
                                             IEXTEN | NOFLSH | TOSTOP);
  settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  settings.c_cflag |= CLOCAL | CREAD;
  // A blocking read returns once one byte is there, with no timer.
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
}

tcflag_t SizeFlag(std::uint8_t byteSize) {
  switch (byteSize) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    // Sizes outside 5 to 8 also end up as 8 bits.
    default:
      return CS8;
  }
}

std::uint8_t ByteSizeOf(tcflag_t cflag) {
  switch (cflag & CSIZE) {
    case CS5:
      return 5;
    case CS6:
      return 6;
    case CS7:
      return 7;
    default:
      return 8;
  }
}

tcflag_t ParityFlags(std::uint8_t parity) {
  switch (parity) {
    case kOddParity:
      return PARENB | PARODD;
    case kEvenParity:
      return PARENB;
    case kMarkParity:
      // CMSPAR makes the parity bit constant: 1 with PARODD, 0 without.
      return PARENB | CMSPAR | PARODD;
    case kSpaceParity:
      return PARENB | CMSPAR;
    default:
      return 0;
  }
}

std::uint8_t ParityOf(tcflag_t cflag) {
  // Without PARENB, leftover PARODD or CMSPAR bits mean nothing.
  if (!(cflag & PARENB)) return kNoParity;
  const bool odd = cflag & PARODD;
  if (cflag & CMSPAR) return odd ? kMarkParity : kSpaceParity;
  return odd ? kOddParity : kEvenParity;
}

void SetLine(termios2& settings, const TtyLine& line) {
  // The new bits are ORed in, so old ones must go first: CS7 ORed onto CS8 would stay CS8.
  settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CBAUD |
                                             (CBAUD << IBSHIFT));
  settings.c_cflag |= SizeFlag(line.byteSize) | ParityFlags(line.parity);
  // One and a half stop bits share CSTOPB with two, so ReadTtyLine reports them as two.
  if (line.stopBits != kOneStopBit) settings.c_cflag |= CSTOPB;
  // BOTHER, shifted for the input side, makes the kernel take the numeric speeds below.
  settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  settings.c_ispeed = line.baudRate;
  settings.c_ospeed = line.baudRate;
}

}  // namespace

bool MakeTtyRaw(int fd, bool markErrors) {
  termios2 settings{};
  if (!GetTermios(fd, settings)) return false;
  SetRaw(settings, markErrors);
  return SetTermios(fd, settings);
}

bool ReadTtyLine(int fd, TtyLine& line) {
  termios2 settings{};
  if (!GetTermios(fd, settings)) return false;
  line.baudRate = settings.c_ospeed;
  line.byteSize = ByteSizeOf(settings.c_cflag);
  line.parity = ParityOf(settings.c_cflag);
  line.stopBits = (settings.c_cflag & CSTOPB) ? kTwoStopBits : kOneStopBit;
  return true;
}

bool WriteTtyLine(int fd, const TtyLine& line, bool markErrors) {
  termios2 settings{};
  if (!GetTermios(fd, settings)) return false;
  SetRaw(settings, markErrors);
  SetLine(settings, line);
  // Takes effect at once, without waiting for queued output to drain.
  return SetTermios(fd, settings);
}

std::chrono::nanoseconds FrameTime(const TtyLine& line) {
  if (line.baudRate == 0) return std::chrono::nanoseconds(0);
  // Counted in half bits, so that one and a half stop bits stay exact.
  constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;
  const std::uint64_t parityBits = line.parity == kNoParity ? 0 : 1;
  const std::uint64_t stopHalves = line.stopBits == kOne5StopBits  ? 3
                                   : line.stopBits == kTwoStopBits ? 4
                                                                   : 2;
  // 9600 baud, 8 data bits, no parity, one stop bit: 2 * 9 + 2 = 20 half bits, giving 1041666 ns,
  // rounded down.
  const std::uint64_t halfBits = 2 * (1 + line.byteSize + parityBits) + stopHalves;
  return std::chrono::nanoseconds(halfBits * kNanosecondsPerSecond / (2 * line.baudRate));
}

}  // namespace platform
