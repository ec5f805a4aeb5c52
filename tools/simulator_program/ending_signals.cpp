/*
 * Prepares the signal mask that sigwait needs; it has to run before other threads start, since
 * only later ones inherit it.
 */
#include "tools/simulator_program/ending_signals.h"

#include <pthread.h>

#include <csignal>
#include <initializer_list>

namespace toolcli {

sigset_t BlockEndingSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int ending : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, ending);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return signals;
}

}  // namespace toolcli
