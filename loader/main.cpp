// kesta-loader: brings the firmware of a KESTA receipt printer to the version built into the
// program. It takes no arguments and reads no file; the dialogue is on the console.
#include <exception>

#include "loader/dialogue.h"
#include "platform/console.h"

int main() {
  try {
    return loader::RunLoader(platform::StandardConsole());
  } catch (const std::exception&) {
    return loader::kLoaderExitStatus;  // out of memory: the program still ends as it always does
  }
}
