#include "shell/gtk/window.hpp"

#include "shell/gtk/gobject_ptr.hpp"

namespace shell {

namespace {

support::Result<void> set_icon(GtkWindow* window, const Icon& icon) {
  if (icon.rgba.empty()) return {};
  const auto expected =
      static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4;
  if (icon.width <= 0 || icon.height <= 0 || icon.rgba.size() != expected) {
    return support::fail("the window icon is not " + std::to_string(icon.width) + "x" +
                         std::to_string(icon.height) + " RGBA pixels");
  }
  // The pixels are compiled in and live as long as the process.
  GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
      bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
  g_bytes_unref(bytes);
  gtk_window_set_icon(window, pixbuf.get());
  return {};
}

// The page asked to close (window.close(), or WebDriver's close): the
// window goes, as when the user closes it.
void on_view_close(WebKitWebView*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }

}  // namespace

support::Result<WindowParts> create_window(const WindowConfig& config, const Icon& icon,
                                           WebKitWebContext* web_context,
                                           WebKitUserContentManager* content, bool automation) {
  if (config.width <= 0 || config.height <= 0) {
    return support::fail("window " + config.label + " has no size");
  }
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  if (auto iconified = set_icon(window, icon); !iconified) {
    gtk_widget_destroy(widget);
    return iconified.failure();
  }
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_role(window, config.label.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  gtk_window_set_resizable(window, config.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(window, config.decorations ? TRUE : FALSE);
  gtk_window_set_accept_focus(window, config.focus ? TRUE : FALSE);
  gtk_window_set_focus_on_map(window, config.focus ? TRUE : FALSE);
  if (config.centre) gtk_window_set_position(window, GTK_WIN_POS_CENTER);

  auto* web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,             //
                                                "web-context", web_context,       //
                                                "user-content-manager", content,  //
                                                "is-controlled-by-automation",
                                                automation ? TRUE : FALSE, nullptr));
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(web_view));
  g_signal_connect(web_view, "close", G_CALLBACK(on_view_close), widget);
  return WindowParts{widget, web_view};
}

void present_window(const WindowConfig& config, const WindowParts& parts) {
  if (!config.visible) return;
  gtk_widget_show_all(parts.window);
  if (config.focus) {
    gtk_widget_grab_focus(GTK_WIDGET(parts.web_view));
    gtk_window_present(GTK_WINDOW(parts.window));
  }
}

}  // namespace shell
