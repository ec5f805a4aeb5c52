// The kesta-printer-sim program as a child process: ready file, a whole transfer over its
// pseudo-terminal link and over RFC 2217, the verdict and the image comparison, SIGTERM, and
// usage errors; and the rule all simulators share, that they listen on loopback addresses only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform/linux/unique_fd.h"
#include "printer_sim_fixture.h"
#include "rfc2217_client_fixture.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using simtest::Bytes;

class SimulatorProgram : public testing::Test {
 protected:
  void Spawn(std::vector<std::string> args) { SpawnProgram(KESTA_PRINTER_SIM_PROGRAM, args); }

  // Starts `program`; one started before by the same test is ended first.
  void SpawnProgram(const char* program, std::vector<std::string> args) {
    program_.reset();
    args.insert(args.begin(), program);
    program_.emplace(std::move(args),
                     testsupport::ChildPipes{.outputFile = out_, .errorFile = err_});
  }

  bool WaitForFile(const std::string& path, std::chrono::milliseconds limit) {
    return testsupport::WaitUntil([&] { return std::filesystem::exists(path); }, limit);
  }

  // The exit status, or -1 when the program has not ended within `limit`.
  int WaitForExit(std::chrono::milliseconds limit) { return program_->WaitForExit(limit); }

  pid_t Pid() const { return program_->Pid(); }

  std::string Output() const {
    const Bytes bytes = simtest::ReadFile(out_);
    return std::string(bytes.begin(), bytes.end());
  }
  std::string Errors() const {
    const Bytes bytes = simtest::ReadFile(err_);
    return std::string(bytes.begin(), bytes.end());
  }

  simtest::TempDir dir_;
  std::string out_ = dir_.File("stdout.txt");
  std::string err_ = dir_.File("stderr.txt");
  std::optional<testsupport::ChildProcess> program_;
  Bytes image_ = simtest::TestImage();
};

TEST_F(SimulatorProgram, ReceivesAnImageAndSaysItIsIdentical) {
  simtest::WriteFile(dir_.File("expect.bin"), image_);
  Spawn({"--dosdevices", dir_.Path(), "--com", "4", "--image", dir_.File("got.bin"), "--expect",
         dir_.File("expect.bin"), "--ready-file", dir_.File("ready"), "--exit-when-done", "--log",
         dir_.File("wire.log"), "--fault", "block=2:answer=1x2"});
  ASSERT_TRUE(WaitForFile(dir_.File("ready"), 5s)) << Errors();
  simtest::ProgramEnd end(dir_.File("com4"));
  ASSERT_TRUE(end.Open());
  for (unsigned i = 0; i < 64; ++i) {
    Bytes answers;
    do {
      answers = simtest::SendBlock(end, simtest::MakeBlock(image_, i));
    } while (answers == Bytes{0x06, 0x00, 0x01});
    ASSERT_EQ(answers, (Bytes{0x06, 0x00, 0x00})) << i;
  }
  EXPECT_EQ(WaitForExit(5s), 0) << Errors();
  const std::string output = Output();
  EXPECT_NE(output.find("ready: "), std::string::npos) << output;
  // Scripted refusals are no checksum errors of the transfer: the verdict is clean.
  EXPECT_NE(output.find("\nimage received: 16384 bytes, 64 blocks\n"), std::string::npos) << output;
  EXPECT_NE(output.find("\nidentical\n"), std::string::npos) << output;
  EXPECT_EQ(simtest::ReadFile(dir_.File("got.bin")), image_);
  const Bytes log = simtest::ReadFile(dir_.File("wire.log"));
  EXPECT_NE(std::string(log.begin(), log.end()).find("rx 1B 01"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("com4")));
}

// With --exit-when-done the program ends only after the last block's answer has been written,
// however long the answer is held back.
TEST_F(SimulatorProgram, EndsWhenDoneOnlyAfterTheLastBlocksDelayedAnswer) {
  Spawn({"--dosdevices", dir_.Path(), "--com", "5", "--ready-file", dir_.File("ready"),
         "--exit-when-done", "--fault", "block=63:delay=300"});
  ASSERT_TRUE(WaitForFile(dir_.File("ready"), 5s)) << Errors();
  simtest::ProgramEnd end(dir_.File("com5"));
  ASSERT_TRUE(end.Open());
  for (unsigned i = 0; i < 64; ++i)
    ASSERT_EQ(simtest::SendBlock(end, simtest::MakeBlock(image_, i)), (Bytes{0x06, 0x00, 0x00}))
        << i;
  EXPECT_EQ(WaitForExit(5s), 0) << Errors();
}

