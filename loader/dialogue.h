// The loader's console dialogue: the banner, the port prompt, the opening of the line, the
// block transfer with its progress figure, the verdict and the final key waits.
#pragma once

#include <cstdint>

#include "loader/options.h"
#include "platform/console.h"

namespace loader {

// The status the program ends with on each of its ways out; the outcome is told on the
// console only.
inline constexpr int kLoaderExitStatus = 1;
inline constexpr std::int32_t kLoaderLineSpeed = 38400;

// Runs the whole dialogue on `console` as the options say and returns the program's exit
// status.
int RunLoader(platform::Console& console, const LoaderOptions& options = {});

}  // namespace loader
