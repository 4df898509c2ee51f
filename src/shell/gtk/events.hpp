#pragma once
// Delivery of emitted events to the pages that listen for them. Emitting
// works from any thread; everything else runs on the main thread.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "shell/event_queue.hpp"
#include "shell/gtk/gobject_ptr.hpp"

namespace shell {

class EventHub {
 public:
  // False when the payload is not JSON text: such an event would spoil the
  // whole batch it travels in.
  bool emit(std::string_view name, std::string payload_json);

  void add_view(std::uint64_t view_id, WebKitWebView* web_view);
  void remove_view(std::uint64_t view_id);
  // The view's document is being replaced: its handlers are gone with it.
  void forget_listeners(std::uint64_t view_id);
  void listen(std::uint64_t view_id, const std::string& event, std::uint64_t handler);
  void unlisten(std::uint64_t view_id, const std::string& event, std::uint64_t handler);
  std::size_t registrations(std::uint64_t view_id) const;

 private:
  void flush();

  struct Listening {
    GObjectPtr<WebKitWebView> web_view;
    std::map<std::string, std::set<std::uint64_t>, std::less<>> handlers;
  };
  EventQueue queue_;
  std::map<std::uint64_t, Listening> views_;  // main thread only
};

}  // namespace shell
