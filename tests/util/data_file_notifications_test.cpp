// The line counts that reach the supervising process through the control channel: LINES every
// so many data lines read from the input file (with the count 0 for every data line before the
// header is complete), OUTLINES every so many data lines written to the output file, each with
// its log line, and the AVAILABLE of a run whose settings name the channel. A supervisor's
// queue socket in the test's runtime directory takes what the driver posts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/control/control_channel.h"
#include "driver/state/driver_state.h"
#include "platform/linux/unique_fd.h"
#include "platform/message_queue.h"
#include "run_directory_fixture.h"
#include "test_support.h"
#include "util/data_file.h"
#include "util/driver_configuration.h"
#include "util/driver_paths.h"
#include "util/run_report.h"
#include "util/util_state.h"
#include "varnodrv.h"

namespace {

using namespace util;

constexpr std::uint32_t kControlMessage = 0xC0DE;
// A supervisor's queue under a process identifier that no process of the test has.
constexpr pid_t kSupervisorPid = 1;
constexpr ssize_t kDatagramSize = 12;

struct Notice {
  char code;
  std::uint32_t value;
  bool operator==(const Notice&) const = default;
};

void PrintTo(const Notice& notice, std::ostream* os) { *os << notice.code << " " << notice.value; }

class Supervisor {
 public:
  Supervisor() {
    path_ = platform::MessageQueuePath(platform::OpenRuntimeDirectory().path, kSupervisorPid);
    ::unlink(path_.c_str());
    socket_ = platform::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(socket_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("no supervisor socket");
    }
  }
  ~Supervisor() { ::unlink(path_.c_str()); }
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Everything the driver has posted so far (a post is done when the driver's call returns).
  std::vector<Notice> Notices() const {
    std::vector<Notice> notices;
    platform::MessageDatagram datagram{};
    while (::recv(socket_.Get(), datagram.data(), datagram.size(), MSG_DONTWAIT) == kDatagramSize) {
      const platform::Message message = *platform::DecodeMessage(datagram);
      EXPECT_EQ(message.number, kControlMessage);
      EXPECT_EQ(message.wParam, driver::DriverIdentifier());
      notices.push_back({static_cast<char>(message.lParam & 0xFF), message.lParam >> 8});
    }
    return notices;
  }

 private:
  std::string path_;
  platform::UniqueFd socket_;
};

class LineNotifications : public utiltest::RunDirectory {
 protected:
  void SetUp() override {
    drivertest::TestDirectory();  // the runtime directory of this test process
    utiltest::RunDirectory::SetUp();
    // The log lines wait for a character, which the closed input gives at once.
    ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
    supervisor_ = std::make_unique<Supervisor>();
  }
  void TearDown() override {
    driver::ResetControlChannel();
    utiltest::RunDirectory::TearDown();
  }

  void ReadAllDataLines(int headers) {
    TextStore line{};
    std::uint8_t status = 0;
    for (int i = 0; i < headers; ++i)
      OdczytanoZPlikuLinieNaglowka(Util.InputFileHandle, line.data(), &status);
    while (OdczytanoZPlikuLinieDanych(Util.InputFileHandle, line.data(), &status)) {
    }
  }

  std::unique_ptr<Supervisor> supervisor_;
};

TEST_F(LineNotifications, LinesEveryIntervalOfInputDataLines) {
  driver::SetControlMessage(kControlMessage);
  driver::Control.InputLinesInterval = 2;
  WriteFile("in.txt", "#1\r\n#\r\n#\r\n$a\r\n$b\r\n;c\r\n$c\r\n$d\r\n$e\r\n");
  ASSERT_TRUE(OtwartoPlik(&Util.InputFileHandle, "in.txt", kOpenRead));
  ReadAllDataLines(3);
  EXPECT_EQ(supervisor_->Notices(), (std::vector<Notice>{{'L', 2}, {'L', 4}}));
}

TEST_F(LineNotifications, EveryDataLineBeforeTheHeaderIsCompleteSendsLinesWithZero) {
  driver::SetControlMessage(kControlMessage);
  driver::Control.InputLinesInterval = 5;
  WriteFile("in.txt", "#1\r\n#\r\n$a\r\n$b\r\n");
  ASSERT_TRUE(OtwartoPlik(&Util.InputFileHandle, "in.txt", kOpenRead));
  ReadAllDataLines(2);
  EXPECT_EQ(supervisor_->Notices(), (std::vector<Notice>{{'L', 0}, {'L', 0}}));
}

TEST_F(LineNotifications, OutlinesEveryIntervalOfOutputDataLinesWithTheirLogLines) {
  driver::SetControlMessage(kControlMessage);
  driver::Control.VerboseLog = true;
  driver::Control.OutputLinesInterval = 3;
  ASSERT_TRUE(OtwartoPlik(&Util.OutputFileHandle, "out.txt", kOpenRewrite));
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(ZapisanoDoPlikuLinieDanych(Util.OutputFileHandle, "x"));
  EXPECT_EQ(supervisor_->Notices(), (std::vector<Notice>{{'O', 3}, {'O', 6}}));
  const std::string log = ReadFile("debug.txt");
  const std::string line = "###DRIVER: , PID=" + std::to_string(::getpid()) +
                           " poslal komunikat OUTLINES do Serwera ###";
  const std::size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(line, first + line.size()), std::string::npos) << log;
}

TEST_F(LineNotifications, ChannelOffSendsNothing) {
  driver::Control.InputLinesInterval = 1;
  driver::Control.OutputLinesInterval = 1;
  WriteFile("in.txt", "#1\r\n#\r\n#\r\n$a\r\n");
  ASSERT_TRUE(OtwartoPlik(&Util.InputFileHandle, "in.txt", kOpenRead));
  ReadAllDataLines(3);
  ASSERT_TRUE(OtwartoPlik(&Util.OutputFileHandle, "out.txt", kOpenRewrite));
  EXPECT_TRUE(ZapisanoDoPlikuLinieDanych(Util.OutputFileHandle, "x"));
  EXPECT_TRUE(supervisor_->Notices().empty());
}

// The settings name the channel's message number; the set-up announces the driver on it.
TEST_F(LineNotifications, RunAnnouncesTheDriverOnTheConfiguredChannel) {
  std::string settings = "$13:10\r\n";
  for (const char* value : {"KONFIG.TXT", "RAPORT.TXT", "KOMENT.TXT", "MODKONF.TXT", "ECRTBUF.TXT",
                            "$C0DE", "0", "0", "1", "0", "0", "0"}) {
    settings += std::string("$") + value + "\r\n";
  }
  WriteFile("set.txt", settings);
  WriteFile("KONFIG.TXT", "$1\tCOM3:9600:MUX0:1\t5\r\n");
  WriteFile("job.txt", "#1\r\n#\r\n#\r\n");
  driver::Driver.ConnectAfterConfiguration = false;
  driver::Driver.ParameterTexts[kInputPathText] = "job.txt;set.txt";
  ReadDriverSettings();
  StartDriverRun();
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(driver::GetControlMessage(), kControlMessage);
  FinishRun();
  EXPECT_EQ(supervisor_->Notices(), (std::vector<Notice>{{'A', 0}}));
}

}  // namespace
