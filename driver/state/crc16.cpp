// The process-wide CRC-16 accumulator and its update.
#include "driver/state/crc16.h"

namespace driver {

static_assert(Crc16Table[1] == 0xC0C1 && Crc16Table[255] == 0x4040);

std::uint32_t Crc16 = 0;

void Crc16Update(std::uint8_t value) noexcept { Crc16 = kCrc16Step(Crc16, value); }

}  // namespace driver
