// A C program built against include/winseria.h and libwinseria.so alone talks to a
// pseudo-terminal-backed COM port: this test plays the far side and reads what it printed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "serial_fixture.h"

extern char** environ;

namespace {

constexpr int kCom = 11;
// Far more than the client's few transfers and its 200 ms silent read take.
constexpr auto kClientTimeLimit = std::chrono::seconds(60);

// Waits for the child within the time limit; a child that hangs is killed, so that the test
// fails instead of hanging with it.
bool WaitForChild(pid_t child, int& status) {
  const auto deadline = std::chrono::steady_clock::now() + kClientTimeLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) return true;
    if (ended < 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return false;
}

TEST(CClient, ExchangesBytesAndReadsIsErrorThroughTheSharedLibrary) {
  const serial_test::TestEnvironment environment;  // the child inherits KESTA_DOSDEVICES
  const auto pty = serial_test::LinkPty(environment, kCom);
  ASSERT_NE(pty, nullptr);
  const std::string outputPath = (environment.Root() / "client.out").string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  const std::string program = KESTA_C_CLIENT_PATH;
  const std::string port = std::to_string(kCom);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(port.c_str()), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  std::string ping;
  char buffer[8];
  while (ping.size() < 4) {
    const long count = pty->Read(buffer, sizeof buffer, 10000);
    if (count <= 0) break;
    ping.append(buffer, static_cast<std::size_t>(count));
  }
  EXPECT_EQ(ping, "PING");
  EXPECT_TRUE(pty->Write("PONG", 4));

  int status = 0;
  const bool ended = WaitForChild(child, status);
  std::ifstream output(outputPath);
  std::stringstream printed;
  printed << output.rdbuf();
  ASSERT_TRUE(ended) << "the client did not end in time: " << printed.str();
  ASSERT_TRUE(WIFEXITED(status)) << printed.str();
  EXPECT_EQ(WEXITSTATUS(status), 0) << printed.str();
  EXPECT_EQ(printed.str(),
            "opened: isError=0 code=0 text=\n"
            "received=PONG\n"
            "silent: isError=0 code=0 text=Timeout odczytu.\n"
            "closed\n");
}

}  // namespace
