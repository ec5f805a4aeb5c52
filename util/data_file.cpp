// The data-file handles and line functions: opening with the sharing each file is given, the
// byte-wise line reader, the marked-line readers with their counts, and the line writers. The
// exported functions refuse null pointers and never throw.
#include "util/data_file.h"

#include <cstring>
#include <string>

#include "driver/control/control_channel.h"
#include "driver/state/driver_state.h"
#include "driver/state/export_boundary.h"
#include "platform/numbered_file.h"
#include "util/driver_paths.h"
#include "util/run_errors.h"
#include "util/text_utilities.h"
#include "util/util_state.h"

namespace util {

namespace {

// The letters of the supervising process's LINES and OUTLINES messages.
constexpr std::uint8_t kLinesCode = 'L';
constexpr std::uint8_t kOutlinesCode = 'O';

}  // namespace

void RestoreDefaultLineTerminator() noexcept {
  Util.LineTerminator = InitialUtilState().LineTerminator;
}

namespace {

struct OpenRule {
  platform::FileAccess access;
  platform::FileCreation creation;
};

constexpr std::array<OpenRule, kOpenReadWrite + 1> kOpenRules{{
    {platform::FileAccess::Read, platform::FileCreation::OpenExisting},
    {platform::FileAccess::Write, platform::FileCreation::CreateAlways},
    {platform::FileAccess::Append, platform::FileCreation::OpenAlways},
    {platform::FileAccess::ReadWrite, platform::FileCreation::OpenAlways},
}};

// The identifier file is shared for reading and writing, the output file as OutputShareMode
// says, every other file not at all.
platform::FileSharing SharingOf(const char* name) noexcept {
  if (TextsEqual(name, Util.IdentifierPath.data())) return platform::FileSharing::Shared;
  if (Util.OutputPath[0] == '\0' || !TextsEqual(name, Util.OutputPath.data())) {
    return platform::FileSharing::Exclusive;
  }
  switch (Util.OutputShareMode) {
    case OutputSharing::ReadOnly:
      return platform::FileSharing::ReadOnly;
    case OutputSharing::ReadWrite:
      return platform::FileSharing::Shared;
    case OutputSharing::None:
      break;
  }
  return platform::FileSharing::Exclusive;
}

std::int32_t OpenFile(const char* name, std::uint8_t mode) {
  if (mode >= kOpenRules.size() || TextLength(name) != std::strlen(name)) return kClosedHandle;
  const OpenRule rule = kOpenRules[mode];
  const int handle = platform::FileOpen(name, rule.access, rule.creation, SharingOf(name));
  return handle < 0 ? kClosedHandle : handle;
}

std::uint8_t& HeaderLineCount() noexcept {
  return driver::Driver.CommandBuffer[driver::kHeaderLineCountPosition];
}

// One line read into `output` from the raw reader: false with the status for the end of the
// file and for a line of another kind, which is consumed.
bool ReadMarkedLine(std::int32_t handle, char marker, char* output, std::uint8_t& status) noexcept {
  const bool counted = handle == Util.InputFileHandle;
  for (;;) {
    if (!ReadRawLine(handle, output)) {
      if (!Util.LineWasEmpty) {
        status = kLineStatusEnd;
        return false;
      }
      if (counted) ++driver::Control.InputLineCount;
      continue;
    }
    if (counted) ++driver::Control.InputLineCount;
    if (output[0] == marker) {
      std::memmove(output, output + 1, kTextStoreSize - 1);
      output[kMaxTextLength] = '\0';
      status = kLineStatusEnd;
      return true;
    }
    if (output[0] == kCommentMarker) continue;
    ClearText(output);
    status = kLineStatusOtherKind;
    return false;
  }
}

// `marker` and the text as one line; a text that leaves no room for the marker is refused.
bool WriteMarkedLine(std::int32_t handle, char marker, const char* text) noexcept {
  TextStore line{};
  line[0] = marker;
  // A text of 255 characters or more (TextView reads 255) leaves no room and is cut.
  if (!AppendText(line.data(), TextView(text))) return false;
  return ZapisanoDoPlikuLinie(handle, line.data()) != 0;
}

}  // namespace

bool ReadRawLine(std::int32_t handle, char* output) noexcept {
  ClearText(output);
  const std::string_view terminator = TextView(Util.LineTerminator.data());
  std::string line;
  std::string pending;  // bytes that may be the start of the terminator
  // A zero byte cannot stand in a text and is dropped, but it still counts toward the line's
  // bound: an input of zeros then ends as an over-long line rather than being read to its end.
  std::size_t dropped = 0;
  const auto tooLong = [&] { return line.size() + dropped > kMaxTextLength; };
  Util.LineWasEmpty = false;
  for (;;) {
    char byte = 0;
    const long got = platform::FileRead(handle, &byte, 1);
    if (got == 0) break;  // the end of the file: the reader state of the last line stays
    Util.LineEndedWithTerminator = false;
    if (got < 0) break;
    const bool continuesTerminator =
        byte != '\0' && pending.size() < terminator.size() && byte == terminator[pending.size()];
    if (byte != '\0') {
      pending.push_back(byte);
    } else {
      ++dropped;
    }
    if (!continuesTerminator) {
      line += pending;
      pending.clear();
      if (tooLong()) return false;
      continue;
    }
    if (pending.size() == terminator.size()) {
      Util.LineWasEmpty = line.empty();
      Util.LineEndedWithTerminator = true;
      pending.clear();
      break;
    }
  }
  line += pending;  // a part of the terminator at the very end of the file stays in the line
  if (tooLong()) return false;
  CopyIntoStore(output, line);
  return !line.empty();
}

bool SeekFile(std::int32_t handle, std::uint8_t origin, std::int32_t offset,
              std::int32_t& position) noexcept {
  position = -1;
  if (origin > kSeekEnd) return false;
  constexpr std::array<platform::SeekOrigin, kSeekEnd + 1> kOrigins{
      platform::SeekOrigin::Begin, platform::SeekOrigin::Current, platform::SeekOrigin::End};
  const long long moved = platform::FileSeek(handle, offset, kOrigins[origin]);
  // Positions are 32-bit for the callers: a file beyond 2 GiB cannot be positioned in.
  if (moved < 0 || moved > INT32_MAX) return false;
  position = static_cast<std::int32_t>(moved);
  return true;
}

bool TransferBytes(std::uint8_t direction, std::int32_t handle, void* buffer,
                   std::size_t count) noexcept {
  const long done = direction == kTransferRead ? platform::FileRead(handle, buffer, count)
                                               : platform::FileWrite(handle, buffer, count);
  return done >= 0 && static_cast<std::size_t>(done) == count;
}

bool ReadFileByte(std::int32_t handle, char& byte) noexcept {
  return TransferBytes(kTransferRead, handle, &byte, 1);
}

bool WriteFileByte(std::int32_t handle, char byte) noexcept {
  return TransferBytes(kTransferWrite, handle, &byte, 1);
}

bool WriteFileText(std::int32_t handle, const char* text) noexcept {
  return TransferBytes(kTransferWrite, handle, const_cast<char*>(text), TextLength(text));
}

namespace {

// The text (at most 255 characters) and the terminator in one write.
bool WriteLineBytes(std::int32_t handle, std::string_view text) noexcept {
  const std::string_view terminator = TextView(Util.LineTerminator.data());
  text = text.substr(0, kMaxTextLength);
  std::array<char, 2 * kMaxTextLength> bytes{};
  text.copy(bytes.data(), text.size());
  terminator.copy(bytes.data() + text.size(), terminator.size());
  return TransferBytes(kTransferWrite, handle, bytes.data(), text.size() + terminator.size());
}

// The characters of a line that fit one store together with the terminator.
std::size_t LineRoom() noexcept {
  const std::size_t terminator = TextLength(Util.LineTerminator.data());
  return terminator < kMaxTextLength ? kMaxTextLength - terminator : 0;
}

}  // namespace

bool WriteTextLine(std::int32_t handle, const char* text) noexcept {
  // A text over 255 characters would be cut; one that leaves no room for the terminator too.
  if (TextLength(text) != std::strlen(text) || TextLength(text) > LineRoom()) return false;
  return WriteLineBytes(handle, TextView(text));
}

bool WriteOwnLine(std::int32_t handle, std::string_view text) noexcept {
  return WriteLineBytes(handle, text.substr(0, LineRoom()));
}

bool WriteWholeLine(std::int32_t handle, const char* line) noexcept {
  return WriteLineBytes(handle, TextView(line));
}

void CommitFile(std::int32_t handle) noexcept { platform::FileCommit(handle); }

bool CutFileTo(std::int32_t handle, std::int32_t size) noexcept {
  return platform::FileCutTo(handle, size);
}

bool DeleteFileByName(const char* name) noexcept { return platform::FileDelete(name); }

}  // namespace util

