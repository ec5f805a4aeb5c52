// A C program built against include/winseria.h and libwinseria.so alone talks to a
// pseudo-terminal-backed COM port: this test plays the far side and reads what it printed.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "child_process.h"
#include "serial_fixture.h"

namespace {

constexpr int kCom = 11;
// Far more than the client's few transfers and its 200 ms silent read take.
constexpr auto kClientTimeLimit = std::chrono::seconds(60);

TEST(CClient, ExchangesBytesAndReadsIsErrorThroughTheSharedLibrary) {
  const serial_test::TestEnvironment environment;  // the child inherits KESTA_DOSDEVICES
  const auto pty = serial_test::LinkPty(environment, kCom);
  ASSERT_NE(pty, nullptr);
  const std::string outputPath = (environment.Root() / "client.out").string();

  testsupport::ChildProcess client({KESTA_C_CLIENT_PATH, std::to_string(kCom)},
                                   testsupport::ChildPipes{.outputFile = outputPath});

  std::string ping;
  char buffer[8];
  while (ping.size() < 4) {
    const long count = pty->Read(buffer, sizeof buffer, 10000);
    if (count <= 0) break;
    ping.append(buffer, static_cast<std::size_t>(count));
  }
  EXPECT_EQ(ping, "PING");
  EXPECT_TRUE(pty->Write("PONG", 4));

  // A client that hangs is killed with its object, so that the test fails instead of hanging.
  const int status = client.WaitForExit(kClientTimeLimit);
  const bool ended = status != testsupport::ChildProcess::kNotEnded;
  std::ifstream output(outputPath);
  std::stringstream printed;
  printed << output.rdbuf();
  ASSERT_TRUE(ended) << "the client did not end in time: " << printed.str();
  ASSERT_TRUE(status < testsupport::ChildProcess::kSignalledStatusBase) << printed.str();
  EXPECT_EQ(status, 0) << printed.str();
  EXPECT_EQ(printed.str(),
            "opened: isError=0 code=0 text=\n"
            "received=PONG\n"
            "silent: isError=0 code=0 text=Timeout odczytu.\n"
            "closed\n");
}

}  // namespace
