// The signals that end a simulator (SIGTERM, SIGINT, SIGHUP), blocked so that only the main
// thread's sigwait or sigtimedwait takes them: every thread made afterwards inherits the mask.
// SIGPIPE is ignored, so that a peer that goes away fails a write instead of ending the program.
#pragma once

#include <signal.h>

namespace toolcli {

// Blocks the ending signals in the calling thread and returns their set to wait on.
sigset_t BlockEndingSignals();

}  // namespace toolcli
