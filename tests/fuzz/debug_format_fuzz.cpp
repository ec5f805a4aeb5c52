// Fuzz target of the debug log's format language: any format with any arguments builds a line
// within its stores, keeps the log file's name within its store and in the current directory,
// and never reads an argument that is not there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diag/debug_log.h"

namespace {

// The input: one byte giving the argument count, then the arguments' bytes, then the format.
// Texts are cut from the input between zero bytes; integers are 4 bytes.
constexpr std::size_t kMaxArguments = 40;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace diag;
  if (size == 0) {
    return 0;
  }
  const std::size_t argumentCount = data[0] % (kMaxArguments + 1);
  std::size_t position = 1;
  std::vector<std::string> texts;
  texts.reserve(argumentCount);
  std::vector<DebugArgument> arguments;
  for (std::size_t i = 0; i < argumentCount && position < size; ++i) {
    const bool isText = (data[position++] & 1U) != 0;
    if (isText) {
      const std::size_t end = std::min<std::size_t>(size, position + 300);
      const void* zero = std::memchr(data + position, 0, end - position);
      const std::size_t stop =
          zero != nullptr ? static_cast<const std::uint8_t*>(zero) - data : end;
      texts.emplace_back(reinterpret_cast<const char*>(data + position), stop - position);
      arguments.emplace_back(texts.back().c_str());
      position = std::min(size, stop + 1);
    } else {
      std::int32_t word = 0;
      const std::size_t count = std::min<std::size_t>(sizeof word, size - position);
      std::memcpy(&word, data + position, count);
      arguments.emplace_back(word);
      position += count;
    }
  }
  const std::string format(reinterpret_cast<const char*>(data + position), size - position);

  DebugLine line;
  BuildDebugLine(format, arguments, line);
  if (line.length >= line.text.size() || line.text[line.length] != '\0') {
    std::abort();
  }
  const std::size_t nameLength = strnlen(line.logFileName.data(), line.logFileName.size());
  if (nameLength >= line.logFileName.size() ||
      std::memchr(line.logFileName.data(), '/', nameLength) != nullptr ||
      std::strncmp(line.logFileName.data(), DebugLogFileName, std::strlen(DebugLogFileName)) != 0) {
    std::abort();
  }
  if (line.kind == DebugLineKind::Directives &&
      line.Text().substr(0, kDebugPrefix.size()) != kDebugPrefix) {
    std::abort();
  }
  if ((format.find('%') == std::string::npos) != (line.kind == DebugLineKind::Plain)) {
    std::abort();
  }
  return 0;
}
