// Registry keys over the hive file: a key holds the hive as read when it was opened (or as
// last written through it) and answers every query from that, as the system's registry objects
// answer from the key they have open.
#include "platform/registry/registry.h"

#include <cstdlib>

#include "platform/last_error.h"
#include "platform/linux/registry/registry_hive.h"

namespace platform {
namespace {

constexpr const char* kHiveVariable = "KESTA_REGISTRY";
constexpr const char* kDefaultHivePath = "/etc/kesta/system.reg";

// The key path as the hive file spells it relative to its root: no leading or trailing
// backslash.
std::string KeyPath(const std::string& path) {
  std::string key = path;
  // A lone backslash is reduced to the empty path, which the document takes for the root.
  // "\Software\Kesta\" comes out as "Software\Kesta".
  if (key.starts_with('\\')) key.erase(0, 1);
  while (key.ends_with('\\')) key.pop_back();
  return key;
}

}  // namespace

// The state of an open key; a null impl_ is what marks a key as closed. The hive path is fixed at
// opening, so a later write goes to the file the key was read from even if the environment
// variable has changed since.
struct RegistryKey::Impl {
  std::string hivePath;
  std::string keyPath;
  bool writable = false;
  regfile::Hive hive;

  std::optional<regfile::Value> Find(const std::string& name, std::uint32_t type) const;
};

// Sets the last error itself, so that a caller can tell a missing value from one of another type;
// the Read methods just return false on an empty result.
std::optional<regfile::Value> RegistryKey::Impl::Find(const std::string& name,
                                                      std::uint32_t type) const {
  std::optional<regfile::Value> value = hive.document.FindValue(keyPath, name);
  if (!value) {
    Fail(kErrorFileNotFound);
    return std::nullopt;
  }
  // A REG_EXPAND_SZ reads as a string as well.
  const bool stringAsked = type == regfile::kTypeString;
  if (value->type != type && !(stringAsked && value->type == regfile::kTypeExpandString)) {
    Fail(kErrorUnsupportedType);
    return std::nullopt;
  }
  return value;
}

std::string RegistryHivePath() {
  const char* path = std::getenv(kHiveVariable);
  // A variable that is set but empty counts as unset.
  return path && *path ? std::string(path) : std::string(kDefaultHivePath);
}

RegistryKey::RegistryKey() = default;
// Defined here, where Impl is complete, because unique_ptr needs the full type to destroy it.
RegistryKey::~RegistryKey() = default;

bool RegistryKey::Open(const std::string& path) { return OpenKey(path, true); }

bool RegistryKey::OpenReadOnly(const std::string& path) { return OpenKey(path, false); }

// Closes the key first, so a failed open leaves it closed rather than on its earlier path. The new
// state is built aside and moved into impl_ only after every check has passed.
bool RegistryKey::OpenKey(const std::string& path, bool writable) {
  Close();
  auto impl = std::make_unique<Impl>();
  impl->hivePath = RegistryHivePath();
  impl->keyPath = KeyPath(path);
  impl->writable = writable;
  if (!regfile::LoadHive(impl->hivePath, impl->hive)) return false;
  if (!impl->hive.document.KeyExists(impl->keyPath)) return Fail(kErrorFileNotFound);
  if (writable && !regfile::CheckHiveWritable(impl->hivePath)) return false;
  impl_ = std::move(impl);
  return true;
}

void RegistryKey::Close() { impl_.reset(); }

bool RegistryKey::IsOpen() const { return impl_ != nullptr; }

// A closed key also gives false here; SubKeyNames has then set kErrorInvalidHandle.
bool RegistryKey::HasSubKeys() const { return !SubKeyNames().empty(); }

std::vector<std::string> RegistryKey::SubKeyNames() const {
  if (!impl_) {
    Fail(kErrorInvalidHandle);
    return {};
  }
  return impl_->hive.document.SubKeyNames(impl_->keyPath);
}

bool RegistryKey::ReadString(const std::string& name, std::string& value) const {
  if (!impl_) return Fail(kErrorInvalidHandle);
  const std::optional<regfile::Value> found = impl_->Find(name, regfile::kTypeString);
  if (!found) return false;
  value = found->data;
  return true;
}

bool RegistryKey::ReadInteger(const std::string& name, std::uint32_t& value) const {
  if (!impl_) return Fail(kErrorInvalidHandle);
  const std::optional<regfile::Value> found = impl_->Find(name, regfile::kTypeDword);
  if (!found) return false;
  // A dword given in hex(4) form must still be four bytes.
  if (found->data.size() != sizeof value) return Fail(kErrorUnsupportedType);
  // The data is little-endian: the bytes 2c 01 00 00 give 0x12c, or 300. The cast to unsigned char
  // keeps a byte of 0x80 or more from sign-extending into the higher bits.
  value = 0;
  for (std::size_t i = 0; i < sizeof value; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(found->data[i])) << (8 * i);
  }
  return true;
}

bool RegistryKey::ReadBinary(const std::string& name, std::vector<std::uint8_t>& value) const {
  if (!impl_) return Fail(kErrorInvalidHandle);
  const std::optional<regfile::Value> found = impl_->Find(name, regfile::kTypeBinary);
  if (!found) return false;
  value.assign(found->data.begin(), found->data.end());
  return true;
}

bool RegistryKey::WriteBinary(const std::string& name, const void* data, std::size_t size) {
  if (!impl_) return Fail(kErrorInvalidHandle);
  if (!impl_->writable) return Fail(kErrorAccessDenied);
  if (!data && size > 0) return Fail(kErrorInvalidParameter);
  // A null pointer is accepted with size 0, so the empty string is made without touching `data`.
  const std::string bytes =
      size > 0 ? std::string(static_cast<const char*>(data), size) : std::string();
  const std::string& keyPath = impl_->keyPath;
  // The edit works on the document it is handed, not on the copy read at opening, so the key's
  // existence is checked again before the value is set.
  const auto edit = [&](regfile::Document& document) {
    if (!document.KeyExists(keyPath)) return Fail(kErrorFileNotFound);
    return document.SetBinary(keyPath, name, bytes) || Fail(kErrorInvalidParameter);
  };
  return regfile::UpdateHive(impl_->hivePath, edit, impl_->hive);
}

}  // namespace platform
