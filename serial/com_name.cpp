// COM names and their comparison with the port names of the machine hive.
#include "serial/com_name.h"

#include <cstddef>

namespace winseria {
namespace {

// Only ASCII letters can make up a COM name, so the comparison needs no locale.
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string ComName(std::uint8_t comNumber) { return "COM" + std::to_string(comNumber); }

bool PortNameMatches(const std::string& registryName, const std::string& comName) {
  if (registryName.size() != comName.size()) return false;
  for (std::size_t i = 0; i < registryName.size(); ++i) {
    if (AsciiUpper(registryName[i]) != comName[i]) return false;
  }
  return true;
}

}  // namespace winseria
