/*
 * Gathers events under a mutex, has one push per batch ask for a flush, and writes a batch out as
 * a single script call.
 */
#include "shell/event_queue.hpp"

#include "support/json.hpp"

namespace shell {

bool EventQueue::push(Event event) {
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(event));
  if (flush_pending_) return false;
  flush_pending_ = true;
  return true;
}

std::vector<Event> EventQueue::take() {
  std::lock_guard lock(mutex_);
  std::vector<Event> batch;
  // Swap and flag reset share one lock, so a concurrent push lands in this batch or starts the
  // next flush.
  batch.swap(pending_);
  flush_pending_ = false;
  return batch;
}

std::string delivery_script(const std::vector<const Event*>& batch) {
  std::string array = "[";
  for (const Event* event : batch) {
    if (array.size() > 1) array += ',';
    array += '[';
    support::append_json_string(array, event->name);
    array += ',';
    // Spliced in unquoted: a payload that is not valid JSON would make the whole batch unparsable.
    array += event->payload;
    array += ']';
  }
  array += ']';
  std::string script = "window.__SHELL_DELIVER__&&window.__SHELL_DELIVER__(";
  support::append_json_string(script, array);
  script += ')';
  return script;
}

}  // namespace shell
