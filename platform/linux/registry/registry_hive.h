// The hive file on disk: reading it, telling whether it can be rewritten, and rewriting it.
// A rewrite takes the writers' lock (flock on "<hive>.lock" beside the file), reads the file
// afresh under it so that another writer's change is kept, writes a temporary file in the same
// directory, syncs it and renames it over the hive: a reader sees either the old or the new
// file, never a part of one. A hive reached through a symbolic link is rewritten where the link
// points, so the link stays.
#pragma once

#include <functional>
#include <string>

#include "platform/registry/registry_document.h"
#include "platform/registry/registry_encoding.h"

namespace platform::regfile {

struct Hive {
  Document document;
  TextEncoding encoding = TextEncoding::kEightBit;
  std::string strayByte;
};

// Reads the hive at `path`; a missing file is an empty hive. false with the last error set when
// the file cannot be read (from errno) or is no registry export (kErrorRegistryCorrupt).
bool LoadHive(const std::string& path, Hive& hive);

// false with kErrorAccessDenied when the hive at `path` cannot be rewritten by this process:
// the file (where it exists) or its directory is not writable.
bool CheckHiveWritable(const std::string& path);

// Reads the hive afresh under the writers' lock, applies `edit` and stores the result. `edit`
// returns false (with the last error set) to leave the file as it is. A hive that cannot be
// written fails with kErrorAccessDenied and is left unchanged. On success `hive` holds what was
// stored.
bool UpdateHive(const std::string& path, const std::function<bool(Document&)>& edit, Hive& hive);

}  // namespace platform::regfile
