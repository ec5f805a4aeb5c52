// The wire trace of a test program, shown where it helps: the platform layer's trace of every
// port, byte and datagram goes to a file of the process's own, and a test that fails prints the
// lines written while it ran, so that its output shows what crossed the wire.
#pragma once

namespace testsupport {

// Turns the trace on into a temporary file of this process (removed when it ends), unless
// KESTA_TRACE already names a file, which is then the one read; child processes inherit it
// and add their lines. Call before the first port is opened; later calls do nothing.
void PrintWireTraceOnFailure();

}  // namespace testsupport
