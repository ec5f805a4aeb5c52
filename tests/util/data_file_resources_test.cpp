// The utility library's exports when the system runs out of memory: a call that needs an
// allocation the system refuses fails as the call documents instead of ending the client's
// process. Each refusal runs in a child process of the test, where the allocations are
// refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "refused_allocations.h"
#include "run_directory_fixture.h"
#include "varnodrv.h"

namespace {

constexpr int kFailedAndClosed = 0;
constexpr int kOtherwise = 1;
constexpr std::int32_t kClosedHandle = -1;
constexpr std::int32_t kUntouched = 7;
// Longer than a string holds without an allocation of its own.
constexpr const char* kLongName = "a-file-with-a-name-longer-than-a-short-string.txt";

class OpenWithoutMemory : public utiltest::RunDirectory,
                          public testing::WithParamInterface<std::int32_t> {};

TEST_P(OpenWithoutMemory, FailsWithAClosedHandle) {
  WriteFile(kLongName, "$x\r\n");
  EXPECT_EXIT(
      {
        std::int32_t handle = kUntouched;
        std::uint8_t opened = 1;
        {
          const drivertest::RefusedAllocations refused;
          opened = OtwartoPlik(&handle, kLongName, GetParam());
        }
        std::_Exit(opened == 0 && handle == kClosedHandle ? kFailedAndClosed : kOtherwise);
      },
      testing::ExitedWithCode(kFailedAndClosed), "");
}

INSTANTIATE_TEST_SUITE_P(EveryMode, OpenWithoutMemory, testing::Values(0, 1, 2, 3),
                         [](const testing::TestParamInfo<std::int32_t>& info) {
                           return "mode_" + std::to_string(info.param);
                         });

}  // namespace
