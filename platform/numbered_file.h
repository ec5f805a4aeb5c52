// Files on numbered handles: POSIX descriptors opened in binary mode with O_CLOEXEC.
// "No sharing" is an exclusive flock taken without waiting: a file that another handle holds
// that way fails to open with kErrorAccessDenied. A shared open takes a shared flock, so it
// fails on a file held without sharing and keeps an exclusive open out while it is open; the
// check holds between processes and between handles of one process alike. A file is emptied
// (CreateAlways, TruncateExisting) only once its lock is held, so a refused open changes nothing.
//
// Errors: a missing file 2, a held file, a directory or a missing right 5, a bad handle 6, an
// existing file with CreateNew kErrorFileExists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

inline constexpr std::uint32_t kErrorFileExists = 80;

enum class FileAccess { Read, Write, ReadWrite };
enum class FileCreation { OpenExisting, CreateAlways, OpenAlways, CreateNew, TruncateExisting };
enum class FileSharing { Shared, Exclusive };
enum class SeekOrigin { Begin, Current, End };

// The handle (>= 0), or -1 with the last error set.
int FileOpen(const std::string& path, FileAccess access, FileCreation creation,
             FileSharing sharing);
// Bytes read / written, or -1 with the last error set.
long FileRead(int handle, void* buffer, std::size_t count);
long FileWrite(int handle, const void* buffer, std::size_t count);
// The new position, or -1.
long long FileSeek(int handle, long long offset, SeekOrigin origin);
bool FileClose(int handle);
bool FileDelete(const std::string& path);

}  // namespace platform
