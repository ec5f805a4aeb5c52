// Printer commands over the driver's framed link against the link simulator. Network mode:
// device type queries per second through the driver over loopback TCP, side by side with a
// plain peer written here (one send per request frame, blocking reads of the reply) against the
// same simulator; the ratio is printed at the end (goal: within 1.5 times the plain peer).
// Framed mode: one firmware block (two 130-byte commands) on the virtual pair paced at 19200
// baud, against the wire time of its four frames (goal: within 1.05 times).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "driver/connection/connection.h"
#include "driver/state/driver_state.h"
#include "driver/state/printer_commands.h"
#include "driver/transaction/command_dispatch.h"
#include "driver/transaction/command_engine.h"
#include "platform/linux/unique_fd.h"
#include "tools/link-sim/link_simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using Modem = platform::virtual_pair::VirtualNullModem;
using linksim::Bytes;

constexpr const char* kAddress = "127.0.0.1";
constexpr int kMultiplexerCom = 12;
constexpr std::uint32_t kFramedBaud = 19200;
constexpr std::uint32_t kBitsPerByte = 10;  // start, eight data bits, stop
constexpr std::size_t kHeadBytes = 7;       // preamble, first group header, length byte
constexpr std::uint8_t kBlockData = 130;
constexpr std::size_t kHalf = 128;

double driverNs = 0;
double plainNs = 0;
double framedNs = 0;
double wireNs = 0;

double NsPerIteration(Clock::duration elapsed, benchmark::IterationCount iterations) {
  return std::chrono::duration<double, std::nano>(elapsed).count() /
         static_cast<double>(iterations);
}

void UseNetworkInterface(const linksim::LinkSimulator& sim) {
  driver::RestoreInitialDriverSettings();
  driver::Driver.NetworkMode = true;
  driver::Driver.ChannelMode = 5;
  driver::Driver.PrinterBaud = 38400;
  driver::Driver.LinkChannel = 1;
  driver::Driver.LinkReadTimeout = 2;
  driver::Driver.ServerAddress = kAddress;
  driver::Driver.ServerPort = sim.Port();
  driver::OpenConnection();
}

void DriverNetwork(benchmark::State& state) {
  linksim::LinkSimulator sim({});
  std::string error;
  if (!sim.ListenTcp(kAddress, error) || !sim.Start()) {
    state.SkipWithError(error.c_str());
    return;
  }
  UseNetworkInterface(sim);
  driver::DispatchCommand(driver::kDeviceTypeQuery);  // the announcement goes here
  const auto start = Clock::now();
  for (auto _ : state) {
    driver::DispatchCommand(driver::kDeviceTypeQuery);
    if (driver::Driver.DriverError != 0) {
      state.SkipWithError("command failed");
      break;
    }
  }
  driverNs = NsPerIteration(Clock::now() - start, state.iterations());
  state.counters["commands/s"] = 1e9 / driverNs;
  state.counters["frames/command"] =
      static_cast<double>(sim.Log().size()) / static_cast<double>(state.iterations());
  driver::CloseConnection();
}

// The request frame of the device type query, built with the simulator's codec.
Bytes DeviceTypeFrame() {
  const auto& command = driver::kDeviceTypeQuery;
  return linksim::BuildRequest({0x20, command.r, command.t, 0, 0x1B, command.code});
}

