/*
 * Prepares the surroundings of a program under test: a temporary working directory, its
 * configuration file and a simulated printer or link. The configuration is written under a
 * relative name, so it lands in whatever directory is current; OwnDirectory::SetUp must have run
 * first for it to land in the temporary one.
 */
#include "program_run.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "test_support.h"

namespace programtest {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

void WriteConfiguration(const std::string& portField, const std::string& linkField) {
  // An empty linkField leaves out its tab as well, so the line ends after KASA.
  WriteFile("KONFIG.TXT", "$1\t" + portField + "\t1\tKASA" +
                              (linkField.empty() ? "" : "\t" + linkField) + "\r\n");
}

std::unique_ptr<printersim::PrinterSimulator> PlainPrinter(int com,
                                                           printersim::DeviceProfile profile,
                                                           const std::string& faults) {
  printersim::SimulatorOptions options;
  options.profile = std::move(profile);
  std::string error;
  if (!faults.empty()) options.faults = *printersim::ParseFaultScript(faults, error);
  auto printer = std::make_unique<printersim::PrinterSimulator>(std::move(options));
  if (!printer->AttachPseudoTerminal(drivertest::DosDevicesDirectory(), com, error) ||
      !printer->Start()) {
    throw std::runtime_error("no printer simulator: " + error);
  }
  return printer;
}

linksim::LinkOptions WendalBehindTheLink() {
  linksim::LinkOptions options;
  options.profile = *printersim::FamilyProfile("wendal");
  return options;
}

void OwnDirectory::SetUp() {
  drivertest::TestDirectory();
  previous_ = fs::current_path();
  std::string pattern = (fs::temp_directory_path() / (prefix_ + "-XXXXXX")).string();
  // mkdtemp replaces the six X's in place, so pattern then holds the real name.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  directory_ = pattern;
  fs::current_path(directory_);
}

void OwnDirectory::TearDown() {
  // Leaving comes before removing, as a deleted current directory would make later current_path()
  // calls throw.
  fs::current_path(previous_);
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
}

}  // namespace programtest