// The port held as the system's programs hold it, with an exclusive flock.
platform::UniqueFd HoldPort(const std::string& link) {
  platform::UniqueFd held(::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (held.Valid() && ::flock(held.Get(), LOCK_EX | LOCK_NB) != 0) held.Reset();
  return held;
}

// With --exit-when-done the program does not close the line under a program that still holds
// the port after the last answer (a hang-up would throw away an answer not read yet): it ends
// once the program lets go of the port, or after its grace when the program never does.
TEST_F(SimulatorProgram, EndsWhenDoneOnlyOnceTheProgramHasClosedItsPort) {
  Spawn({"--dosdevices", dir_.Path(), "--com", "6", "--ready-file", dir_.File("ready"),
         "--exit-when-done"});
  ASSERT_TRUE(WaitForFile(dir_.File("ready"), 5s)) << Errors();
  platform::UniqueFd held = HoldPort(dir_.File("com6"));
  ASSERT_TRUE(held.Valid());
  {
    simtest::ProgramEnd end(dir_.File("com6"));
    ASSERT_TRUE(end.Open());
    for (unsigned i = 0; i < 64; ++i)
      ASSERT_EQ(simtest::SendBlock(end, simtest::MakeBlock(image_, i)), (Bytes{0x06, 0x00, 0x00}))
          << i;
  }
  EXPECT_EQ(WaitForExit(1s), -1) << "ended under a program that holds the port";
  held.Reset();
  EXPECT_EQ(WaitForExit(5s), 0) << Errors();
}

TEST_F(SimulatorProgram, EndsWhenDoneAfterItsGraceWhenThePortIsNeverClosed) {
  Spawn({"--dosdevices", dir_.Path(), "--com", "7", "--ready-file", dir_.File("ready"),
         "--exit-when-done"});
  ASSERT_TRUE(WaitForFile(dir_.File("ready"), 5s)) << Errors();
  const platform::UniqueFd held = HoldPort(dir_.File("com7"));
  ASSERT_TRUE(held.Valid());
  simtest::ProgramEnd end(dir_.File("com7"));
  ASSERT_TRUE(end.Open());
  for (unsigned i = 0; i < 64; ++i)
    ASSERT_EQ(simtest::SendBlock(end, simtest::MakeBlock(image_, i)), (Bytes{0x06, 0x00, 0x00}))
        << i;
  const auto done = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForExit(60s), 0) << Errors();
  EXPECT_GE(std::chrono::steady_clock::now() - done, 5s);
}

TEST_F(SimulatorProgram, EndsCleanlyOnSigtermAndTellsWhatIsMissing) {
  Bytes other = image_;
  other[5] ^= 1;
  simtest::WriteFile(dir_.File("expect.bin"), other);
  Spawn({"--dosdevices", dir_.Path(), "--com", "9", "--ready-file", dir_.File("ready"), "--expect",
         dir_.File("expect.bin")});
  ASSERT_TRUE(WaitForFile(dir_.File("ready"), 5s)) << Errors();
  {
    simtest::ProgramEnd end(dir_.File("com9"));
    ASSERT_EQ(simtest::SendBlock(end, simtest::MakeBlock(image_, 0)), (Bytes{0x06, 0x00, 0x00}));
  }
  // The program outlives the program side closing its port: it answers the next one.
  {
    simtest::ProgramEnd end(dir_.File("com9"));
    end.Write({0x1B, 155});
    EXPECT_EQ(end.Read(1), Bytes{0x01});
  }
  EXPECT_EQ(WaitForExit(0ms), -1);
  ASSERT_EQ(::kill(Pid(), SIGTERM), 0);
  EXPECT_EQ(WaitForExit(5s), 1);
  const std::string output = Output();
  EXPECT_NE(output.find("image incomplete: 1 of 64 blocks, first missing block 1"),
            std::string::npos)
      << output;
  EXPECT_FALSE(std::filesystem::exists(dir_.File("com9")));
}

