// Storage of the utility library's state.
#include "util/util_state.h"

namespace util {

UtilState Util;

const UtilState& InitialUtilState() noexcept {
  static const UtilState initial;
  return initial;
}

}  // namespace util
