// The test mode's checks on the scheduler's state: the budgets against
// the entries' shares, and whether any thread is left awake. The product
// has none of them.

#include <algorithm>
#include <array>
#include <cstdio>

#include "local_state/extraction/scheduler.hpp"

namespace launcher::install::extraction {

#ifdef LAUNCHER_EXTRACT_PERTURBED

// Every reservation is charged to its entry's share as well as to the
// total, so the shares add up to the totals, and a reservation forgotten
// shows as a share short of what its slot has; the head may go past the
// shared limits by its own share, the others may not. The settled slots are
// those the window's scan passes over.
void Scheduler::audit(const char* where) const {
  const auto check = [where](bool within, const char* what, const char* how) {
    if (!within) {
      std::fprintf(stderr, "extraction budget broken at %s\n", where);
      stalled(how, what);
    }
  };
  Usage shares;
  for (const auto& slot : window_) {
    const SlotPlan& plan = slot->plan;
    for (std::size_t i = 0; i < RESOURCES; ++i) shares.amounts[i] += plan.held.amounts[i];
    // Once staging is off, only a thread still writing a file may hold it.
    check(!slot->staged || staging_ || plan.busy || plan.pieces.running > 0,
          "staging to be given up", "an unnamed file kept");
    check(slot == window_.front() || plan.route != Route::chunks ||
              plan.held[Resource::chunk_memory] <= ENTRY_READ_AHEAD,
          "an entry's read-ahead", "over its limit");
    // What the slot has: a reader while it is decoded, the decoder of a
    // chunk on its way, the decoders of pieces running, and every byte of a
    // complete unnamed file.
    const bool decoding = plan.phase == Phase::decoding;
    check(!decoding || plan.held[Resource::live_reader] == 1, "live readers", "not charged");
    check(!decoding || plan.route == Route::pieces || plan.held[Resource::chunk_memory] == 0 ||
              plan.held[Resource::decoder_memory] == plan.decoder_memory,
          "decoder memory", "not charged");
    check(plan.pieces.running == 0 || plan.held[Resource::decoder_memory] > 0, "decoder memory",
          "not charged for pieces");
    check(!slot->staged || plan.phase != Phase::ended || !slot->failure.empty() ||
              plan.held[Resource::staged_bytes] == slot->entry.uncompressed_size,
          "staged bytes", "not charged");
  }
  static constexpr std::array<const char*, RESOURCES> NAMES = {
      "chunk memory",  "decoder memory", "live readers",
      "unnamed files", "staged bytes",   "tiny entries' turns"};
  const Usage& usage = budgets_.usage;
  for (std::size_t i = 0; i < RESOURCES; ++i) {
    const auto what = static_cast<Resource>(i);
    const std::uint64_t head = window_.empty() ? 0 : window_.front()->plan.held[what];
    check(usage[what] == shares[what], NAMES[i], "not what the entries hold");
    check(usage[what] - head <= limit_of(what, limits_), NAMES[i], "over its limit");
  }
  check(
      settled_lead_ <= window_.size() &&
          std::all_of(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(settled_lead_),
                      [](const auto& slot) { return is_settled(slot->plan); }),
      "the settled slots the scan passes over", "one of them not settled");
}

void Scheduler::check_someone_awake(const char* what) const {
  if (sleepers_.size() < participants_) return;
  if (std::none_of(sleepers_.begin(), sleepers_.end(),
                   [](const Sleeper* sleeper) { return sleeper->ready(); })) {
    stalled("every thread asleep", what);
  }
}

#endif

}  // namespace launcher::install::extraction
