// The test helpers' own promise: the temporary directory that a test process makes for its
// dosdevices links and registry hive is gone when the process ends, so repeated runs leave
// nothing behind. Shown with a child process, which makes the directory and ends normally.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_support.h"

#include "driver/control/control_channel.h"
#include "driver/presence/printer_presence.h"
#include "driver/state/driver_state.h"
#include "driver/transaction/frame_codec.h"
#include "driver/transaction/frame_exchange.h"
#include "netserver/socket_layer.h"
#include "serial/unit_state.h"
#include "util/util_state.h"

namespace {

TEST(TestDirectoryTest, IsRemovedWhenTheProcessEnds) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeEnds[0]);
    const std::string& path = drivertest::TestDirectory();
    const bool made = std::filesystem::is_directory(path + "/dosdevices");
    const bool told =
        ::write(pipeEnds[1], path.data(), path.size()) == static_cast<ssize_t>(path.size());
    ::close(pipeEnds[1]);
    std::exit(made && told ? 0 : 1);
  }
  ::close(pipeEnds[1]);
  std::string path;
  char buffer[256];
  for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
    path.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipeEnds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_FALSE(path.empty());
  EXPECT_FALSE(std::filesystem::exists(path)) << path;
}

}  // namespace

// A test case starts from each floor's program-start state, also where no product reset goes:
// the frame exchange's reception state, the serial unit's selector and the utility library's
// terminator and paths are left alone by every reset of the product.
TEST(FreshStateTest, EveryFloorStartsAtItsProgramStartValues) {
  driver::Driver.LineSpeed = 38400;
  driver::Exchange.ReplyByteSeen = true;
  driver::Exchange.RepeatCommandCount = 3;
  driver::Frame.FrameLength = 9;
  driver::Presence.PresenceCheckEnabled = false;
  driver::Control.VerboseLog = true;
  winseria::Unit.ComSelector = 7;
  winseria::Unit.TimeoutFlag = 1;
  netserver::Sockets.SocketTimeouts[1] = 5;
  util::Util.LineTerminator = {'\n'};
  util::Util.ReportPath = {'x'};
  util::Util.DeviceNumberErrorFlag = 0;

  drivertest::UseFreshStateOfEveryFloor();

  EXPECT_EQ(driver::Driver.LineSpeed, 9600);
  EXPECT_FALSE(driver::Exchange.ReplyByteSeen);
  EXPECT_EQ(driver::Exchange.RepeatCommandCount, 0);
  EXPECT_EQ(driver::Frame.FrameLength, 0);
  EXPECT_TRUE(driver::Presence.PresenceCheckEnabled);
  EXPECT_FALSE(driver::Control.VerboseLog);
  EXPECT_EQ(winseria::Unit.ComSelector, winseria::kInitialComSelector);
  EXPECT_EQ(winseria::Unit.TimeoutFlag, 0);
  EXPECT_EQ(netserver::Sockets.SocketTimeouts[1], 0);
  EXPECT_STREQ(util::Util.LineTerminator.data(), "\r\n");
  EXPECT_STREQ(util::Util.ReportPath.data(), "");
  EXPECT_EQ(util::Util.DeviceNumberErrorFlag, 1);
}
