#pragma once
// SIGINT, SIGTERM and SIGHUP end the application the way closing its
// window does.

#include <functional>

#include "support/result.hpp"

namespace shell {

// From now on each of the three signals runs `quit` on the main loop. Call
// once, on the main thread, before the loop runs.
support::Result<void> quit_on_signals(std::function<void()> quit);

// Whether one of the three has arrived (or is waiting to be handled). A
// Ctrl-C in a terminal reaches the page's web process too, and its death may
// be noticed before the launcher's own signal is: that death is no crash.
bool quit_signal_arrived();

}  // namespace shell