// ---- Exports

using namespace util;

extern "C" {

std::uint8_t OtwartoPlik(std::int32_t* handle, const char* fileName, std::int32_t mode) {
  if (handle == nullptr) return false;
  // The path is built as a string: a refused allocation fails the open like any other reason.
  *handle = fileName == nullptr ? kClosedHandle : driver::CallOrFail(kClosedHandle, [&] {
    return OpenFile(fileName, static_cast<std::uint8_t>(mode));
  });
  return *handle != kClosedHandle;
}

void ZamknieciePliku(std::int32_t* handle) {
  if (handle != nullptr && platform::FileClose(*handle)) *handle = kClosedHandle;
}

std::uint8_t Moje_feof(std::int32_t handle) {
  const long long position = platform::FileSeek(handle, 0, platform::SeekOrigin::Current);
  const long long end = platform::FileSeek(handle, 0, platform::SeekOrigin::End);
  if (end == position) return true;
  platform::FileSeek(handle, position, platform::SeekOrigin::Begin);
  return false;
}

std::uint8_t OdczytanoZPlikuKonkretnaLinie(std::int32_t handle, char marker, char* line,
                                           std::uint8_t* status) {
  if (line == nullptr || status == nullptr) return false;
  return ReadMarkedLine(handle, marker, line, *status);
}

std::uint8_t OdczytanoZPlikuLinieNaglowka(std::int32_t handle, char* line, std::uint8_t* status) {
  if (!OdczytanoZPlikuKonkretnaLinie(handle, kHeaderMarker, line, status)) return false;
  if (handle == Util.InputFileHandle) ++HeaderLineCount();  // 8 bits: wraps after 255
  return true;
}

std::uint8_t OdczytanoZPlikuLinieDanych(std::int32_t handle, char* line, std::uint8_t* status) {
  if (!OdczytanoZPlikuKonkretnaLinie(handle, kDataMarker, line, status)) return false;
  if (handle != Util.InputFileHandle) return true;
  if (HeaderLineCount() >= kCompleteHeaderLines) ++driver::Control.InputDataLineCount;
  driver::NotifySupervisorAtInterval(kLinesCode, driver::Control.InputDataLineCount,
                                     driver::Control.InputLinesInterval, driver::kLogLinesSent);
  return true;
}

std::uint8_t ZapisanoDoPlikuLinie(std::int32_t handle, const char* text) {
  if (text == nullptr || !WriteTextLine(handle, text)) return false;
  if (handle == Util.OutputFileHandle) {
    ++driver::Control.OutputLineCount;
    if (!Util.OutputOverwrite) CommitFile(handle);
  }
  return true;
}

std::uint8_t ZapisanoDoPlikuNaglowek(std::int32_t handle) {
  for (const TextStore& text : Util.HeaderTexts) {
    if (!WriteMarkedLine(handle, kHeaderMarker, text.data())) return false;
  }
  return true;
}

std::uint8_t ZapisanoDoPlikuLinieDanych(std::int32_t handle, const char* text) {
  if (text == nullptr) return false;
  const bool output = handle == Util.OutputFileHandle;
  if (output && Util.OutputHeaderPending) {
    Util.OutputHeaderPending = false;
    if (!ZapisanoDoPlikuNaglowek(handle)) {
      driver::RaiseError(kErrorOutputHeaderWrite);
      return false;
    }
  }
  if (!WriteMarkedLine(handle, kDataMarker, text)) return false;
  if (!output) return true;
  ++driver::Control.OutputDataLineCount;
  driver::NotifySupervisorAtInterval(kOutlinesCode, driver::Control.OutputDataLineCount,
                                     driver::Control.OutputLinesInterval, driver::kLogOutlinesSent);
  return true;
}

void ZerowanieNapisu(char* text) {
  if (text != nullptr) ClearText(text);
}

void DolaczenieZnakuDoNapisu(char* text, char character) {
  if (text != nullptr) AppendChar(text, character);
}

void DolaczenieNapisuDoZnaku(char character, char* text) {
  if (text != nullptr) PrependChar(character, text);
}

}  // extern "C"
