/*
 * Builds a GTK window around a WebKit view and shows it in a separate step. create_window checks
 * the configuration, creates and sets up the window, then creates the view inside it;
 * present_window later shows the pair if the configuration says so. The background colour is
 * applied before anything is shown, because its realize handler has to be connected by then. Once
 * the window exists, a failure must destroy it, since GTK keeps toplevels alive by itself.
 */
#include "shell/gtk/window.hpp"

#include <string>

#include "shell/gtk/engine_settings.hpp"
#include "shell/gtk/gobject_ptr.hpp"

namespace shell {

namespace {

// An icon without pixels counts as no icon and succeeds. Otherwise the data must be exactly four
// bytes per pixel: 32x32 needs 4096.
support::Result<void> set_icon(GtkWindow* window, const Icon& icon) {
  if (icon.rgba.empty()) return {};
  const auto expected =
      static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4;
  // A negative size has already wrapped to a huge unsigned number in `expected`, so the signs are
  // tested here before the pixels are used.
  if (icon.width <= 0 || icon.height <= 0 || icon.rgba.size() != expected) {
    return support::fail("the window icon is not " + std::to_string(icon.width) + "x" +
                         std::to_string(icon.height) + " RGBA pixels");
  }
  // The pixels are compiled in and live as long as the process.
  GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  // Eight bits per channel with alpha, and rows without padding, hence the stride of width * 4.
  auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
      bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
  g_bytes_unref(bytes);
  gtk_window_set_icon(window, pixbuf.get());
  return {};
}

// Connected to "realize" because the GdkWindow does not exist earlier. `colour` belongs to the
// signal connection, so it must not be freed here.
void on_realize(GtkWidget* window, gpointer colour) {
  // Deprecated for drawing, but it is what the X server shows the moment
  // the window maps, before GTK has drawn anything.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_set_background_rgba(gtk_widget_get_window(window), static_cast<GdkRGBA*>(colour));
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// The window before it has content, and the view before the page paints,
// show `rgba`, so the page appears on its own colour.
void paint_background(GtkWidget* window, WebKitWebView* view, const GdkRGBA& rgba) {
  webkit_web_view_set_background_color(view, &rgba);
  auto css = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
  // Gives CSS text such as "rgb(255,0,0)", which can go straight into the rule.
  gchar* colour = gdk_rgba_to_string(&rgba);
  const std::string rule = std::string("window { background-color: ") + colour + "; }";
  g_free(colour);
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
  // Added to this window's own style context, so other windows keep their background.
  gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                 GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // `rgba` is a local of create_window and will be gone when the window is realized, so the
  // handler gets a heap copy. The copy is freed with the connection, not after the first call,
  // since a widget can be realized again.
  g_signal_connect_data(
      window, "realize", G_CALLBACK(on_realize), gdk_rgba_copy(&rgba),
      [](gpointer held, GClosure*) { gdk_rgba_free(static_cast<GdkRGBA*>(held)); },
      G_CONNECT_AFTER);
}

// The page asked to close (window.close(), or WebDriver's close): the
// window goes, as when the user closes it.
void on_view_close(WebKitWebView*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }

}  // namespace

support::Result<WindowParts> create_window(const WindowConfig& config, const Icon& icon,
                                           WebKitWebContext* web_context,
                                           WebKitUserContentManager* content, bool automation) {
  // The size and colour are checked before any widget exists, so these failures have nothing to
  // clean up.
  if (config.width <= 0 || config.height <= 0) {
    return support::fail("window " + config.label + " has no size");
  }
  GdkRGBA background{};
  if (!config.background.empty() &&
      gdk_rgba_parse(&background, config.background.c_str()) == FALSE) {
    return support::fail("window " + config.label + " has an unreadable background colour " +
                         config.background);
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
  // Accepting focus is a lasting hint to the window manager, while focus on map concerns only the
  // moment the window appears.
  gtk_window_set_accept_focus(window, config.focus ? TRUE : FALSE);
  gtk_window_set_focus_on_map(window, config.focus ? TRUE : FALSE);
  if (config.centre) gtk_window_set_position(window, GTK_WIN_POS_CENTER);

  const auto settings = page_settings();
  // The context, content manager and automation flag can be set only during construction, so the
  // view is made with g_object_new and its null-terminated property list.
  auto* web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,             //
                                                "settings", settings.get(),       //
                                                "web-context", web_context,       //
                                                "user-content-manager", content,  //
                                                "is-controlled-by-automation",
                                                automation ? TRUE : FALSE, nullptr));
  if (!config.background.empty()) paint_background(widget, web_view, background);
  // The new view has a floating reference, which the container takes over; from here on,
  // destroying the window releases the view too.
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(web_view));
  g_signal_connect(web_view, "close", G_CALLBACK(on_view_close), widget);
  return WindowParts{widget, web_view};
}

// A window configured as invisible stays unshown, though its view exists and can load. Focus goes
// to the view inside the window, so that keys reach the page once the window is active.
void present_window(const WindowConfig& config, const WindowParts& parts) {
  if (!config.visible) return;
  gtk_widget_show_all(parts.window);
  if (config.focus) {
    gtk_widget_grab_focus(GTK_WIDGET(parts.web_view));
    gtk_window_present(GTK_WINDOW(parts.window));
  }
}

}  // namespace shell
