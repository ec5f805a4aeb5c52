// A test program whose one test traces a line and then fails on purpose: its output must show
// that line under the failing test's name (the ctest case that runs it checks the output).
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/trace.h"
#include "wire_trace.h"

namespace {

TEST(WireTraceProbe, FailsAfterATracedLine) {
  testsupport::PrintWireTraceOnFailure();
  ASSERT_TRUE(platform::TraceOn());
  const std::uint8_t byte = 0x55;
  platform::TraceBytes("PROBE", "tx", &byte, 1);
  ADD_FAILURE() << "failing on purpose, so that the wire trace is printed";
}

}  // namespace
