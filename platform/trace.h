// The diagnostic trace: with KESTA_TRACE=FILE in the environment, the COM devices and the
// device-server channel write what they do (how each COM number resolved, each open and its
// outcome, the line settings, the modem lines, every byte of the printer line and every
// datagram) to FILE, so that a user can see why a port failed and what crossed the wire.
//
// One sink per copy of the platform layer, opened on first use in append mode: several
// programs (or the two shared libraries of one program, each with its own copy) can share the
// file, because every line is written whole by one write() and carries its process id and
// absolute time stamps. A file that cannot be opened costs one warning on standard error and
// no trace. Without KESTA_TRACE, TraceOn() is one relaxed atomic load.
//
// Line form: "<UTC date and time to the microsecond> <monotonic seconds> <pid> <source> <text>",
// for example
//   2026-12-18T22:41:23.123456Z 81234.567890 4242 COM3 tx 1B 01 00 01
// Thread safety: every function may be called from any thread.
#pragma once

#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

inline constexpr const char* kTraceVariable = "KESTA_TRACE";
// Bytes per line of a hex dump, as the printer simulator's wire log has them.
inline constexpr std::size_t kTraceBytesPerLine = 32;

namespace detail {
enum class TraceState : int { kUnknown, kOff, kOn };
extern std::atomic<TraceState> traceState;
bool OpenTraceSink();  // decides kOff or kOn once; true when on
}  // namespace detail

// True when lines are written; the environment is read on the first call of the process.
inline bool TraceOn() {
  const detail::TraceState state = detail::traceState.load(std::memory_order_relaxed);
  if (state == detail::TraceState::kUnknown) return detail::OpenTraceSink();
  return state == detail::TraceState::kOn;
}

// When something happened, on both clocks; taken where it happened, written later.
struct TraceTime {
  timespec wall{};
  timespec monotonic{};
};
TraceTime TraceNow();

// Writes one line for `source` (a COM name, a device path, a socket's peer). Call only when
// TraceOn(); the text must hold no line end.
void TraceLine(std::string_view source, std::string_view text);
void TraceLineAt(const TraceTime& time, std::string_view source, std::string_view text);

// Writes `count` bytes as hex, kTraceBytesPerLine to a line: "<source> <direction> 1B 01 ...".
void TraceBytes(std::string_view source, std::string_view direction, const std::uint8_t* data,
                std::size_t count);
// Appends " 1B" for `byte` to a line of a hex dump.
void AppendTraceHex(std::string& text, std::uint8_t byte);

// The bytes of one direction gathered into one line ("<source> tx 1B 01 ..."): the line is
// written when the direction changes, when it is full and on Flush(), with the time of its
// first byte. A caller that moves one byte at a time would otherwise cost a write() per byte;
// it flushes before it traces anything else of the same source and when the source closes.
// Not thread-safe: one owner at a time.
class TraceByteLine {
 public:
  void Add(std::string_view source, const char* direction, const std::uint8_t* data,
           std::size_t count);
  void Flush(std::string_view source);

 private:
  TraceTime first_;
  const char* direction_ = nullptr;
  std::string text_;
  std::size_t count_ = 0;
};

// Sends the trace to `path`, exactly as KESTA_TRACE=path in the environment does (the variable
// is set, so that programs started from here trace to the same file). Call it before the
// trace's first use; a sink already open stays as it is.
void TraceToFile(const std::string& path);

// Ends the trace of this process (for tests: the next TraceOn() reads the environment again).
void ResetTraceForTesting();

}  // namespace platform
