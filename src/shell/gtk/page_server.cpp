/*
 * Answers requests on the page's URL scheme from assets held in memory. Each request passes
 * through serve, which checks the asking view, then the origin, then looks up the asset and
 * decompresses it. Refusals and broken data end as load errors, while a missing asset gets an
 * ordinary 404 response. The Application is shared by all requests as a plain pointer.
 */
#include "shell/gtk/page_server.hpp"

#include <libsoup/soup.h>

#include <string>

#include "shell/brotli.hpp"
#include "shell/gtk/app.hpp"
#include "shell/page_path.hpp"

namespace shell {

namespace {

// WebKit does not take over the error, so it is freed here after the request has finished.
void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code,
                       const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void respond(WebKitURISchemeRequest* request, int status, std::string_view content_type,
             std::string body) {
  // Read before the move below, which leaves `body` unspecified.
  const auto length = static_cast<gint64>(body.size());
  // WebKit reads the stream after this function returns, so the bytes need an owner that lasts.
  // The string object itself stays put on the heap because a short string keeps its characters
  // inside the object; the free function deletes it with the last GBytes reference.
  auto* held = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      held);
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  const std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  // fetch() sees only these headers; the content type set above is not
  // among them. No security-policy header, by design.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto& app = *static_cast<Application*>(data);
  // A custom scheme is outside CORS: without this check any view of the
  // context (or a page that found the scheme) could read the page's files.
  WebKitWebView* asking = webkit_uri_scheme_request_get_web_view(request);
  if (asking == nullptr || app.find_view(asking) == nullptr) {
    return finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, "not served to this view");
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !std::string_view(uri).starts_with(app.origin() + "/")) {
    return finish_with_error(request, G_IO_ERROR_NOT_FOUND, "no such page");
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = find_page_asset(app.context().page.assets, path != nullptr ? path : "");
  // find_page_asset falls back to index.html, so this is reached only when the assets lack that
  // file too.
  if (asset == nullptr) return respond(request, 404, "text/plain; charset=utf-8", "not found");
  auto body = brotli_decompress(asset->brotli);
  if (!body) return finish_with_error(request, G_IO_ERROR_INVALID_DATA, body.error());
  respond(request, 200, content_type_for(asset->key), std::move(*body));
}

}  // namespace

// `app` is passed without a destroy function, so it must outlive any request the context can still
// deliver.
void register_page_server(WebKitWebContext* web_context, Application& app) {
  webkit_web_context_register_uri_scheme(web_context, app.context().page.scheme.c_str(), serve,
                                         &app, nullptr);
}

}  // namespace shell
