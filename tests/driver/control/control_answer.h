// A message of the control channel as a supervisor sees it: the driver's identifier, the code
// and the value, printed as kesta-supervisor prints an answer.
#pragma once

#include <cstdint>
#include <ostream>

namespace drivertest {

struct Answer {
  std::uint32_t identifier;
  char code;
  std::uint32_t value;
  bool operator==(const Answer&) const = default;
};

inline void PrintTo(const Answer& answer, std::ostream* os) {
  *os << answer.identifier << " " << answer.code << " " << answer.value;
}

}  // namespace drivertest
