#include "local_state/extraction/helpers.hpp"

#include <exception>
#include <system_error>

#include "local_state/extraction/scheduler.hpp"

namespace launcher::install::extraction {

void Helpers::start(std::uint64_t count) {
  threads_.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    try {
      threads_.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

void Helpers::offer() {
  if (guard(Point::offer_idle_only, idle_ > offered_, true)) {
    ++offered_;
    wake_.notify_one();
  }
}

void Helpers::stop() {
  stopping_ = true;
  if (kept(Point::wake_helpers_stop)) wake_.notify_all();
}

void Helpers::join() {
  for (std::thread& t : threads_) t.join();
}

void Helpers::help() {
  Scheduler& scheduler = scheduler_;
  Scheduler::Lock lock(scheduler.mutex_);
  try {
    while (guard(Point::helpers_stop, !stopping_, true)) {
      if (Slot* slot = scheduler.next_step()) {
        scheduler.advance(*slot, lock);
        continue;
      }
      ++idle_;
      scheduler.wait(wake_, lock, "work to be offered",
                     [&] { return guard(Point::wait_for_offer, stopping_ || offered_ > 0, true); });
      if (offered_ > 0) --offered_;
      --idle_;
    }
  } catch (...) {
    // Reported on the calling thread, as if it had happened there.
    scheduler.fault_ = std::current_exception();
    stopping_ = true;
    if (kept(Point::wake_writer_fault)) scheduler.wake_writer();
  }
  // Those left asleep can no longer count on this one.
  --scheduler.participants_;
}

}  // namespace launcher::install::extraction
