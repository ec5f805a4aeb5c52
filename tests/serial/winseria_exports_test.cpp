// The dynamic symbol table of libwinseria.so holds exactly the names of its version script,
// serial/winseria.map, each under its C name, and a client loading the library finds each.
#include <gtest/gtest.h>

#include <string>

#include "library_exports.h"

#ifndef KESTA_WINSERIA_LIBRARY
#error "KESTA_WINSERIA_LIBRARY names the built libwinseria.so"
#endif
#ifndef KESTA_WINSERIA_MAP
#error "KESTA_WINSERIA_MAP names the version script serial/winseria.map"
#endif

namespace {

TEST(WinseriaLibrary, ExportsExactlyTheNamesOfItsVersionScript) {
  EXPECT_TRUE(export_check::ExportsExactly(KESTA_WINSERIA_LIBRARY, KESTA_WINSERIA_MAP));
}

class WinseriaExport : public testing::TestWithParam<std::string> {};

// An unmangled name found by dlsym is a function with C linkage, as the unit's C clients
// (include/winseria.h) call it.
TEST_P(WinseriaExport, IsFoundUnderItsCNameByALoadingClient) {
  const export_check::LoadedLibrary library(KESTA_WINSERIA_LIBRARY);
  ASSERT_TRUE(library.Loaded()) << library.LoadError();
  EXPECT_NE(library.Find(GetParam()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(WinseriaMap, WinseriaExport,
                         testing::ValuesIn(export_check::VersionScriptNames(KESTA_WINSERIA_MAP)),
                         export_check::ExportRowName);

}  // namespace
