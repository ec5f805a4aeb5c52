// The paths of the driver's own files in a batch run, each a 256-byte store, and the numbers of
// the driver's parameter texts (driver::ParameterTexts) that name the run's files: 0 the run's
// name, 1 the input path with an optional ";" and settings path; once the settings are read, 1
// is the input path and 2 the settings path. All process-wide, for one thread at a time.
#pragma once

#include <cstddef>

#include "util/validators.h"

namespace util {

inline constexpr std::size_t kRunNameText = 0;
inline constexpr std::size_t kInputPathText = 1;
inline constexpr std::size_t kSettingsPathText = 2;

// The paths themselves are members of the library's record (util/util_state.h).

}  // namespace util
