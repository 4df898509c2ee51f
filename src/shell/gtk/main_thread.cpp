#include "shell/gtk/main_thread.hpp"

#include <glib.h>

namespace shell {

namespace {

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_to_main(std::function<void()> work) {
  // An idle source rather than g_main_context_invoke: the latter runs at
  // once when called on the main thread, which would overtake work already
  // queued.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(work)),
                  destroy);
}

}  // namespace shell
