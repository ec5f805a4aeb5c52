// The validators as libvarnodrv.so exports them: every Polish-named function is in the dynamic
// symbol table with its leading underscore (and not under its bare name), and calls through
// the loaded library reach the same code.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#ifndef VARNODRV_PATH
#error "VARNODRV_PATH names the built libvarnodrv.so"
#endif

namespace {

// Names are listed without the underscore, which the test puts in front. Element type and length
// are deduced, so a name added here is checked without another edit.
constexpr std::array ExportedNames = {
    "NapisZawieraDana",
    "PoprawnyNapisOpisujacyParzystosc",
    "ZnakJestCyfra",
    "ZnakJestKropkaLubPrzecinkiem",
    "PoprawnaLiczbaZmiennoprzecinkowa",
    "PoprawnaLiczbaOsmiobajtowa",
    "PoprawnaLiczbaSzesciobajtowaDec",
    "PoprawnaLiczbaSzesciobajtowaHex",
    "PoprawnaLiczbaSzesciobajtowaWCudzyslowie",
    "PoprawnaLiczbaSzesciobajtowa",
    "PoprawnaLiczbaTypuLong",
    "PoprawnaLiczbaZPodanegoZakresu",
    "PoprawnaLiczbaTypuWord",
    "PoprawnaLiczbaTypuByte",
    "PoprawnaLiczbaHEXTypuByte",
    "PoprawnaLiczbaTypuBoolean",
};

// The names of the defined dynamic symbols, as nm lists them.
std::set<std::string> DefinedDynamicSymbols() {
  // VARNODRV_PATH is a string literal and joins its neighbours at compile time. The single quotes
  // keep the shell from splitting a path that contains blanks.
  const std::string command = "nm -D --defined-only '" VARNODRV_PATH "'";
  // popen starts a shell, so it can succeed even when nm cannot be run. The output is then empty,
  // and so is the returned set, the same result as for a null pipe.
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return {};
  }
  std::string output;
  std::array<char, 4096> buffer;
  // fread gives 0 at the end of the output, which ends the loop. Everything is gathered before
  // parsing, so a line that falls across two reads is still whole.
  while (const std::size_t count = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    output.append(buffer.data(), count);
  }
  pclose(pipe);
  std::set<std::string> names;
  std::istringstream lines(output);
  std::string address;
  std::string type;
  std::string name;
  // Relies on three fields per line, such as "address T name". A line with fewer would shift the
  // fields of the lines after it, which is why undefined symbols, listed without an address, are
  // left out by --defined-only.
  while (lines >> address >> type >> name) {
    names.insert(name);
  }
  return names;
}

TEST(ValidatorExports, EveryNameCarriesItsLeadingUnderscore) {
  const std::set<std::string> symbols = DefinedDynamicSymbols();
  // Must stop the test here: with an empty set the checks for bare names would all pass, and the
  // others would report sixteen missing names in place of the one cause.
  ASSERT_FALSE(symbols.empty()) << "nm listed nothing for " VARNODRV_PATH;
  for (const char* name : ExportedNames) {
    EXPECT_TRUE(symbols.contains(std::string("_") + name)) << name;
    EXPECT_FALSE(symbols.contains(name)) << name << " is exported without its underscore";
  }
}

class LoadedLibrary : public testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves the library's undefined functions while loading, so a missing one fails
    // here and not in the middle of a call. RTLD_LOCAL keeps its symbols from serving libraries
    // loaded later.
    handle_ = dlopen(VARNODRV_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when the handle is still null.
    if (handle_ != nullptr) {
      dlclose(handle_);
    }
  }
  // Function is a plain function type written out by the test. Nothing compares it with the
  // library, so it has to match the exported signature exactly. An unknown name gives null, which
  // the tests assert against before calling.
  template <typename Function>
  Function* Symbol(const char* name) {
    return reinterpret_cast<Function*>(dlsym(handle_, name));
  }

 private:
  void* handle_ = nullptr;
};

TEST_F(LoadedLibrary, CallsThroughTheUnderscoreNames) {
  auto* typuLong = Symbol<std::uint8_t(const char*, std::uint32_t*)>("_PoprawnaLiczbaTypuLong");
  auto* field = Symbol<std::uint8_t(const char*, std::int32_t, char*)>("_NapisZawieraDana");
  ASSERT_NE(typuLong, nullptr);
  ASSERT_NE(field, nullptr);

  std::uint32_t value = 0;
  EXPECT_EQ(typuLong("$FF", &value), 1);
  EXPECT_EQ(value, 255u);
  // The refusal has to overwrite the 255 left by the call before, so the 0 that follows shows that
  // the long check clears its output.
  EXPECT_EQ(typuLong("-5", &value), 0);
  EXPECT_EQ(value, 0u);

  std::array<char, 256> output{};
  EXPECT_EQ(field("a\tb\tc", 2, output.data()), 1);
  EXPECT_STREQ(output.data(), "b");
}

// All 300 characters are digits, so the length is reason enough for a refusal. The 99 shows that
// the byte check, unlike the long check, leaves its output alone when it refuses.
TEST_F(LoadedLibrary, HandlesA300CharacterText) {
  auto* typuByte = Symbol<std::uint8_t(const char*, std::uint8_t*)>("_PoprawnaLiczbaTypuByte");
  ASSERT_NE(typuByte, nullptr);
  const std::string text(300, '1');
  std::uint8_t value = 99;
  EXPECT_EQ(typuByte(text.c_str(), &value), 0);
  EXPECT_EQ(value, 99);
}

}  // namespace
