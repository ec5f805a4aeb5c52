// The control channel when the system runs out of resources: making the process's queue
// allocates and starts a thread, and a refusal fails the making instead of ending the process.
// The refusal runs in a child process of the test, where the allocations are refused.
#include <gtest/gtest.h>

#include <cstdlib>

#include "driver/control/control_channel.h"
#include "platform/message_queue.h"
#include "refused_allocations.h"

namespace {

constexpr std::uint32_t kMessage = 0xBEEF;
constexpr int kQueueMade = 10;
constexpr int kNoQueue = 11;

TEST(ControlResources, AQueueThatCannotBeMadeIsReportedAndTheProcessGoesOn) {
  EXPECT_EXIT(
      {
        {
          const drivertest::RefusedAllocations refused;
          driver::SetControlMessage(kMessage);
        }
        std::_Exit(platform::HasMessageQueue() ? kQueueMade : kNoQueue);
      },
      testing::ExitedWithCode(kNoQueue), "kesta driver: control channel: ");
}

}  // namespace
