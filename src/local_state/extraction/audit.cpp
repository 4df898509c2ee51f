// The test mode's checks on the scheduler's state: the budgets against
// what the slots show, and whether any thread is left awake. The product
// has none of them.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "local_state/extraction/scheduler.hpp"

namespace launcher::install::extraction {

#ifdef LAUNCHER_EXTRACT_PERTURBED

// The head may go past the shared limits by its own share; the others may
// not. What the slots show in use (a reader open, a decoder reserved, a
// piece running, data in an unnamed file no thread is writing, a tiny entry
// being opened) must be held in the budgets too, and the large entries not
// yet taken and the settled slots are those the window's scan counts on.
void Scheduler::audit(const char* where) const {
  const Usage& usage = budgets_.usage;
  const Slot* head = window_.empty() ? nullptr : window_.front().get();
  Usage head_share;
  Usage shown;
  std::size_t large = 0;
  for (const auto& slot : window_) {
    const SlotPlan& plan = slot->plan;
    std::uint64_t decoder = plan.decoder_reserved ? plan.decoder_memory : 0;
    std::uint64_t staged = 0;
    // A busy slot's reader is its thread's alone.
    if (!plan.busy && (slot->reader || (slot->pieces && plan.phase == Phase::decoding))) {
      ++shown[Resource::live_reader];
    }
    // A slot ahead is busy and still unopened only while a helper opens
    // it, holding the count of a tiny entry when it is one.
    if (plan.busy && is_tiny(plan, slot.get() == head)) ++shown[Resource::tiny_turn];
    if (!plan.busy && plan.phase == Phase::unopened && plan.size >= LARGE_ENTRY) ++large;
    if (slot->pieces && plan.pieces.running > 0) {
      std::uint64_t least = UINT64_MAX;
      std::uint64_t most = 0;
      for (std::size_t i = 0; i < plan.pieces.next; ++i) {
        least = std::min(least, slot->pieces->pieces[i].memory);
        most = std::max(most, slot->pieces->pieces[i].memory);
      }
      shown[Resource::decoder_memory] += least * plan.pieces.running;
      decoder += most * plan.pieces.running;
    }
    shown[Resource::decoder_memory] += plan.decoder_reserved ? plan.decoder_memory : 0;
    if (slot->staged) {
      // Once staging is off, only a thread still writing a file may hold it.
      if (!staging_ && !plan.busy && plan.pieces.running == 0) {
        stalled("an unnamed file kept", "staging to be given up");
      }
      staged = slot->staged->bytes.amount();
      struct stat st {};
      if (!plan.busy && ::fstat(slot->staged->file.fd(), &st) == 0) {
        shown[Resource::staged_bytes] += static_cast<std::uint64_t>(st.st_size);
      }
    }
    if (slot.get() == head) {
      head_share[Resource::chunk_memory] = plan.held;
      head_share[Resource::decoder_memory] = decoder;
      head_share[Resource::staged_bytes] = staged;
    } else if (plan.route == Route::chunks && plan.held > ENTRY_READ_AHEAD) {
      stalled("over its limit", "an entry's read-ahead");
    }
  }
  const auto check = [where](bool within, const char* budget,
                             const char* how = "over its limit or short of what is in use") {
    if (!within) {
      std::fprintf(stderr, "extraction budget broken at %s\n", where);
      stalled(how, budget);
    }
  };
  // The head may hold one live reader beyond the others' limit.
  head_share[Resource::live_reader] = 1;
  static constexpr std::array<const char*, RESOURCES> NAMES = {
      "chunk memory",  "decoder memory", "live readers",
      "unnamed files", "staged bytes",   "tiny entries' turns"};
  for (std::size_t i = 0; i < RESOURCES; ++i) {
    const auto what = static_cast<Resource>(i);
    check(usage[what] - std::min(head_share[what], usage[what]) <= limit_of(what, limits_),
          NAMES[i]);
    check(usage[what] >= shown[what], NAMES[i]);
  }
  check(large_unopened_ == large, "large entries not yet taken", "miscounted");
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
