// Helpers for the tests that run a built program (kesta-driver, kesta-probe) as a child process
// in a directory of its own, against the printer simulator on a pseudo-terminal and the link
// simulator: the directory, its files, the configuration line of printer 1 and the simulated
// Wendal printer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tools/link-sim/link_simulator.h"
#include "tools/printer-sim/printer_simulator.h"

namespace programtest {

// The line that the file of known devices holds for the simulated Wendal printer.
inline constexpr const char* kWendalLine =
    "$ABC 12345678\txx\t116\tWendal\t?????\tII\t03\tWendal II gen. ver. 03\r\n";

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& content);

// The configuration file KONFIG.TXT with printer 1 on `portField`, and the link's field where
// one is given.
void WriteConfiguration(const std::string& portField, const std::string& linkField = "");

// A printer of `profile` on a pseudo-terminal linked as COM `com`, answering as the fault
// script says; throws where the simulator cannot start, since no test can go on without it.
std::unique_ptr<printersim::PrinterSimulator> PlainPrinter(
    int com, printersim::DeviceProfile profile = *printersim::FamilyProfile("wendal"),
    const std::string& faults = "");

// The link simulator's options with the Wendal printer behind it.
linksim::LinkOptions WendalBehindTheLink();

// Each test in a fresh temporary directory named from `prefix` as the current directory,
// removed after the test; the process's own test directory is made first, so that no COM
// number reaches a port of the machine.
class OwnDirectory : public testing::Test {
 protected:
  explicit OwnDirectory(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path directory_;
  std::filesystem::path previous_;

 private:
  std::string prefix_;
};

}  // namespace programtest
