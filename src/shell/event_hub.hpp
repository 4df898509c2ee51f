#pragma once
// Delivery of emitted events to the pages that listen for them: which view
// listens for what, and the batches that reach each one as scripts. The
// engine comes in through two calls, so that all of it runs in a test
// without a display. Emitting works from any thread; everything else runs
// on the main thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "shell/event_queue.hpp"

namespace shell {

class EventHub {
 public:
  // Runs work on the main thread, after everything handed there before it.
  using Post = std::function<void(std::function<void()>)>;
  // Evaluates a script in the page of a view the hub was given.
  using Evaluate = std::function<void(std::uint64_t view_id, const std::string& script)>;

  // A huge burst goes out as several scripts of this many events at most,
  // still within one pass.
  static constexpr std::size_t EVENTS_PER_SCRIPT = 8192;

  EventHub(Post post, Evaluate evaluate);

  // False when the payload is not JSON text: such an event would spoil the
  // whole batch it travels in.
  bool emit(std::string_view name, std::string payload_json);

  void add_view(std::uint64_t view_id);
  void remove_view(std::uint64_t view_id);
  // The view's document is being replaced: its handlers are gone with it.
  void forget_listeners(std::uint64_t view_id);
  void listen(std::uint64_t view_id, const std::string& event, std::uint64_t handler);
  void unlisten(std::uint64_t view_id, const std::string& event, std::uint64_t handler);
  std::size_t registrations(std::uint64_t view_id) const;

 private:
  void flush();

  using Handlers = std::map<std::string, std::set<std::uint64_t>, std::less<>>;
  Post post_;
  Evaluate evaluate_;
  EventQueue queue_;
  std::map<std::uint64_t, Handlers> views_;  // main thread only
};

}  // namespace shell
