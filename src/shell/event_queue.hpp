#pragma once
// Events on their way from any thread to the pages. Emitters append behind
// a mutex; the main thread takes them in batches, so a burst costs one
// hand-off and one script evaluation per batch instead of per event.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct Event {
  std::string name;
  std::string payload;  // JSON text
};

class EventQueue {
 public:
  // Appends the event. True when the queue had no flush pending: the caller
  // must schedule one (exactly one pending flush at a time).
  bool push(Event event);

  // Takes every queued event in emission order; the next push schedules
  // the next flush. All of them go out in this one pass: a reply handed to
  // the main thread after an emission must not overtake it.
  std::vector<Event> take();

 private:
  std::mutex mutex_;
  std::vector<Event> pending_;
  bool flush_pending_ = false;
};

// The script that hands a batch to the page's bridge: one call whose
// argument is the JSON array [[name, payload], ...] as a string literal,
// so a payload can never be read as code.
std::string delivery_script(const std::vector<const Event*>& batch);

}  // namespace shell
