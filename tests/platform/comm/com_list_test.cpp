// The listing of the COM numbers that resolve here: each dosdevices link with its target as it
// stands and the state of its device, looked at without opening it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "comm_fixture.h"
#include "platform/comm/comm_device.h"
#include "platform/linux/pseudo_terminal.h"

namespace {

using platform::ComPortState;

// Builds a private directory of COM links, lets platform::ListComPorts read it and checks the
// listing entry by entry. Link makes the symbolic links the tests need, and pseudo-terminals stand
// in for real serial devices. The directory comes from dir_, except in the last test, which points
// KESTA_DOSDEVICES at a path that does not exist.
class ComListTest : public ::testing::Test {
 protected:
  void Link(const std::string& name, const std::string& target) {
    // The target is stored as given and need not exist, which is how the dangling and URL links
    // are made. A name with a folder in it, such as "tsclient/com6", needs that folder to be there
    // first.
    std::filesystem::create_symlink(target, dir_.Path() + "/" + name);
  }

  comm_test::DosDevicesDir dir_;
};

TEST_F(ComListTest, ShowsEveryLinkWithItsTargetAndItsDevicesState) {
  // Held to the end of the test, since COM2 and COM6 both lead to this device and must find it
  // present when the listing looks.
  std::unique_ptr<platform::PseudoTerminal> pty = platform::PseudoTerminal::Create();
  ASSERT_TRUE(pty && pty->LinkAs(dir_.Path(), 2));
  Link("com3", dir_.Path() + "/unplugged");
  std::ofstream(dir_.Path() + "/plain").put('x');
  Link("com4", "plain");  // relative to the directory, as the link reads it
  Link("com5", "rfc2217://printer.example:2217");
  std::filesystem::create_directory(dir_.Path() + "/tsclient");
  Link("tsclient/com6", pty->SubordinatePath());

  const platform::ComPortList list = platform::ListComPorts();
  EXPECT_EQ(list.directory, dir_.Path());
  EXPECT_EQ(list.directoryReason, "");
  struct Expected {
    int com;
    bool redirected;
    std::string target;
    ComPortState state;
  };
  // Compared by index, so the order counts too: rising COM numbers, with the link from the
  // tsclient folder marked as redirected. The URL target of COM5 is no path to look at, hence
  // kNotChecked.
  const Expected expected[] = {
      {2, false, pty->SubordinatePath(), ComPortState::kUsable},
      {3, false, dir_.Path() + "/unplugged", ComPortState::kMissing},
      {4, false, "plain", ComPortState::kNotSerial},
      {5, false, "rfc2217://printer.example:2217", ComPortState::kNotChecked},
      {6, true, pty->SubordinatePath(), ComPortState::kUsable},
  };
  // Fatal on purpose: the loop indexes `expected` by the listing's size and would run past its end
  // if the listing were longer.
  ASSERT_EQ(list.ports.size(), std::size(expected));
  for (std::size_t i = 0; i < list.ports.size(); ++i) {
    const platform::ComPortListing& port = list.ports[i];
    SCOPED_TRACE("COM" + std::to_string(expected[i].com));
    EXPECT_EQ(port.comNumber, expected[i].com);
    EXPECT_EQ(port.redirected, expected[i].redirected);
    EXPECT_EQ(port.target, expected[i].target);
    EXPECT_EQ(port.state, expected[i].state);
    EXPECT_EQ(port.link, dir_.Path() + (port.redirected ? "/tsclient/com" : "/com") +
                             std::to_string(port.comNumber));
  }
  // Index 1 is COM3, the link whose target is missing.
  EXPECT_EQ(list.ports[1].reason, "No such file or directory (errno 2)");
}

TEST_F(ComListTest, ADeviceThisUserMayNotWriteIsTold) {
  // Permission bits do not hold root back, so the refusal could not be seen.
  if (::geteuid() == 0) GTEST_SKIP() << "root may open any device";
  std::unique_ptr<platform::PseudoTerminal> pty = platform::PseudoTerminal::Create();
  ASSERT_TRUE(pty && pty->LinkAs(dir_.Path(), 1));
  // Mode 0400 leaves the owner reading but not writing; a port that can only be read already
  // counts as kNoAccess.
  ASSERT_EQ(::chmod(pty->SubordinatePath().c_str(), 0400), 0);
  const platform::ComPortList list = platform::ListComPorts();
  ASSERT_EQ(list.ports.size(), 1U);
  EXPECT_EQ(list.ports[0].state, ComPortState::kNoAccess);
  EXPECT_EQ(list.ports[0].reason, "Permission denied (errno 13)");
}

TEST_F(ComListTest, WithoutTheDirectoryNothingResolvesAndTheReasonIsGiven) {
  const std::string missing = dir_.Path() + "/no-such-dir";
  ::setenv("KESTA_DOSDEVICES", missing.c_str(), 1);  // the fixture unsets it at the end
  const platform::ComPortList list = platform::ListComPorts();
  EXPECT_TRUE(list.ports.empty());
  // The directory that was tried is reported even though it is missing, so the reason can be shown
  // with its path.
  EXPECT_EQ(list.directory, missing);
  EXPECT_EQ(list.directoryReason, "No such file or directory (errno 2)");
}

}  // namespace
