// The shared driver library as a client loads it: its keep-open switch is exported under the
// name with the leading underscore, and not under the plain C name.
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

TEST(ExportedSymbolsTest, KeepOpenSwitchCarriesTheLeadingUnderscore) {
  void* library = ::dlopen(VARNODRV_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  EXPECT_NE(::dlsym(library, "_UstawieniePozostawiacOtwartyPortSzeregowy"), nullptr);
  EXPECT_EQ(::dlsym(library, "UstawieniePozostawiacOtwartyPortSzeregowy"), nullptr);
  // Internal driver functions stay hidden.
  EXPECT_EQ(::dlsym(library, "_ZN6driver14OpenConnectionEv"), nullptr);
  ::dlclose(library);
}

}  // namespace
