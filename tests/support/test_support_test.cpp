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
