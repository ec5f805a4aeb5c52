// How a transaction starts: as a new command with its prefix, or as the continuation of one.
// The engine and the frame link of framed and network mode both take it.
#pragma once

#include <cstdint>

namespace driver {

enum class TransactionMode : std::uint8_t {
  NewCommand = 0,   // clears the line and sends the prefix first
  Continuation = 2  // goes on with a command: no prefix, data and answers only
};

}  // namespace driver
