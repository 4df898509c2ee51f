#pragma once
// The application context: everything the shell is started with. Built once
// at start-up and read-only afterwards.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;  // also names the application data directory
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string description;
  std::string authors;
};

// One compiled-in page file: its path from the page root with a leading "/",
// and its bytes compressed with Brotli.
struct Asset {
  std::string_view key;
  std::string_view brotli;
};

struct PageSource {
  // The application's own URL scheme; the page's origin is "<scheme>://localhost".
  std::string scheme = "app";
  // Empty in release builds: the page comes from `assets`.
  std::string dev_server_url;
  std::span<const Asset> assets;
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string page;  // path of the document to show, e.g. "index.html"
  int width = 0;     // content area, logical pixels
  int height = 0;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool centre = true;
  // "#rrggbb": what the window and its view show until the page paints, so
  // that it opens in the page's own colour. Empty: the toolkit's default.
  std::string background;
};

struct Security {
  std::string content_security_policy;  // empty: none
  bool freeze_prototypes = false;
};

// Which of the shell's own operations a page may call.
struct Capability {
  std::vector<std::string> windows;  // label patterns
  bool local_pages_only = true;
  std::vector<std::string> permissions;  // "owner:set"
  std::vector<std::string> open_url_scope;
};

struct Icon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;
};

struct Context {
  Identity identity;
  PageSource page;
  std::vector<WindowConfig> windows;
  Security security;
  std::vector<Capability> capabilities;
  Icon window_icon;
  PackageInfo package;
  // Let WebKitWebDriver drive the windows (automation builds only).
  bool automation = false;
};

}  // namespace shell
