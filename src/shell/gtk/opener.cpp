// The link-opening plug-in "opener".

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include <gio/gio.h>

#include "shell/gtk/navigation.hpp"
#include "shell/gtk/plugin.hpp"
#include "support/io_error.hpp"

namespace shell {

namespace {

// Links are handled on the bubbling click, so a page handler that wants
// the link for itself can still prevent this.
constexpr std::string_view PAGE_SCRIPT = R"js((() => {
  "use strict";
  const toDesktop = /^(https?|mailto|tel):$/i;
  const follow = (e) => {
    if (e.defaultPrevented || (e.type === "auxclick" && e.button !== 1)) return;
    const link = e.target instanceof Element ? e.target.closest("a[href]") : null;
    if (!link) return;
    let url;
    try {
      url = new URL(link.href, document.baseURI);
    } catch (_) {
      return;
    }
    if (!toDesktop.test(url.protocol)) return;
    e.preventDefault();
    window.__SHELL__.invoke("opener:open_url", { url: url.href }).catch(() => {});
  };
  window.addEventListener("click", follow);
  window.addEventListener("auxclick", follow);
})();
)js";

// Turns a launch outcome into the page's reply: success resolves with JSON null, failure rejects
// with the error text. The launches started below all end here, while a successful ShowItems call
// resolves directly.
void answer(const std::shared_ptr<Responder>& responder, const support::Result<void>& outcome) {
  if (outcome) {
    responder->resolve("null");
  } else {
    responder->reject(outcome.error());
  }
}

void open_url(CommandCall& call, const Caller&) {
  // The router has checked the address against the scope.
  auto url = string_argument(call, "url");
  if (!url) return call.responder->reject(url.error());
  // The callback holds its own share of the responder, because the outcome comes after this
  // function has returned.
  open_with_desktop(
      *url, [responder = call.responder](const support::Result<void>& r) { answer(responder, r); });
}

// What a reveal needs across its two asynchronous steps, getting the session bus and calling the
// file manager. It travels as a raw pointer through the callbacks, and the one that ends the chain
// frees it: on_bus when there is no bus, otherwise on_shown.
struct Reveal {
  std::shared_ptr<Responder> responder;
  std::string item_uri;
  std::string folder_uri;
};

void on_shown(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return reveal->responder->resolve("null");
  }
  // Every failed call ends up here, the five-second timeout included. The page is answered by the
  // outcome of opening the folder, not by this error.
  g_clear_error(&error);
  // No file manager answers on the bus: open the folder instead.
  open_with_desktop(
      reveal->folder_uri,
      [responder = reveal->responder](const support::Result<void>& r) { answer(responder, r); });
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  // Not owned yet: with a bus, the object must live on until on_shown takes it.
  auto* reveal = static_cast<Reveal*>(data);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    std::unique_ptr<Reveal> owned(reveal);
    return open_with_desktop(
        owned->folder_uri,
        [responder = owned->responder](const support::Result<void>& r) { answer(responder, r); });
  }
  // The "^as" format reads the array up to its null entry.
  const char* items[] = {reveal->item_uri.c_str(), nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                         nullptr, on_shown, reveal);
  // The pending call keeps its own reference to the connection, so this one can be given up.
  g_object_unref(bus);
}

// Needs an absolute path, since GLib makes no URI of a relative one; a failed conversion gives an
// empty string. Characters a URI can't hold come out percent-escaped.
std::string file_uri(const std::filesystem::path& path) {
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string text = uri != nullptr ? uri : "";
  g_free(uri);
  return text;
}

void reveal_item_in_dir(CommandCall& call, const Caller&) {
  auto path = string_argument(call, "path");
  if (!path) return call.responder->reject(path.error());
  const std::filesystem::path item(*path);
  if (!item.is_absolute())
    return call.responder->reject("the path to reveal is not absolute: " + *path);
  // Follows symbolic links, so a link whose target is gone is rejected with the system's error
  // text. Checking first lets the page learn of a missing item before the bus is involved.
  struct stat info {};
  if (::stat(item.c_str(), &info) != 0)
    return call.responder->reject(support::io_error_text(errno));
  // Removes "." and ".." by text alone: "/a/b/../c.txt" becomes "/a/c.txt", whose folder is "/a".
  const std::filesystem::path normal = item.lexically_normal();
  const std::filesystem::path folder = normal.has_parent_path() ? normal.parent_path() : normal;
  auto* reveal = new Reveal{call.responder, file_uri(normal), file_uri(folder)};
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, reveal);
}

}  // namespace

// The operation names must agree in three places: the list here, the default set, and the page
// script, which invokes "opener:open_url" by name.
Plugin opener_plugin() {
  return Plugin{
      "opener",
      std::string(PAGE_SCRIPT),
      {{"opener:open_url", "url", open_url}, {"opener:reveal_item_in_dir", "", reveal_item_in_dir}},
      {"opener:open_url", "opener:reveal_item_in_dir"}};
}

}  // namespace shell
