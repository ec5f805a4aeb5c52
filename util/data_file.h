// The driver's text files on numbered handles: the six process-wide handles, the one line format
// of every file (lines ended by LineTerminator, "#" header, "$" data, ";" comment lines, empty
// lines skipped), the line reader with its state, the line statistics of the input and output
// files, and the unexported file steps under the exported line functions of include/varnodrv.h
// (OtwartoPlik ... ZapisanoDoPlikuLinieDanych), which are implemented here too.
//
// Reading goes byte by byte, so that after every line read the file position stands just
// behind its terminator, where another reader of the same handle goes on. A line holds at most
// 255 characters; a line that the exported writers write holds at most 255 together with its
// terminator, since it goes out in one write of one text store. The run's own lines are cut to
// that, and a copied line goes out whole, as it was read.
//
// All state here is process-wide and unlocked: one thread at a time, as the whole driver.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/validators.h"

namespace util {

inline constexpr std::int32_t kClosedHandle = -1;

// The six handles, the line terminator, the reader's and the output file's state are members
// of the library's record (util/util_state.h).

// The kinds of line, by their first character.
inline constexpr char kCommentMarker = ';';
inline constexpr char kHeaderMarker = '#';
inline constexpr char kDataMarker = '$';

// Puts CR LF back in force as the line terminator.
void RestoreDefaultLineTerminator() noexcept;

// The line statistics of the input and output files are the control channel's counters
// (InputLineCount, InputDataLineCount, OutputLineCount, OutputDataLineCount, with their
// intervals); the count of header lines read from the input file is CommandBuffer position 0.
// The header lines read from the input file once its header is complete.
inline constexpr std::uint8_t kCompleteHeaderLines = 3;

// How other processes may share the output file while it is open.
enum class OutputSharing : std::uint8_t { None = 0, ReadOnly = 1, ReadWrite = 2 };
inline constexpr std::uint8_t kHighestOutputSharing = 2;

// The header texts kept of the input file.
inline constexpr std::size_t kHeaderTextCount = 3;

// Open modes of OtwartoPlik.
inline constexpr std::uint8_t kOpenRead = 0;       // read only; the file must exist
inline constexpr std::uint8_t kOpenRewrite = 1;    // write only; emptied or created
inline constexpr std::uint8_t kOpenAppend = 2;     // write only at its end; created when missing
inline constexpr std::uint8_t kOpenReadWrite = 3;  // read and write; kept or created

// Statuses of the line readers when they return false.
inline constexpr std::uint8_t kLineStatusEnd = 0;        // end of file, read failure, too long
inline constexpr std::uint8_t kLineStatusOtherKind = 1;  // a line of another kind was consumed

// Seek origins of SeekFile.
inline constexpr std::uint8_t kSeekStart = 0;
inline constexpr std::uint8_t kSeekCurrent = 1;
inline constexpr std::uint8_t kSeekEnd = 2;

// Directions of TransferBytes.
inline constexpr std::uint8_t kTransferRead = 0;
inline constexpr std::uint8_t kTransferWrite = 1;

// Reads the next line into `output` (a store) up to its terminator; false at the end of the
// file, on a read failure, for the terminator alone (LineWasEmpty) and for a line over 255
// characters (the output is then cleared). Zero bytes are dropped from the line but count
// toward its 255.
bool ReadRawLine(std::int32_t handle, char* output) noexcept;

// Moves the file position; `position` gets the new one (-1 on failure). An origin above 2 is
// refused.
bool SeekFile(std::int32_t handle, std::uint8_t origin, std::int32_t offset,
              std::int32_t& position) noexcept;
// Reads or writes exactly `count` bytes.
bool TransferBytes(std::uint8_t direction, std::int32_t handle, void* buffer,
                   std::size_t count) noexcept;
bool ReadFileByte(std::int32_t handle, char& byte) noexcept;
bool WriteFileByte(std::int32_t handle, char byte) noexcept;
bool WriteFileText(std::int32_t handle, const char* text) noexcept;
// The text and LineTerminator in one write; a text that does not fit one store together with
// the terminator is refused and nothing is written.
bool WriteTextLine(std::int32_t handle, const char* text) noexcept;
// A line the run writes of its own (the report's lines, a copy's header line): the text and the
// terminator in one write, the text cut to what fits one store with the terminator. The run
// builds these texts from names, paths and messages of any length, so it never refuses them:
// the outcome of a job must not hang on the length of what it reports.
bool WriteOwnLine(std::int32_t handle, std::string_view text) noexcept;
// A line as the reader took it (up to 255 characters), whole, and the terminator in one write:
// a copy keeps every line that the readers of its source accept.
bool WriteWholeLine(std::int32_t handle, const char* line) noexcept;
// Writes the file's data through to the disk; a failure is not reported.
void CommitFile(std::int32_t handle) noexcept;
// Cuts the file back to `size` bytes.
bool CutFileTo(std::int32_t handle, std::int32_t size) noexcept;
bool DeleteFileByName(const char* name) noexcept;

}  // namespace util
