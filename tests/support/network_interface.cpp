/*
 * Builds a link simulator that listens on the loopback address before it is started; either step
 * failing throws, so the caller receives one that is already serving.
 */
#include "network_interface.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "test_support.h"

namespace drivertest {

std::unique_ptr<linksim::LinkSimulator> ServeNetworkInterface(linksim::LinkOptions options) {
  auto link = std::make_unique<linksim::LinkSimulator>(std::move(options));
  std::string error;
  if (!link->ListenTcp(OwnLoopbackAddress(), error)) {
    throw std::runtime_error("the link simulator does not listen: " + error);
  }
  if (!link->Start()) throw std::runtime_error("the link simulator does not start");
  return link;
}

}  // namespace drivertest
