/*
 * Queues emitted events from any thread and passes them in batches to the views whose pages have
 * registered for them. The push that finds no flush pending posts one, and that pass empties the
 * queue and builds scripts for each view in turn. Registrations only decide whether a view is sent
 * an event; the handler ids stay here.
 */
#include "shell/event_hub.hpp"

#include <nlohmann/json.hpp>

namespace shell {

EventHub::EventHub(Post post, Evaluate evaluate)
    : post_(std::move(post)), evaluate_(std::move(evaluate)) {}

bool EventHub::emit(std::string_view name, std::string payload_json) {
  if (!nlohmann::json::accept(payload_json)) return false;
  if (queue_.push(Event{std::string(name), std::move(payload_json)})) post_([this] { flush(); });
  return true;
}

void EventHub::add_view(std::uint64_t view_id) { views_.try_emplace(view_id); }

void EventHub::remove_view(std::uint64_t view_id) { views_.erase(view_id); }

void EventHub::forget_listeners(std::uint64_t view_id) {
  if (const auto it = views_.find(view_id); it != views_.end()) it->second.clear();
}

void EventHub::listen(std::uint64_t view_id, const std::string& event, std::uint64_t handler) {
  // A view already removed is ignored rather than given a new entry, and the same id registered
  // twice counts once.
  if (const auto it = views_.find(view_id); it != views_.end()) it->second[event].insert(handler);
}

void EventHub::unlisten(std::uint64_t view_id, const std::string& event, std::uint64_t handler) {
  const auto it = views_.find(view_id);
  if (it == views_.end()) return;
  auto& handlers = it->second;
  if (const auto set = handlers.find(event); set != handlers.end()) {
    set->second.erase(handler);
    // An empty set has to go, because flush takes the mere presence of the name as interest.
    if (set->second.empty()) handlers.erase(set);
  }
}

std::size_t EventHub::registrations(std::uint64_t view_id) const {
  const auto it = views_.find(view_id);
  if (it == views_.end()) return 0;
  std::size_t n = 0;
  for (const auto& [event, handlers] : it->second) n += handlers.size();
  return n;
}

void EventHub::flush() {
  const std::vector<Event> batch = queue_.take();
  std::vector<const Event*> wanted;
  for (const auto& [id, handlers] : views_) {
    std::size_t next = 0;
    while (next < batch.size()) {
      wanted.clear();
      // Unwanted events are stepped over without counting towards the limit: 20000 wanted ones go
      // out as scripts of 8192, 8192 and 3616.
      for (; next < batch.size() && wanted.size() < EVENTS_PER_SCRIPT; ++next) {
        const Event& event = batch[next];
        if (handlers.find(event.name) != handlers.end()) wanted.push_back(&event);
      }
      if (!wanted.empty()) evaluate_(id, delivery_script(wanted));
    }
  }
}

}  // namespace shell
