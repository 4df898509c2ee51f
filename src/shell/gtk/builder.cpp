#include "shell/gtk/builder.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>

#include "shell/gtk/app.hpp"
#include "shell/gtk/plugin.hpp"

namespace shell {

struct Builder::State {
  std::vector<Plugin> plugins;
  CommandHandler handler = [](CommandCall&) { return false; };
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

std::string Builder::run(Context context) {
  // gtk_init would print its own warning and exit 1 without a display; the
  // caller owes the user its own message and status.
  // Docks and task bars match a window to its desktop entry by WM_CLASS
  // (on Wayland by the app id, which GTK takes from the program name): both
  // are the identifier, which also names the entry. The class must be set
  // after GTK has started, which otherwise derives it from the program name.
  const std::string& id = context.identity.identifier;
  if (!id.empty()) g_set_prgname(id.c_str());
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    return "no usable display: the window system could not be opened";
  }
  if (!id.empty()) gdk_set_program_class(id.c_str());
  // Lives until the process ends; nothing is torn down on the way out.
  auto* app =
      new Application(std::move(context), std::move(state_->plugins), std::move(state_->handler));
  if (auto started = app->start(); !started) return started.error();
  gtk_main();
  if (!app->failure().empty()) return app->failure();
  // Workers may still be running tasks (a download, say): destructors and
  // exit handlers would race them or end in std::terminate. The window is
  // closed; leave at once.
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace shell
