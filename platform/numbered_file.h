// Files on numbered handles, opened in binary mode and not inherited by programs started.
// "No sharing" is an exclusive lock taken without waiting: a file that another handle holds
// that way fails to open with kErrorAccessDenied. A shared open takes a shared lock, so it
// fails on a file held without sharing and keeps an exclusive open out while it is open.
// "Others may only read" (ReadOnly) takes the shared lock too and refuses every writer beside
// it: it fails while another handle may write the file, and while it is open an open with write
// access fails. The checks hold between processes and between handles of one process alike,
// but they are advisory: a program that opens the file without this layer is not stopped. A
// file is emptied (CreateAlways, TruncateExisting) only once its locks are held, so a refused
// open changes nothing. (On Linux: the locks are flocks, and who writes and who refuses writers
// is marked with record locks of the open file description far beyond any file's end, which
// never touch the file's bytes.)
//
// Only regular files are opened, and an open never waits: a directory, a FIFO or a device
// fails at once. An open that may write (Write, Append, ReadWrite) never follows a symbolic link
// at the end of the path, so that a planted link cannot turn the write to another file; a
// reading open follows links.
//
// Errors: a missing file 2, a held file, a directory, a file of another kind, a symbolic link
// under a writing open or a missing right 5, a bad handle 6, an existing file with CreateNew
// kErrorFileExists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

inline constexpr std::uint32_t kErrorFileExists = 80;

// Append: write only, every write at the file's end as it is at that moment (O_APPEND), so that
// writers sharing a file never write over each other's lines.
enum class FileAccess { Read, Write, Append, ReadWrite };
enum class FileCreation { OpenExisting, CreateAlways, OpenAlways, CreateNew, TruncateExisting };
// Shared: others may read and write; ReadOnly: others may only read; Exclusive: no sharing.
enum class FileSharing { Shared, ReadOnly, Exclusive };
enum class SeekOrigin { Begin, Current, End };

// The handle (>= 0), or -1 with the last error set.
int FileOpen(const std::string& path, FileAccess access, FileCreation creation,
             FileSharing sharing);
// Bytes read / written, or -1 with the last error set.
long FileRead(int handle, void* buffer, std::size_t count);
long FileWrite(int handle, const void* buffer, std::size_t count);
// The new position, or -1.
long long FileSeek(int handle, long long offset, SeekOrigin origin);
// Writes the file's data through to the disk (fsync).
bool FileCommit(int handle);
// Cuts the file to `size` bytes, so that a write that went out only in part can be taken back.
bool FileCutTo(int handle, long long size);
bool FileClose(int handle);
bool FileDelete(const std::string& path);

}  // namespace platform
