// The validators as a client of libvarnodrv.so reaches them: calls through the names with the
// leading underscore, looked up in the loaded library, reach the same code as the driver's own
// calls. That the library exports exactly its version script's names is checked with the
// driver's exports (tests/driver/varnodrv_exports_test.cpp).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "library_exports.h"

#ifndef VARNODRV_PATH
#error "VARNODRV_PATH names the built libvarnodrv.so"
#endif

namespace {

class LoadedLibrary : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(library_.Loaded()) << library_.LoadError(); }
  template <typename Function>
  Function* Symbol(const char* name) {
    return library_.Symbol<Function>(name);
  }

 private:
  const export_check::LoadedLibrary library_{VARNODRV_PATH};
};

TEST_F(LoadedLibrary, CallsThroughTheUnderscoreNames) {
  auto* typuLong = Symbol<std::uint8_t(const char*, std::uint32_t*)>("_PoprawnaLiczbaTypuLong");
  auto* field = Symbol<std::uint8_t(const char*, std::int32_t, char*)>("_NapisZawieraDana");
  ASSERT_NE(typuLong, nullptr);
  ASSERT_NE(field, nullptr);

  std::uint32_t value = 0;
  EXPECT_EQ(typuLong("$FF", &value), 1);
  EXPECT_EQ(value, 255u);
  EXPECT_EQ(typuLong("-5", &value), 0);
  EXPECT_EQ(value, 0u);

  std::array<char, 256> output{};
  EXPECT_EQ(field("a\tb\tc", 2, output.data()), 1);
  EXPECT_STREQ(output.data(), "b");
}

TEST_F(LoadedLibrary, HandlesA300CharacterText) {
  auto* typuByte = Symbol<std::uint8_t(const char*, std::uint8_t*)>("_PoprawnaLiczbaTypuByte");
  ASSERT_NE(typuByte, nullptr);
  const std::string text(300, '1');
  std::uint8_t value = 99;
  EXPECT_EQ(typuByte(text.c_str(), &value), 0);
  EXPECT_EQ(value, 99);
}

}  // namespace
