#include "shell/gtk/engine_settings.hpp"

namespace shell {

namespace {

// The page is one small document that stays open beside the running game.
// Each helper process weighs its own memory against this limit and gives
// memory back from a third of it on (caches first, harder from half), where
// the engine's default limit is 3 GiB. Idle, the web process counts about
// 10 MiB. The kill threshold stays 0: the process is never killed for it.
constexpr guint MEMORY_LIMIT_MIB = 128;

WebKitMemoryPressureSettings* memory_pressure() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, MEMORY_LIMIT_MIB);
  return settings;
}

}  // namespace

GObjectPtr<WebKitWebContext> lean_web_context() {
  // The network process takes the settings in force when it starts, which
  // is after this; the call affects every data manager made from now on.
  WebKitMemoryPressureSettings* pressure = memory_pressure();
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  // Ephemeral: the launcher keeps no web data (caches, storage) on disk.
  auto data_manager =
      GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
  auto context = GObjectPtr<WebKitWebContext>::adopt(WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager.get(),
                   "memory-pressure-settings", pressure, nullptr)));
  webkit_memory_pressure_settings_free(pressure);
  // One compiled-in page and no browsing: nothing is worth keeping for
  // another visit.
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

GObjectPtr<WebKitSettings> page_settings() {
  // The page is one static form: it plays no media, draws with neither
  // WebGL nor WebAudio, stores nothing in the page, never goes back and
  // forth, and needs no GPU compositing, which on a software GL (where no
  // GPU driver serves it) holds more memory in the web process than the
  // page itself does.
  auto settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  g_object_set(settings.get(),                                                                //
               "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,     //
               "enable-2d-canvas-acceleration", FALSE, "enable-webgl", FALSE,                 //
               "enable-webaudio", FALSE, "enable-media", FALSE, "enable-mediasource", FALSE,  //
               "enable-media-stream", FALSE, "enable-media-capabilities", FALSE,              //
               "enable-encrypted-media", FALSE, "enable-webrtc", FALSE,                       //
               "enable-page-cache", FALSE, "enable-html5-database", FALSE,                    //
               "enable-html5-local-storage", FALSE, nullptr);
  return settings;
}

}  // namespace shell
