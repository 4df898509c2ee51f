/*
 * Carries events from whichever thread emits them to the listening pages. An emit queues the event
 * and, when the queue asks for it, posts one flush to the main loop; the flush takes the whole
 * batch and evaluates it as script in each view that has handlers for it. Handlers are looked up
 * at the flush, not at the emit, so one registered in between still counts.
 */
#include "shell/gtk/events.hpp"

#include <nlohmann/json.hpp>

#include "shell/gtk/main_thread.hpp"

namespace shell {

bool EventHub::emit(std::string_view name, std::string payload_json) {
  if (!nlohmann::json::accept(payload_json)) return false;
  if (queue_.push(Event{std::string(name), std::move(payload_json)})) {
    post_to_main([this] { flush(); });
  }
  return true;
}

void EventHub::add_view(std::uint64_t view_id, WebKitWebView* web_view) {
  views_[view_id].web_view = GObjectPtr<WebKitWebView>::ref(web_view);
}

void EventHub::remove_view(std::uint64_t view_id) { views_.erase(view_id); }

void EventHub::forget_listeners(std::uint64_t view_id) {
  if (const auto it = views_.find(view_id); it != views_.end()) it->second.handlers.clear();
}

void EventHub::listen(std::uint64_t view_id, const std::string& event, std::uint64_t handler) {
  // An unknown view is ignored: making an entry here would leave one without a web view for the
  // flush to run scripts in.
  if (const auto it = views_.find(view_id); it != views_.end())
    it->second.handlers[event].insert(handler);
}

void EventHub::unlisten(std::uint64_t view_id, const std::string& event, std::uint64_t handler) {
  const auto it = views_.find(view_id);
  if (it == views_.end()) return;
  auto& handlers = it->second.handlers;
  if (const auto set = handlers.find(event); set != handlers.end()) {
    set->second.erase(handler);
    // The flush asks only whether the name is present, so an emptied set must go or the event
    // would still be sent.
    if (set->second.empty()) handlers.erase(set);
  }
}

std::size_t EventHub::registrations(std::uint64_t view_id) const {
  const auto it = views_.find(view_id);
  if (it == views_.end()) return 0;
  std::size_t n = 0;
  for (const auto& [event, handlers] : it->second.handlers) n += handlers.size();
  return n;
}

void EventHub::flush() {
  // A huge burst goes out as several scripts, still within this pass.
  constexpr std::size_t PER_SCRIPT = 8192;
  const std::vector<Event> batch = queue_.take();
  std::vector<const Event*> wanted;
  for (auto& [id, listening] : views_) {
    std::size_t next = 0;
    while (next < batch.size()) {
      wanted.clear();
      for (; next < batch.size() && wanted.size() < PER_SCRIPT; ++next) {
        const Event& event = batch[next];
        if (listening.handlers.find(event.name) != listening.handlers.end())
          wanted.push_back(&event);
      }
      // Empty only when the scan has reached the end of the batch. With 10000 wanted events the
      // scripts carry 8192 and then 1808.
      if (wanted.empty()) continue;
      const std::string script = delivery_script(wanted);
      webkit_web_view_evaluate_javascript(listening.web_view.get(), script.data(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  }
}

}  // namespace shell
