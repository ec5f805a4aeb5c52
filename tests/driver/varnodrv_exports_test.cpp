// The shared driver library as a client loads it: its dynamic symbol table holds exactly the
// names of its version script, driver/varnodrv.map, each with its leading underscore, and none
// is found under the plain C name without it. Internal driver functions stay hidden.
#include <gtest/gtest.h>

#include <string>

#include "library_exports.h"

#ifndef VARNODRV_LIBRARY
#error "VARNODRV_LIBRARY names the built libvarnodrv.so"
#endif
#ifndef VARNODRV_MAP
#error "VARNODRV_MAP names the version script driver/varnodrv.map"
#endif

namespace {

TEST(VarnodrvLibrary, ExportsExactlyTheNamesOfItsVersionScript) {
  EXPECT_TRUE(export_check::ExportsExactly(VARNODRV_LIBRARY, VARNODRV_MAP));
}

class VarnodrvExport : public testing::TestWithParam<std::string> {};

TEST_P(VarnodrvExport, IsFoundWithItsLeadingUnderscoreOnly) {
  const std::string& name = GetParam();
  ASSERT_EQ(name.front(), '_') << "the version script lists " << name;
  const export_check::LoadedLibrary library(VARNODRV_LIBRARY);
  ASSERT_TRUE(library.Loaded()) << library.LoadError();
  EXPECT_NE(library.Find(name), nullptr);
  EXPECT_EQ(library.Find(name.substr(1)), nullptr);
}

INSTANTIATE_TEST_SUITE_P(VarnodrvMap, VarnodrvExport,
                         testing::ValuesIn(export_check::VersionScriptNames(VARNODRV_MAP)),
                         export_check::ExportRowName);

}  // namespace
