#pragma once
// The executable's entry: the application assembled on the shell.

#include "shell/context.hpp"

namespace launcher {

// Assembles the application on the shell and runs it on the calling thread.
// Does not come back on a normal end: the process exits from the loop.
void run();

// The fixed configuration the shell is started with.
shell::Context make_context();

}  // namespace launcher
