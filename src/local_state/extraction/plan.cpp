/*
 * Decides what may happen next to each entry, from its plan, the budgets in use and the limits. A
 * slot changes state through move_to(); can_advance() then tells whether it may be opened or
 * decoded further, and the candidates go through Pick, which names one and says whether to wake
 * another helper. The entry being written, the head, is excused from most budgets so that the
 * writer cannot be blocked by work done ahead of it. Nothing here locks or reserves: callers must
 * keep the values steady and take the budgets themselves.
 */
#include "local_state/extraction/plan.hpp"

#include <algorithm>

#include "local_state/extraction/perturb.hpp"

namespace launcher::install::extraction {

Limits limits_for(std::size_t helpers) {
  // No helpers still gives one chunk of 256 KiB, three give 6 MiB and 7 readers, and from sixteen
  // on the read-ahead stays at 32 MiB.
  return {.read_ahead =
              std::clamp<std::size_t>(helpers * READ_AHEAD_PER_THREAD, CHUNK_SIZE, MAX_READ_AHEAD),
          .live_readers = helpers * 2 + 1};
}

std::uint64_t limit_of(Resource what, const Limits& limits) {
  switch (what) {
    case Resource::chunk_memory:
      return limits.read_ahead;
    case Resource::decoder_memory:
      return DECODER_BUDGET;
    case Resource::live_reader:
      return limits.live_readers;
    case Resource::staged_file:
      return MAX_STAGED_FILES;
    case Resource::staged_bytes:
      return MAX_STAGED_BYTES;
    case Resource::tiny_turn:
      break;
  }
  return TINY_TURNS;
}

bool may_move(Phase from, Route from_route, Phase to, Route to_route) {
  switch (to) {
    case Phase::failed:
    case Phase::skipped:
    case Phase::directory:
      return from == Phase::unopened && to_route == from_route;
    case Phase::decoding:
      return from == Phase::unopened;
    case Phase::ended:
      return from == Phase::decoding && to_route == from_route;
    case Phase::unopened:
      break;
  }
  // The way back to unopened always ends on the chunks route. An entry already on that route
  // cannot take it, so data is given up for a new start at most once.
  return (from == Phase::decoding || from == Phase::ended) && from_route != Route::chunks &&
         to_route == Route::chunks;
}

void move_to(SlotPlan& slot, Phase to, Route route) {
#ifdef LAUNCHER_EXTRACT_PERTURBED
  // Checked before the assignments, while the slot still holds the state it is leaving.
  if (!may_move(slot.phase, slot.route, to, route)) stalled("moved against", "the life cycle");
#endif
  slot.phase = to;
  slot.route = route;
}

namespace {

bool room_for_chunk(const Usage& usage, const Limits& limits) {
  return usage[Resource::chunk_memory] + CHUNK_SIZE <= limits.read_ahead;
}

// Pieces take the decoder budget one by one, as their decoders start; the
// entry being written can always have one piece going.
bool can_start_piece(const SlotPlan& slot, bool head, const Usage& usage, const Limits& limits,
                     bool staging) {
  const PiecesAt& p = slot.pieces;
  // Once next reaches count there is nothing left to start, even though earlier pieces may still
  // be running.
  if (guard(Point::no_piece_failed_or_off, p.failed || !staging, false) || p.next == p.count) {
    return false;
  }
  // With none of its pieces running, the head starts one past every budget; further pieces have to
  // fit like anyone else's.
  if (guard(Point::head_starts_piece, head && p.running == 0, false)) return true;
  return guard(Point::pieces_budgets,
               usage[Resource::decoder_memory] + p.next_memory <= DECODER_BUDGET &&
                   room_for_chunk(usage, limits),
               true) &&
         guard(Point::staged_bytes_limit_piece,
               usage[Resource::staged_bytes] + p.next_size <= MAX_STAGED_BYTES, true);
}

}  // namespace

bool can_advance(const SlotPlan& slot, bool head, const Usage& usage, const Limits& limits,
                 bool staging) {
  if (guard(Point::busy_waits, slot.busy, false)) return false;
  switch (slot.phase) {
    case Phase::unopened:
      // The head opens whatever the budgets hold. For the others the decoder budget need only have
      // something left, because an entry's own decoder memory is known only after opening; the
      // exact check comes before decoding.
      return guard(Point::head_may_open, head, false) ||
             (guard(Point::live_readers_limit, usage[Resource::live_reader] < limits.live_readers,
                    true) &&
              guard(Point::room_to_open, room_for_chunk(usage, limits), true) &&
              guard(Point::decoder_budget_to_open, usage[Resource::decoder_memory] < DECODER_BUDGET,
                    true) &&
              guard(Point::tiny_limit,
                    !is_tiny(slot, head) || usage[Resource::tiny_turn] < TINY_TURNS, true));
    case Phase::decoding:
      break;
    default:
      return false;
  }
  if (slot.route == Route::pieces) return can_start_piece(slot, head, usage, limits, staging);
  // A decoder starts only once its memory fits the budget.
  if (!head && slot.held[Resource::decoder_memory] < slot.decoder_memory &&
      guard(Point::decoder_budget_to_decode,
            usage[Resource::decoder_memory] + slot.decoder_memory > DECODER_BUDGET, false)) {
    return false;
  }
  if (slot.route == Route::staged) {
    return head || (guard(Point::read_ahead_staged, room_for_chunk(usage, limits), true) &&
                    guard(Point::staged_bytes_limit,
                          usage[Resource::staged_bytes] + CHUNK_SIZE <= MAX_STAGED_BYTES, true));
  }
  // This limit binds the head too: after sixteen full chunks (4 MiB) its decoding pauses until the
  // writer has released one. The shared limit below does not apply to the head.
  if (guard(Point::entry_read_ahead,
            slot.held[Resource::chunk_memory] + CHUNK_SIZE > ENTRY_READ_AHEAD, false)) {
    return false;
  }
  return head || guard(Point::read_ahead_all, room_for_chunk(usage, limits), true);
}

bool is_settled(const SlotPlan& slot) {
  return !slot.busy && slot.phase != Phase::unopened && slot.phase != Phase::decoding;
}

bool is_tiny(const SlotPlan& slot, bool head) {
  return !head && slot.phase == Phase::unopened && slot.size < TINY_ENTRY;
}

bool may_stage(const SlotPlan& slot, bool head, const Usage& usage, bool staging) {
  return guard(Point::stage_staging_on, staging, true) &&
         guard(Point::refused_not_restaged, !slot.staging_refused, true) &&
         guard(Point::head_never_staged, !head, true) &&
         guard(Point::stage_from, slot.size >= STAGE_FROM, true) &&
         guard(Point::staged_files_limit, usage[Resource::staged_file] < MAX_STAGED_FILES, true);
}

// True only for the release that crosses the line. With a limit of 32, going from 17 to 15 counts,
// while going from 15 to 13 does not, as it was already below half. `freed` must not exceed
// `held`, or the unsigned difference wraps.
bool crosses_half(std::uint64_t held, std::uint64_t freed, std::uint64_t limit) {
  return guard(Point::wake_at_half, held > limit / 2 && held - freed <= limit / 2, false);
}

// Must be called in window order, because the first slot seen is taken as the nearest to the
// writer. Among large unopened entries the comparison is strict, so of two equal ones the nearer
// stays.
void Pick::consider(std::size_t index, const SlotPlan& slot, bool head) {
  ++count_;
  const bool tiny = is_tiny(slot, head);
  if (tiny) ++tiny_;
  if (!first_) {
    first_ = index;
    first_unopened_ahead_ = slot.phase == Phase::unopened && !head;
    first_tiny_ = tiny;
  }
  if (slot.phase == Phase::unopened && slot.size >= LARGE_ENTRY &&
      (!largest_ || slot.size > largest_size_)) {
    largest_ = index;
    largest_size_ = slot.size;
  }
}

std::optional<std::size_t> Pick::chosen() const {
  // If slot 3 is unopened and slots 9 and 12 are unopened with 20 and 40 MiB, 12 is chosen. If
  // slot 3 is already decoding, or is the head, it goes first.
  if (guard(Point::large_first, first_unopened_ahead_ && largest_, false)) return largest_;
  return first_;
}

// A large entry chosen is never tiny. Tiny entries left over count only
// while fewer than the most are at work, the chosen one included.
bool Pick::wake_another(const Usage& usage) const {
  // A tiny entry that came first is not the chosen one when a large entry overtook it, so it then
  // still counts as left over.
  const bool chosen_tiny = first_tiny_ && !(first_unopened_ahead_ && largest_);
  const std::size_t tiny_left = tiny_ - (chosen_tiny ? 1 : 0);
  // The chosen slot is taken off exactly one of the two counts, and an empty pick off neither,
  // which keeps the subtraction from wrapping. With three candidates, two of them tiny and the
  // large one chosen, no others and two tiny ones are left, so another helper is woken while fewer
  // than two tiny turns are in use.
  const std::size_t others_left = count_ - tiny_ - (chosen_tiny || count_ == 0 ? 0 : 1);
  const std::uint64_t at_work = usage[Resource::tiny_turn] + (chosen_tiny ? 1 : 0);
  return others_left > 0 ||
         (tiny_left > 0 && guard(Point::wake_another_tiny_few, at_work < TINY_TURNS, true));
}

}  // namespace launcher::install::extraction
