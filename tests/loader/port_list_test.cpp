// The lines of --list: the COM name, the link and its target (or the fallback device), the
// by-id name where there is one, and the device's state in words.
#include <gtest/gtest.h>

#include <string>

#include "loader/port_list.h"

namespace {

using platform::ComPortListing;
using platform::ComPortState;

// Fills the fields that each row needs. `serialId`, `reason` and `redirected` keep their defaults;
// a test sets them through list.ports.back() straight after the push_back, before the next port
// becomes the last one.
ComPortListing Port(int com, std::string link, std::string target, ComPortState state) {
  ComPortListing port;
  port.comNumber = com;
  port.link = std::move(link);
  port.target = std::move(target);
  port.state = state;
  return port;
}

// The ports are deliberately out of numeric order: COM1 and COM2 come last in the expected text
// too, so the list's order is kept and not sorted. A reason, where one is set, follows the state
// after a comma, and the by-id name stands in brackets behind the target.
TEST(PortList, GivesOneLineAPort) {
  platform::ComPortList list;
  list.directory = "/etc/kesta/dosdevices";
  list.ports.push_back(
      Port(3, "/etc/kesta/dosdevices/com3", "/dev/ttyUSB0", ComPortState::kUsable));
  list.ports.back().serialId = "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0";
  list.ports.push_back(
      Port(4, "/etc/kesta/dosdevices/com4", "/dev/ttyUSB1", ComPortState::kMissing));
  list.ports.back().reason = "No such file or directory (errno 2)";
  list.ports.push_back(
      Port(5, "/etc/kesta/dosdevices/com5", "/dev/ttyS4", ComPortState::kNoAccess));
  list.ports.back().reason = "Permission denied (errno 13)";
  list.ports.push_back(Port(6, "/etc/kesta/dosdevices/com6", "/tmp/x", ComPortState::kNotSerial));
  list.ports.push_back(
      Port(7, "/etc/kesta/dosdevices/com7", "rfc2217://host:2217", ComPortState::kNotChecked));
  // An empty link marks a port reached without one; its line shows the target alone and calls it
  // the fallback.
  list.ports.push_back(Port(1, "", "/dev/ttyS0", ComPortState::kUsable));
  list.ports.push_back(
      Port(2, "/etc/kesta/dosdevices/tsclient/com2", "/dev/ttyUSB2", ComPortState::kUsable));
  // A redirected port is expected under the name \\tsclient\COM2, which keeps it apart from a
  // local COM2; the backslashes are doubled below only as C++ escapes.
  list.ports.back().redirected = true;
  EXPECT_EQ(loader::PortListText(list),
            "COM3: /etc/kesta/dosdevices/com3 -> /dev/ttyUSB0 "
            "(/dev/serial/by-id/usb-FTDI_FT232R-if00-port0): present, this user may open it\n"
            "COM4: /etc/kesta/dosdevices/com4 -> /dev/ttyUSB1: missing, No such file or "
            "directory (errno 2)\n"
            "COM5: /etc/kesta/dosdevices/com5 -> /dev/ttyS4: present, but this user may not "
            "open it, Permission denied (errno 13)\n"
            "COM6: /etc/kesta/dosdevices/com6 -> /tmp/x: not a serial device\n"
            "COM7: /etc/kesta/dosdevices/com7 -> rfc2217://host:2217: a network port, not "
            "checked here\n"
            "COM1: /dev/ttyS0 (no link, the fallback): present, this user may open it\n"
            "\\\\tsclient\\COM2: /etc/kesta/dosdevices/tsclient/com2 -> /dev/ttyUSB2: present, "
            "this user may open it\n");
}

// With no ports the text is still one full line, not empty: it names the directory searched and
// puts the reason in brackets, whose own "(errno 2)" stays nested inside.
TEST(PortList, SaysWhyNothingResolves) {
  platform::ComPortList list;
  list.directory = "/etc/kesta/dosdevices";
  list.directoryReason = "No such file or directory (errno 2)";
  EXPECT_EQ(loader::PortListText(list),
            "no COM number resolves here: no link comN in /etc/kesta/dosdevices (No such file "
            "or directory (errno 2))\n");
}

}  // namespace
