// The start-up wait and the end of a port thread, written once for the watcher and the worker.
#include "serial/port_thread.h"

namespace winseria {

PortThread::PortThread(platform::DeviceHandle handle)
    : CommHandle(handle), StartedEvent(platform::CreateEvent(true, false)) {}

PortThread::~PortThread() {
  if (!StopEvent.Empty()) platform::CloseEvent(StopEvent);
}

void PortThread::Shutdown() {
  platform::SetEvent(StopEvent);
  Terminate();
}

void PortThread::WaitStarted() {
  // A thread that could not be made has already finished and will never signal.
  if (Finished()) return;
  platform::WaitServingHandoffs({StartedEvent}, platform::kInfinite, Handoffs().get());
}

void PortThread::EndThread() {
  if (Finished()) return;
  Shutdown();
  WaitFor();
}

}  // namespace winseria
