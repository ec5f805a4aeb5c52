// The trace's view of a COM device: a backend that hands every call on to the device's own
// backend and writes to the trace (trace.h) what crossed it: the line settings applied, the
// modem lines driven and seen to change, the bytes the device took and the bytes it gave.
//
// It sits between the port and the device only while the trace is on, so that a port without
// the trace runs exactly as before. Bytes are traced where the port hands them to the device
// and where the device gives them to the port, in the thread and at the moment that happens,
// which is the wire as the printer simulator's log shows it.
//
// Every member of CommBackend is handed on: a member added to the interface must be added
// here too (the COM device tests run once more with the trace on to show that nothing is lost).
#pragma once

#include <memory>
#include <string>

#include "platform/comm/comm_backend.h"

namespace platform::detail {

// `device` wrapped for the trace under the name `source` ("COM3", a device path).
std::unique_ptr<CommBackend> TraceBackend(std::unique_ptr<CommBackend> device, std::string source);

// "38400 8E1 cts-flow dtr=off rts=off abort-on-error": the settings in the trace's words.
std::string DescribeLineSettings(const LineSettings& settings);

// "cts=on dsr=on rlsd=on ring=off".
std::string DescribeModemLines(std::uint32_t lines);

}  // namespace platform::detail
