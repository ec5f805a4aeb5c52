// The comm-event watcher of an open port: a thread that waits for the port's communications
// events and hands each mask to the main thread, where TComm clears and reports line errors.
//
// Starting the watcher raises the process to the real-time priority class (Close puts back the
// class found, which is saved in the unit's state) and the watcher to the time-critical thread
// priority.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/comm/comm_device.h"
#include "serial/port_thread.h"

namespace winseria {

class TZdarzeniaCommThread : public PortThread {
 public:
  using EventCallback = std::function<void(TZdarzeniaCommThread& sender, std::uint32_t mask)>;

  // Raises the process priority class (saving the class found), sets the event mask of the
  // device from `eventSet` (positions of CommEventTable) and starts the thread.
  TZdarzeniaCommThread(platform::DeviceHandle handle, std::uint16_t eventSet,
                       EventCallback onEvent);
  ~TZdarzeniaCommThread() override;

 protected:
  void Execute() override;
  virtual void DoEvent();  // on the main thread, through the hand-off

 private:
  void Leave(platform::AsyncTransfer& record);

  std::uint32_t EventMask = 0;
  EventCallback OnEvent;
};

}  // namespace winseria
