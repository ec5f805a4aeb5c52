// A COM number bound to a device for one run: it opens that device, and a failed open names
// the device as the user gave it, never the private link made for it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "comm_fixture.h"
#include "platform/comm/comm_device.h"

namespace {

constexpr int kCom = 4;

// The binding's private directory goes under the test's own temporary folder.
class ComBindingTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TMPDIR", dir_.Path().c_str(), 1); }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  // ExplainComOpen of an open of COM4 bound to `device`.
  std::string FailedOpenLine(const std::string& device) {
    platform::ComDeviceBinding binding;
    std::string problem;
    EXPECT_TRUE(binding.Bind(kCom, device, problem)) << problem;
    comm_test::OpenPort port(platform::OpenCommDevice("COM4", true));
    platform::ComOpenReport report;
    EXPECT_TRUE(platform::LastComOpen(report));
    return platform::ExplainComOpen(report);
  }

  comm_test::DosDevicesDir dir_;
};

struct BoundFailure {
  const char* name;
  const char* file;  // made in the test's directory first, when not empty
  const char* told;  // the line after "COM4: <dir>/gone"
};

class BoundFailureTest : public ComBindingTest,
                         public ::testing::WithParamInterface<BoundFailure> {};

TEST_P(BoundFailureTest, NamesTheDeviceTheUserGave) {
  const std::string device = dir_.Path() + "/gone";
  if (*GetParam().file != '\0') std::ofstream(device).put('x');
  const std::string line = FailedOpenLine(device);
  EXPECT_EQ(line, "COM4: " + device + " (given for this run): " + GetParam().told);
  EXPECT_EQ(line.find("kesta-device."), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoundFailureTest,
    ::testing::Values(BoundFailure{"Missing", "",
                                   "No such file or directory (errno 2); the device is not there: "
                                   "plug it in or give the path of the printer's serial device"},
                      BoundFailure{"PlainFile", "x",
                                   "not a serial device but a regular file; give the path of a "
                                   "serial device"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ComBindingTest, AfterTheReleaseAnOperatorsLinkIsExplainedAsBefore) {
  { platform::ComDeviceBinding binding; }
  const std::string missing = dir_.Path() + "/unplugged";
  std::filesystem::create_symlink(missing, dir_.Path() + "/com4");
  comm_test::OpenPort port(platform::OpenCommDevice("COM4", true));
  platform::ComOpenReport report;
  ASSERT_TRUE(platform::LastComOpen(report));
  EXPECT_NE(platform::ExplainComOpen(report).find("(link " + dir_.Path() + "/com4)"),
            std::string::npos)
      << platform::ExplainComOpen(report);
}

}  // namespace