TEST_F(SimulatorProgram, AnswersFromTheProfileOnItsCommandLine) {
  Spawn({"--dosdevices",
         dir_.Path(),
         "--com",
         "5",
         "--ready-file",
         dir_.File("ready"),
         "--type",
         "0x66",
         "--device-version",
         "1",
         "--letter",
         "A",
         "--no-254",
         "--identifier",
         "XYZ123456789",
         "--number",
         "42",
         "--status",
         "149=0x02",
         "--pending",
         "1,2",
         "--short-text",
         "2=HELLO",
         "--text-kind",
         "3=2",
         "--fault",
         "cmd=255:answer=0x15"});
  ASSERT_TRUE(WaitForFile(dir_.File("ready"), 5s)) << Errors();
  simtest::ProgramEnd end(dir_.File("com5"));
  const struct {
    Bytes request;
    Bytes answer;
  } exchanges[] = {
      {{0x1B, 254}, {0x15}},
      {{0x1B, 255}, {0x15}},
      {{0x1B, 91}, {0x06, 0x10}},
      {{0x1B, 113}, {0x06, 'X', 'Y', 'Z', '1', '2', '3', '4', '5', '6', '7', '8', '9'}},
      {{0x1B, 192}, {0x06, '4', '2'}},
      {{0x1B, 149}, {0x02}},
      {{0x1B, 102}, {0x06, 0x01, 0x02}},
      {{0x1B, 157, 2}, {0x06, 0x00, 0x01, 'H', 'E', 'L', 'L', 'O'}},
      {{0x1B, 157, 3}, {0x06, 0x00, 0x02, ' ', ' ', ' ', ' ', ' '}},
  };
  for (const auto& exchange : exchanges) {
    end.Write(exchange.request);
    const Bytes answer = end.Read(exchange.answer.size());
    EXPECT_EQ(answer, exchange.answer) << int(exchange.request[1]);
    // The rest of a text answer: blanks up to its length (20, or 40 for another kind than 1),
    // then zero bytes up to 40.
    if (exchange.request[1] == 157) {
      EXPECT_EQ(end.Read(35).size(), 35u);
    }
  }
  ASSERT_EQ(::kill(Pid(), SIGINT), 0);
  EXPECT_EQ(WaitForExit(5s), 0);
  EXPECT_NE(Output().find("no image received"), std::string::npos) << Output();
}

// A family's device, with a single answer changed by an option after it.
TEST_F(SimulatorProgram, AnswersAsTheFamilysDeviceItsCommandLineNames) {
  Spawn({"--dosdevices", dir_.Path(), "--com", "6", "--ready-file", dir_.File("ready"), "--profile",
         "grisel", "--number", "AB"});
  ASSERT_TRUE(WaitForFile(dir_.File("ready"), 5s)) << Errors();
  simtest::ProgramEnd end(dir_.File("com6"));
  const struct {
    Bytes request;
    Bytes answer;
  } exchanges[] = {
      {{0x1B, 254}, {0x15}},
      {{0x1B, 255}, {0x06, 0x25}},
      {{0x1B, 91}, {0x06, 0x25}},
      {{0x1B, 113}, {0x06, 'G', 'R', 'S', '2', '2', '2', '2', '2', '2', '2', '2'}},
      {{0x1B, 192}, {0x06, 'A', 'B'}},
  };
  for (const auto& exchange : exchanges) {
    end.Write(exchange.request);
    EXPECT_EQ(end.Read(exchange.answer.size()), exchange.answer) << int(exchange.request[1]);
  }
  ASSERT_EQ(::kill(Pid(), SIGINT), 0);
  EXPECT_EQ(WaitForExit(5s), 0);
}

TEST_F(SimulatorProgram, RefusesABadCommandLine) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--dosdevices", dir_.Path(), "--com", "3", "--fault",
                                 "block=99:nak"},
        std::vector<std::string>{"--dosdevices", dir_.Path(), "--com", "300"},
        std::vector<std::string>{"--dosdevices", dir_.Path(), "--com", "3", "--pace", "fast"},
        std::vector<std::string>{"--dosdevices", dir_.Path(), "--com", "3", "--text-kind", "3"},
        std::vector<std::string>{"--dosdevices", dir_.Path(), "--bogus"},
        std::vector<std::string>{"--dosdevices", dir_.Path(), "--com", "3", "--profile", "kasa"},
        std::vector<std::string>{"--dosdevices", dir_.Path()},
        std::vector<std::string>{"--rfc2217", "0.0.0.0:0"},
        std::vector<std::string>{"--rfc2217", "192.0.2.1:2217"},
        std::vector<std::string>{"--rfc2217", "127.0.0.1"},
        std::vector<std::string>{"--rfc2217", "127.0.0.1:65536"},
        std::vector<std::string>{"--dosdevices", dir_.Path(), "--com", "3", "--rfc2217",
                                 "127.0.0.1:0"}}) {
    Spawn(args);
    EXPECT_EQ(WaitForExit(5s), 2) << args.back();
    EXPECT_FALSE(Errors().empty()) << args.back();
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.File("com3")));
}

