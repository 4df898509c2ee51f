/*
 * Collects plugins and one command handler in a heap-allocated State that the Builder owns and
 * deletes; plugins add up in call order, while a later handler replaces the earlier one.
 */
#include "shell/builder.hpp"

#include "shell/plugin.hpp"

namespace shell {

struct Builder::State {
  std::vector<Plugin> plugins;
  CommandHandler handler;
};

Builder::Builder() : state_(new State) {}
Builder::~Builder() { delete state_; }
Builder& Builder::plugin(Plugin plugin) {
  state_->plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  state_->handler = std::move(handler);
  return *this;
}
std::string Builder::run(Context) { return "the window is not built yet"; }

}  // namespace shell
