// The machine hive (HKEY_LOCAL_MACHINE), kept in one registry export file: $KESTA_REGISTRY,
// else /etc/kesta/system.reg. "REGEDIT4" and "Windows Registry Editor Version 5.00" files are
// read (the latter also as UTF-16 with a byte-order mark); a missing file is an empty hive.
// Key names are case-insensitive and subkeys list sorted by name without regard to case, as
// Windows lists them. Every open reads the file afresh, so a change by another process is seen
// by the next open.
//
// A write rewrites the whole file atomically (temporary file, fsync, rename) under an exclusive
// lock, keeping every other key and value as it stands; a hive that cannot be written fails the
// write with kErrorAccessDenied and changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class RegistryKey {
 public:
  RegistryKey();
  ~RegistryKey();
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // Opens `path` (backslash-separated, relative to HKEY_LOCAL_MACHINE). false when the key does
  // not exist; read-write opening also fails when the hive cannot be written.
  bool Open(const std::string& path);
  bool OpenReadOnly(const std::string& path);
  void Close();
  bool IsOpen() const;

  bool HasSubKeys() const;
  std::vector<std::string> SubKeyNames() const;
  // false when the value is missing or of another type.
  bool ReadString(const std::string& name, std::string& value) const;
  bool ReadInteger(const std::string& name, std::uint32_t& value) const;
  // REG_BINARY; fails on a key opened read-only.
  bool WriteBinary(const std::string& name, const void* data, std::size_t size);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The path of the hive file in use.
std::string RegistryHivePath();

}  // namespace platform
