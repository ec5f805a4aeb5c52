// The unit's one last-error record: the text (Windows-1250) and the code of the latest
// reported failure. Only the latest report survives; IsError hands it out and clears it.
//
// The record is written by the caller's thread, by the transfer worker and by the line-error
// handling that the watcher hands to the main thread; it is therefore guarded by a lock of its
// own, so that two reports never interleave.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "serial/unit_texts.h"

namespace winseria {

// Overwrites the record; an empty text with code 0 clears it.
void ReportError(std::string_view text, std::int32_t code);
void ReportError(const Cp1250Text& text, std::int32_t code);
// Reports `text` with the calling thread's last system error as the code, and returns that
// code: the unit's one "report and return" helper.
std::int32_t ReportSystemError(const Cp1250Text& text);
void ClearError();
// Changes only the code, leaving the text as it stands.
void SetLastErrorCode(std::int32_t code);

struct ErrorRecord {
  std::string text;
  std::int32_t code = 0;
};
ErrorRecord CurrentError();

// Copies the text, zero-terminated, into `buffer` of at least kErrorTextBufferSize bytes,
// stores the code and clears the record, all in one step. Returns the stored code.
std::int32_t TakeError(char* buffer);

}  // namespace winseria
