// The machine hive (HKEY_LOCAL_MACHINE), kept in one registry export file: $KESTA_REGISTRY,
// else /etc/kesta/system.reg. "REGEDIT4" and "Windows Registry Editor Version 5.00" files are
// read (the latter also as UTF-16 with a byte-order mark); a missing file is an empty hive.
// Key names are case-insensitive and subkeys list sorted by name without regard to case, as
// Windows lists them. Every open reads the file afresh, so a change by another process is seen
// by the next open.
//
// A write rewrites the whole file atomically (temporary file, fsync, rename) under an exclusive
// lock ("<hive>.lock" beside the file), re-reading the file under the lock so that a concurrent
// writer's change is kept, and keeping every other line of the file as it stands; the file keeps
// the encoding and header it was read in. A hive that cannot be written fails the write with
// kErrorAccessDenied and changes nothing.
//
// Strings are handed out as they stand in the file: UTF-8 from a UTF-16 file, the file's own
// bytes from an 8-bit one. One RegistryKey belongs to one thread at a time; separate keys may be
// used by separate threads and processes at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Further system error numbers of the registry.
inline constexpr std::uint32_t kErrorRegistryCorrupt = 1015;  // the hive file is no registry export
inline constexpr std::uint32_t kErrorUnsupportedType = 1630;  // the value has another type

class RegistryKey {
 public:
  RegistryKey();
  ~RegistryKey();
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // Opens `path` (backslash-separated, relative to HKEY_LOCAL_MACHINE; a leading or trailing
  // backslash is ignored, so empty or a lone backslash is the root), reading the hive file
  // afresh. false with the last error: 2 when the key does not exist, 5 when opening read-write
  // and the hive cannot be written, kErrorRegistryCorrupt when the file is no registry export.
  // A key that exists only as the path of deeper keys opens.
  bool Open(const std::string& path);
  bool OpenReadOnly(const std::string& path);
  void Close();
  bool IsOpen() const;

  bool HasSubKeys() const;
  std::vector<std::string> SubKeyNames() const;
  // The values as read when the key was opened (or last written through it); an empty name is
  // the default value. false when the value is missing (2) or of another type
  // (kErrorUnsupportedType). ReadString takes REG_SZ and REG_EXPAND_SZ, ReadInteger REG_DWORD,
  // ReadBinary REG_BINARY.
  bool ReadString(const std::string& name, std::string& value) const;
  bool ReadInteger(const std::string& name, std::uint32_t& value) const;
  bool ReadBinary(const std::string& name, std::vector<std::uint8_t>& value) const;
  // Sets REG_BINARY `name` in the hive file. Fails with 5 on a key opened read-only or a hive
  // that cannot be written, with 2 when another process has removed the key meanwhile, and with
  // 87 for a name that cannot be stored (line breaks, or not UTF-8 in a UTF-16 file).
  bool WriteBinary(const std::string& name, const void* data, std::size_t size);

 private:
  struct Impl;
  bool OpenKey(const std::string& path, bool writable);
  std::unique_ptr<Impl> impl_;
};

// The path of the hive file in use: $KESTA_REGISTRY, else /etc/kesta/system.reg.
std::string RegistryHivePath();

}  // namespace platform
