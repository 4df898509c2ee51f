/*
 * Runs a pool of threads that take steps from a shared work object under its lock and sleep on one
 * condition variable when it has none. An offer is a counted token: offer() adds one, and a helper
 * leaving its wait takes one away. stop() must come before join(), which otherwise waits for
 * threads still looping.
 */
#include "local_state/extraction/helpers.hpp"

#include <system_error>

#include "local_state/extraction/perturb.hpp"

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
  // With two helpers idle and two offers pending, a third is dropped, since nobody is left to take
  // it.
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
  HelperWork::Lock lock(work_.mutex());
  try {
    while (guard(Point::helpers_stop, !stopping_, true)) {
      if (work_.take_step(lock)) continue;
      ++idle_;
      work_.idle(wake_, lock,
                 [&] { return guard(Point::wait_for_offer, stopping_ || offered_ > 0, true); });
      // A helper woken by stop() may find no offer, and the unsigned count must not wrap below
      // zero.
      if (offered_ > 0) --offered_;
      --idle_;
    }
  } catch (...) {
    stopping_ = true;
    work_.failed(std::current_exception());
  }
  work_.ended();
}

}  // namespace launcher::install::extraction
