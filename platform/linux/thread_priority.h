// Thread priorities by kernel thread id, shared by the threads and the priority classes.
#pragma once

namespace platform::detail {
// Applies `priority` to the thread with the kernel thread id `tid` and remembers it, so that a
// later class change keeps it. The owner of that thread calls ForgetThreadPriority when it ends
// (Thread bodies do; ApplyThreadPriorityToCallingThread arranges it by itself).
void ApplyThreadPriority(int tid, int priority);
void ForgetThreadPriority(int tid);
}  // namespace platform::detail
