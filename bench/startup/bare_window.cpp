// The yardstick for the launcher's start-up: the least a WebKitGTK program
// does to show the same embedded page in a window of the same size. No
// bridge, no scripts, no policies, no task runtime.

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <string>

#include "page_assets.hpp"
#include "shell/brotli.hpp"
#include "shell/page_path.hpp"

namespace {

// Called by WebKit with a request on the scheme that main registers. It answers before returning:
// the path picks an asset, its brotli data is unpacked in one go, and the result goes back as an
// in-memory stream.
void serve(WebKitURISchemeRequest* request, gpointer) {
  const shell::Asset* asset =
      shell::find_page_asset(launcher::page_assets(), webkit_uri_scheme_request_get_path(request));
  // An unknown path and data that fails to decompress share the error branch, so past it asset is
  // not null.
  auto body = asset != nullptr ? shell::brotli_decompress(asset->brotli)
                               : support::Result<std::string>(support::fail("not found"));
  if (!body) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, body.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // WebKit may read the stream after this function returns, so the body lives on the heap until
  // the last reference to the bytes goes.
  auto* held = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer d) { delete static_cast<std::string*>(d); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  const std::string type(shell::content_type_for(asset->key));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // The response takes over the headers, so they are not released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  // An ephemeral context keeps no website data on disk, so no run starts with an earlier one's
  // cache.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "corvane", serve, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare WebKitGTK window");
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 620);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // The scheme is registered on this context alone, so the view must use it for the load to reach
  // serve.
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "corvane://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
