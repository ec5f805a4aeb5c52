// Internals of the flat port API (flat_port_api.cpp) that tests and the unit's other parts
// need; the exported functions themselves are declared in include/winseria.h.
#pragma once

#include <cstdint>

namespace winseria {

// The pause after a flush that lets the last character leave the line at `baudRate`.
std::uint32_t CharSentPauseMs(std::int32_t baudRate);

}  // namespace winseria
