// The exception boundary of the driver library. A client of the C interface cannot catch an
// exception, and one that reaches a noexcept function ends the client's process; running out
// of resources (an allocation or a thread the system refuses) must fail the one call instead.
// Work that can throw and is reached from an exported function, or from a function the
// driver's callers rely on never to throw, runs through CallOrFail, which turns any exception
// into that call's documented failure.
#pragma once

#include <type_traits>
#include <utility>

namespace driver {

template <typename Work, typename Result = std::invoke_result_t<Work>>
Result CallOrFail(Result failure, Work&& work) noexcept {
  try {
    return std::forward<Work>(work)();
  } catch (...) {
    return failure;
  }
}

}  // namespace driver