// A device server on every interface would be a device on the machine's networks: an address
// outside the loopback network is a bad command line.
TEST_F(SimulatorProgram, DeviceServerSimulatorRefusesAnAddressOutsideLoopback) {
  for (const char* address : {"0.0.0.0", "192.0.2.1"}) {
    SpawnProgram(KESTA_DEVICE_SERVER_SIM_PROGRAM, {address});
    EXPECT_EQ(WaitForExit(5s), 2) << address;
    EXPECT_NE(Errors().find("usage: kesta-device-server-sim"), std::string::npos) << Errors();
  }
}

// The port of the URL that the ready file holds (rfc2217://127.0.0.1:PORT); 0 when it holds
// none.
std::uint16_t ReadyPort(const std::string& readyFile) {
  const Bytes bytes = simtest::ReadFile(readyFile);
  const std::string text(bytes.begin(), bytes.end());
  const std::string prefix = "rfc2217://127.0.0.1:";
  if (text.rfind(prefix, 0) != 0) return 0;
  return static_cast<std::uint16_t>(std::stoul(text.substr(prefix.size())));
}

class NetworkSimulatorProgram : public SimulatorProgram {
 protected:
  // Starts the simulator on a free loopback port and connects a client that has negotiated.
  void Serve(std::vector<std::string> args) {
    args.insert(args.begin(), {"--rfc2217", "127.0.0.1:0", "--ready-file", dir_.File("ready")});
    Spawn(args);
    ASSERT_TRUE(WaitForFile(dir_.File("ready"), 5s)) << Errors();
    port_ = ReadyPort(dir_.File("ready"));
    ASSERT_NE(port_, 0);
    client_.emplace(port_);
    ASSERT_TRUE(client_->Connected());
    ASSERT_TRUE(client_->Negotiate());
  }

  std::uint16_t port_ = 0;
  std::optional<simtest::Rfc2217Client> client_;
};

