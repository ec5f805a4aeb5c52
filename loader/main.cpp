// kesta-loader: brings the firmware of a KESTA receipt printer to the version built into the
// program. Without options it reads no file and the dialogue is on the console; the options
// (--help) serve scripts.
#include <cstdio>
#include <exception>

#include "loader/dialogue.h"
#include "loader/options.h"
#include "loader/port_list.h"
#include "platform/comm/comm_device.h"
#include "platform/console.h"
#include "platform/trace.h"

int main(int argc, char** argv) {
  const loader::ParsedOptions parsed = loader::ParseOptions(argc, argv);
  switch (parsed.request) {
    case loader::OptionsRequest::Help:
      std::fputs(loader::HelpText().c_str(), stdout);
      return loader::kExitSuccess;
    case loader::OptionsRequest::Version:
      std::fputs(loader::ProgramVersionText().c_str(), stdout);
      return loader::kExitSuccess;
    case loader::OptionsRequest::BadUsage:
      std::fprintf(stderr, "kesta-loader: %s\n%s\n", parsed.problem.c_str(),
                   loader::UsageLine().data());
      return loader::kExitNoPort;
    case loader::OptionsRequest::List:
    case loader::OptionsRequest::Run:
      break;
  }
  try {
    if (!parsed.options.trace.empty()) platform::TraceToFile(parsed.options.trace);
    if (parsed.request == loader::OptionsRequest::List) {
      std::fputs(loader::PortListText(platform::ListComPorts()).c_str(), stdout);
      return loader::kExitSuccess;
    }
    return loader::RunLoader(platform::StandardConsole(), parsed.options);
  } catch (const std::exception&) {
    return loader::kLoaderExitStatus;  // out of memory: the program still ends as it always does
  }
}
