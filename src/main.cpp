#include "run.hpp"
#include "shell/gtk/quit_signals.hpp"

int main() {
  // Before anything else: a signal in the first moments ends the launcher
  // as closing its window does, not by the signal.
  shell::catch_quit_signals();
  launcher::run();
}