bool Contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// A client sets the line as the loader does, each setting answered with the value set, and
// sends a whole image whose bytes 0xFF go doubled (through a scripted refusal); the device's own
// 0xFF comes doubled too. The program ends once the client has closed its connection after the
// image.
TEST_F(NetworkSimulatorProgram, ServesAWholeImageOverRfc2217) {
  ASSERT_GT(std::count(image_.begin(), image_.end(), 0xFF), 0);
  simtest::WriteFile(dir_.File("expect.bin"), image_);
  Serve({"--image", dir_.File("got.bin"), "--expect", dir_.File("expect.bin"), "--exit-when-done",
         "--log", dir_.File("wire.log"), "--type", "0xFF", "--fault", "block=2:answer=1x2"});
  struct Setting {
    std::uint8_t command;
    Bytes value;
  };
  const std::vector<Setting> settings = {
      {simtest::kSetBaudRate, {0x00, 0x00, 0x96, 0x00}},  // 38400
      {simtest::kSetDataSize, {8}},
      {simtest::kSetParity, {3}},  // even
      {simtest::kSetStopSize, {1}},
      {simtest::kSetControl, {3}},  // hardware flow control
      {simtest::kSetControl, {8}},  // DTR on
      {simtest::kPurgeData, {3}},
      {simtest::kSetLineStateMask, {0}},
      {simtest::kSetModemStateMask, {0xFF}},
  };
  for (const Setting& setting : settings) {
    EXPECT_EQ(client_->Command(setting.command, setting.value), setting.value)
        << int(setting.command);
  }
  // Carrier, DSR and CTS on, as a powered printer holds them.
  EXPECT_EQ(client_->AnswerOf(simtest::kNotifyModemState + 100), Bytes{0xB0});
  // The mask's 0xFF is doubled inside the answer.
  EXPECT_TRUE(Contains(client_->Raw(), {0xFF, 0xFA, 44, 111, 0xFF, 0xFF, 0xFF, 0xF0}));

  client_->Write({0x1B, 255});
  EXPECT_EQ(client_->Read(2), (Bytes{0x06, 0xFF}));
  EXPECT_TRUE(Contains(client_->Raw(), {0x06, 0xFF, 0xFF}));
  for (unsigned i = 0; i < 64; ++i) {
    Bytes answers;
    do {
      answers = simtest::SendBlock(*client_, simtest::MakeBlock(image_, i));
    } while (answers == Bytes{0x06, 0x00, 0x01});
    ASSERT_EQ(answers, (Bytes{0x06, 0x00, 0x00})) << i;
  }
  EXPECT_EQ(WaitForExit(1s), -1) << "ended under a client that holds the connection";
  client_->Close();
  EXPECT_EQ(WaitForExit(5s), 0) << Errors();
  const std::string output = Output();
  const std::string line = "line: speed 38400, data 8, parity even, stop 1, flow hardware\n";
  EXPECT_NE(output.find("ready: rfc2217://127.0.0.1:" + std::to_string(port_) + "\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find(line), std::string::npos) << output;
  EXPECT_NE(output.find("\nimage received: 16384 bytes, 64 blocks\n"), std::string::npos) << output;
  EXPECT_NE(output.find("\nidentical\n"), std::string::npos) << output;
  EXPECT_EQ(simtest::ReadFile(dir_.File("got.bin")), image_);
  const Bytes log = simtest::ReadFile(dir_.File("wire.log"));
  EXPECT_NE(std::string(log.begin(), log.end()).find(line), std::string::npos);
}

// A question (value 0) is answered with the setting in force, and so is a value the line
// cannot take, which the client reads as a refusal.
TEST_F(NetworkSimulatorProgram, AnswersWithTheSettingInForce) {
  Serve({});
  struct Case {
    std::uint8_t command;
    Bytes asked;
    Bytes answered;
  };
  const std::vector<Case> cases = {
      {simtest::kSetBaudRate, {0, 0, 0, 0}, {0x00, 0x00, 0x25, 0x80}},  // 9600
      {simtest::kSetDataSize, {0}, {8}},
      {simtest::kSetDataSize, {9}, {8}},
      {simtest::kSetParity, {6}, {1}},
      {simtest::kSetStopSize, {4}, {1}},
      {simtest::kSetControl, {0}, {1}},    // outbound flow: none
      {simtest::kSetControl, {7}, {8}},    // DTR: on
      {simtest::kSetControl, {12}, {12}},  // RTS off
      {simtest::kSetControl, {10}, {12}},  // RTS: off now
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client_->Command(c.command, c.asked), c.answered)
        << int(c.command) << " " << int(c.asked.back());
  }
  EXPECT_EQ(Output().find("line: "), std::string::npos) << "nothing of the line changed";
}

// FLOWCONTROL-SUSPEND holds the device's output until FLOWCONTROL-RESUME.
TEST_F(NetworkSimulatorProgram, HoldsItsOutputWhileTheClientSuspendsIt) {
  Serve({});
  client_->Tell(simtest::kFlowSuspend, {});
  client_->Write({0x1B, 254});
  EXPECT_EQ(client_->Read(1, 300ms), Bytes{});
  client_->Tell(simtest::kFlowResume, {});
  EXPECT_EQ(client_->Read(4), (Bytes{0x06, 0x74, 0x03, 'A'}));
}

// One program holds a port at a time: a second client is turned away at once, and the first
// one is served on; once it has gone, the next one is served.
TEST_F(NetworkSimulatorProgram, TurnsAwayASecondClientWhileOneHoldsTheLine) {
  Serve({});
  simtest::Rfc2217Client second(port_);
  ASSERT_TRUE(second.Connected());
  EXPECT_TRUE(second.SeesClose(5s));
  client_->Write({0x1B, 254});
  EXPECT_EQ(client_->Read(4), (Bytes{0x06, 0x74, 0x03, 'A'}));
  client_->Close();
  simtest::Rfc2217Client next(port_);
  ASSERT_TRUE(next.Negotiate());
  next.Write({0x1B, 254});
  EXPECT_EQ(next.Read(4), (Bytes{0x06, 0x74, 0x03, 'A'}));
}

// The fault script's hang-up takes the network line down as it takes down the pseudo-terminal:
// the connection closes and the program ends with its verdict.
TEST_F(NetworkSimulatorProgram, HangsUpTheConnectionOnTheFaultScriptsWord) {
  Serve({"--fault", "byte=4:hangup", "--exit-when-done"});
  client_->Write({0x1B, 254, 0x1B, 254});
  EXPECT_TRUE(client_->SeesClose(5s));
  EXPECT_EQ(WaitForExit(5s), 0) << Errors();
  EXPECT_NE(Output().find("line hung up by the fault script"), std::string::npos) << Output();
}

// --pace follow takes the speed that the client set: six bytes at 300 baud (8E1) take 220 ms.
TEST_F(NetworkSimulatorProgram, PacesAtTheSpeedTheClientSet) {
  Serve({"--pace", "follow"});
  ASSERT_EQ(client_->Command(simtest::kSetBaudRate, {0, 0, 0x01, 0x2C}), (Bytes{0, 0, 0x01, 0x2C}));
  const auto start = std::chrono::steady_clock::now();
  client_->Write({0x1B, 254});
  EXPECT_EQ(client_->Read(4), (Bytes{0x06, 0x74, 0x03, 'A'}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 180ms);
}

}  // namespace
