#pragma once
// The application builder: the shell's defaults, plug-ins and the one
// page-command handler, then the event loop.

#include <string>
#include <vector>

#include "shell/command.hpp"
#include "shell/context.hpp"

namespace shell {

struct Plugin;  // see plugin.hpp

class Builder {
 public:
  Builder();  // the shell's defaults: every page command is unknown
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  Builder& plugin(Plugin plugin);
  // Replaces the default handler. Commands of the shell and of plug-ins are
  // routed before it is asked.
  Builder& invoke_handler(CommandHandler handler);

  // Creates the windows, serves the page and runs the event loop on the
  // calling thread. Returns an error description when the shell cannot
  // start or fails while running; when the last window closes the process
  // exits with status 0 from inside the loop.
  std::string run(Context context);

 private:
  struct State;
  State* state_;
};

}  // namespace shell
