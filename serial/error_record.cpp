// The last-error record and its lock.
#include "serial/error_record.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/last_error.h"

namespace winseria {
namespace {

// Neither is ever destroyed: a port's worker may still report while the process exits.
std::mutex& RecordLock() {
  // The language makes the first initialisation of a local static thread-safe, so threads may
  // report at once from the start.
  static auto* lock = new std::mutex;
  return *lock;
}

// Returns a bare reference, so each caller must hold RecordLock for as long as it uses it.
ErrorRecord& Record() {
  static auto* record = new ErrorRecord;
  return *record;
}

}  // namespace

void ReportError(std::string_view text, std::int32_t code) {
  std::lock_guard guard(RecordLock());
  // Cuts long text so that it and its terminating zero fit TakeError's buffer.
  Record().text.assign(text.substr(0, kErrorTextBufferSize - 1));
  Record().code = code;
}

void ReportError(const Cp1250Text& text, std::int32_t code) { ReportError(text.View(), code); }

std::int32_t ReportSystemError(const Cp1250Text& text) {
  // Read before anything else, since later calls could change the thread's last error.
  const auto code = static_cast<std::int32_t>(platform::LastError());
  ReportError(text, code);
  return code;
}

void ClearError() { ReportError(std::string_view(), 0); }

void SetLastErrorCode(std::int32_t code) {
  std::lock_guard guard(RecordLock());
  Record().code = code;
}

ErrorRecord CurrentError() {
  std::lock_guard guard(RecordLock());
  return Record();
}

std::int32_t TakeError(char* buffer) {
  std::lock_guard guard(RecordLock());
  ErrorRecord& record = Record();
  const std::size_t size = std::min(record.text.size(), kErrorTextBufferSize - 1);
  std::memcpy(buffer, record.text.data(), size);
  buffer[size] = '\0';
  // Saved before the reset below, which would otherwise make the result 0.
  const std::int32_t code = record.code;
  record.text.clear();
  record.code = 0;
  return code;
}

}  // namespace winseria
