#include "support/start_signals.hpp"

namespace support {

namespace {

sigset_t read_ignored() {
  sigset_t ignored;
  sigemptyset(&ignored);
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction action {};
    if (sigaction(number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      sigaddset(&ignored, number);
    }
  }
  return ignored;
}

}  // namespace

const sigset_t& signals_ignored_at_start() {
  static const sigset_t IGNORED = read_ignored();
  return IGNORED;
}

}  // namespace support
