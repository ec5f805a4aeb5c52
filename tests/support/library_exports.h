// The export checks of the system's shared libraries, shared by the check of libwinseria.so
// (tests/serial) and that of libvarnodrv.so (tests/driver): a library's version script is the
// one list of the names it exports, and the checks compare the built library against it, the
// way a client's loader and the platform's tools see it.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace export_check {

// The names of the version script's global section, in the order it lists them; empty when
// the file cannot be read.
std::vector<std::string> VersionScriptNames(const std::string& versionScript);

// The defined names of the library's dynamic symbol table, as `nm -D --defined-only` lists
// them.
std::set<std::string> DefinedDynamicSymbols(const std::string& library);

// Succeeds when the dynamic symbol table defines exactly the version script's names; the
// failure names what is missing and what is shown besides.
testing::AssertionResult ExportsExactly(const std::string& library,
                                        const std::string& versionScript);

// A library loaded as a client loads it (dlopen, RTLD_NOW | RTLD_LOCAL), closed again when
// the object goes.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(const std::string& path);
  ~LoadedLibrary();
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  bool Loaded() const { return handle_ != nullptr; }
  const std::string& LoadError() const { return error_; }
  // dlsym of `name` in the library and what it loaded; nullptr when it is not found.
  void* Find(const std::string& name) const;
  template <typename Function>
  Function* Symbol(const std::string& name) const {
    return reinterpret_cast<Function*>(Find(name));
  }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

// The row name of an exported name in a table of them: the name itself, which is an
// identifier.
std::string ExportRowName(const testing::TestParamInfo<std::string>& info);

}  // namespace export_check
