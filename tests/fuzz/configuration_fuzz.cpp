// Fuzz target of the batch run's parsers: the input is split at its first zero byte into a
// settings file and a configuration file (both read from memory through /proc/self/fd). The
// settings reader, the configuration lookup and each field parser on every line must end
// without touching memory outside their stores, and every text they leave stays in its store.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/state/driver_state.h"
#include "memory_file.h"
#include "util/data_file.h"
#include "util/driver_configuration.h"
#include "util/driver_paths.h"
#include "util/text_utilities.h"
#include "util/util_state.h"

namespace {

using namespace util;
using fuzzfiles::CheckStore;
using fuzzfiles::MemoryFile;

void CheckStores() {
  for (const TextStore* store : {&Util.ConfigPath, &Util.SavedConfigPath, &Util.ReportPath,
                                 &Util.MessagePath, &Util.ModelConfigPath, &Util.IdentifierPath,
                                 &Util.LineTerminator, &Util.ConfigIdentifierText}) {
    CheckStore(*store);
  }
  for (const TextStore& text : Util.HeaderTexts) CheckStore(text);
  for (const TextStore& name : Util.OwnFileNames) CheckStore(name);
}

// Every line of the configuration through each field parser.
void ParseEveryLine(const std::uint8_t* data, std::size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t end = std::min(content.find('\n', start), content.size());
    const std::string line = content.substr(start, std::min<std::size_t>(end - start, 400));
    ParsePortField(line.c_str());
    ParseIdentifierField(line.c_str());
    ParseFramedField(line.c_str());
    ParseNetworkField(line.c_str());
    ParseControlField(line.c_str());
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* split = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  const std::size_t settingsSize = split == nullptr ? size : static_cast<std::size_t>(split - data);
  const std::uint8_t* config = split == nullptr ? data + size : split + 1;
  const std::size_t configSize = static_cast<std::size_t>(data + size - config);

  driver::RestoreInitialDriverSettings();
  ResetDriverState();
  RestoreDefaultLineTerminator();
  const int settings = MemoryFile(data, settingsSize);
  if (settings < 0) return 0;
  driver::Driver.ParameterTexts[kInputPathText] =
      "in.txt;/proc/self/fd/" + std::to_string(settings);
  ReadDriverSettings();
  if (Util.SettingsFileHandle != kClosedHandle) ZamknieciePliku(&Util.SettingsFileHandle);
  close(settings);
  CheckStores();

  RestoreDefaultLineTerminator();
  const int configuration = MemoryFile(config, configSize);
  if (configuration < 0) return 0;
  Util.ConfigFileHandle = configuration;
  Util.PrinterNumber = configSize == 0 ? 1 : config[0];
  ReadConfigLine();
  Util.ConfigFileHandle = kClosedHandle;
  close(configuration);
  CheckStores();
  ParseEveryLine(config, configSize);
  CheckStores();
  return 0;
}
