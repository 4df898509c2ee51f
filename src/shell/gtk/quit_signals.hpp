#pragma once
// SIGINT, SIGTERM and SIGHUP end the application the way closing its
// window does, from the start of main on. One that the program was started
// ignoring is ignored, unless it ends the page's web process too.

#include <functional>

#include "support/result.hpp"

namespace shell {

// Takes the three signals from now on: one that arrives is kept for the
// main loop, which quit_on_signals gives it to. Call first thing in main,
// before any thread exists; later calls do nothing.
void catch_quit_signals();

// From now on each of the three signals (also one caught before) runs
// `quit` on the main loop. Call once, on the main thread, before the loop
// runs.
support::Result<void> quit_on_signals(std::function<void()> quit);

// Whether one of the three has arrived (or is waiting to be handled), or
// one ignored from the start came a moment ago. A Ctrl-C in a terminal
// reaches the page's web process too, and its death may be noticed before
// the launcher's own signal is: that death is no crash.
bool quit_signal_arrived();

}  // namespace shell
