// The dynamic symbol table of libwinseria.so holds exactly the unit's exported functions.
#include <gtest/gtest.h>
#include <stdio.h>

#include <set>
#include <string>

namespace {

// If nm cannot be started or prints nothing, the set stays empty and the comparison in the test
// fails, so a broken tool cannot pass unnoticed. A line without address, kind and name is skipped.
std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
  std::set<std::string> names;
  const std::string command = "nm -D --defined-only '" + library + "'";
  FILE* output = popen(command.c_str(), "r");
  if (output == nullptr) return names;
  char line[512];
  while (fgets(line, sizeof line, output) != nullptr) {
    char kind = 0;
    char name[400] = {};
    unsigned long long address = 0;
    if (sscanf(line, "%llx %c %399s", &address, &kind, name) == 3) names.insert(name);
  }
  pclose(output);
  return names;
}

// Comparing whole sets catches a missing export as well as a helper that became visible by
// accident. nm prints C++ names mangled, so a plain name here also shows that the function has C
// linkage.
TEST(WinseriaLibrary, ExportsExactlyTheUnitsFunctions) {
  const std::set<std::string> expected{
      "InitializePort",    "pInitializePort", "UnInitializePort",
      "SerialPortPresent", "ClearPort",       "WriteByte",
      "ReadByte",          "TimeOut",         "UstawCTS",
      "ModemStatus",       "CharSent",        "SetDTRLine",
      "ClearDTRLine",      "SetRTSLine",      "ClearRTSLine",
      "ChangeParity",      "MsSetTimeouts",   "ChangeSpeedWinseria",
      "SetComSelector",    "GetComSelector",  "GetCOMNumber",
      "GetCOMHandle",      "GetSpeed",        "UstawKanalWinseria",
      "IsError",           "PIPAdress"};
  EXPECT_EQ(DefinedDynamicSymbols(KESTA_WINSERIA_LIBRARY), expected);
}

}  // namespace