bool ReadAll(int socket, std::uint8_t* into, std::size_t count) {
  while (count > 0) {
    const ssize_t got = ::recv(socket, into, count, 0);
    if (got <= 0) {
      return false;
    }
    into += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

void PlainPeerNetwork(benchmark::State& state) {
  linksim::LinkSimulator sim({});
  std::string error;
  if (!sim.ListenTcp(kAddress, error) || !sim.Start()) {
    state.SkipWithError(error.c_str());
    return;
  }
  platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(sim.Port());
  ::inet_pton(AF_INET, kAddress, &peer.sin_addr);
  if (::connect(socket.Get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    state.SkipWithError("no connection");
    return;
  }
  const Bytes frame = DeviceTypeFrame();
  std::uint8_t reply[256];
  const auto start = Clock::now();
  for (auto _ : state) {
    ::send(socket.Get(), frame.data(), frame.size(), MSG_NOSIGNAL);
    if (!ReadAll(socket.Get(), reply, kHeadBytes)) {
      state.SkipWithError("no reply");
      break;
    }
    const std::size_t length = linksim::UnpackFields({reply[5], reply[6]}).at(0);
    ReadAll(socket.Get(), reply + kHeadBytes, length - 2);
  }
  plainNs = NsPerIteration(Clock::now() - start, state.iterations());
  state.counters["commands/s"] = 1e9 / plainNs;
}

// Block 0 as the loader sends it: the first half through the dispatch, the second half as a
// continuation; the printer's CRC covers the address and the 256 bytes.
void SendBlock() {
  auto data = driver::Driver.CommandBuffer.begin() + 258;
  data[0] = 0x01;
  data[1] = 0x00;
  for (std::size_t k = 0; k < kHalf; ++k) {
    data[2 + k] = static_cast<std::uint8_t>(k);
  }
  std::uint16_t crc = printersim::Crc16Arc(&*data, kBlockData);
  driver::DispatchCommand(1, 1, kBlockData, 1);
  for (std::size_t k = 0; k < kHalf; ++k) {
    data[k] = static_cast<std::uint8_t>(kHalf + k);
  }
  crc = printersim::Crc16Arc(&*data, kHalf, crc);
  data[kHalf] = static_cast<std::uint8_t>(crc >> 8);
  data[kHalf + 1] = static_cast<std::uint8_t>(crc & 0xFF);
  driver::RunTransaction(driver::TransactionMode::Continuation, 0, 0, kBlockData, 1);
}

// Bytes that crossed the paced line, from the simulator's hex log ("> 56 41 ...").
std::size_t WireBytes(const linksim::LinkSimulator& sim) {
  std::size_t count = 0;
  for (const std::string& line : sim.Log()) {
    count += (line.size() - 1) / 3;
  }
  return count;
}

void FramedBlock(benchmark::State& state) {
  Modem modem;
  modem.BindCom(kMultiplexerCom, Modem::End::A);
  modem.SetPacing(kFramedBaud, kBitsPerByte);
  linksim::LinkSimulator sim({});
  std::string error;
  if (!sim.AttachVirtualEnd(modem, Modem::End::B, error) || !sim.Start()) {
    state.SkipWithError(error.c_str());
    return;
  }
  driver::RestoreInitialDriverSettings();
  driver::Driver.PortNumber = kMultiplexerCom;
  driver::Driver.LineSpeed = static_cast<std::int32_t>(kFramedBaud);
  driver::Driver.ParityMode = 0;
  driver::Driver.FramedMode = true;
  driver::Driver.PrinterBaud = 38400;
  driver::Driver.LinkChannel = 1;
  driver::Driver.LinkReadTimeout = 2;
  driver::Driver.LinkWriteTimeout = 2;
  driver::OpenConnection();
  const auto start = Clock::now();
  for (auto _ : state) {
    SendBlock();
    if (driver::Driver.DriverError != 0) {
      state.SkipWithError("block failed");
      break;
    }
  }
  framedNs = NsPerIteration(Clock::now() - start, state.iterations());
  wireNs = static_cast<double>(WireBytes(sim)) * kBitsPerByte * 1e9 / kFramedBaud /
           static_cast<double>(state.iterations());
  state.counters["wire_ms"] = wireNs / 1e6;
  driver::CloseConnection();
  sim.Stop();
  modem.Unbind(kMultiplexerCom);
}

BENCHMARK(DriverNetwork)->UseRealTime()->MinTime(1.0);
BENCHMARK(PlainPeerNetwork)->UseRealTime()->MinTime(1.0);
BENCHMARK(FramedBlock)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (driverNs > 0 && plainNs > 0) {
    std::printf("network mode: driver %.1f us, plain peer %.1f us per command: %.2f times\n",
                driverNs / 1e3, plainNs / 1e3, driverNs / plainNs);
  }
  if (framedNs > 0 && wireNs > 0) {
    std::printf(
        "framed mode: %.1f ms per block of two 130-byte commands, wire %.1f ms: %.3f times\n",
        framedNs / 1e6, wireNs / 1e6, framedNs / wireNs);
  }
  return 0;
}
