#pragma once
// The schedule-perturbing test mode. Built with LAUNCHER_EXTRACT_PERTURBED
// (only ever by the test tree, into a library of its own), the extraction
// pauses for a short random time wherever its lock is let go and at every
// staging decision, so that the threads meet in orders a quiet machine
// seldom shows, and every wait checks that it is not left asleep: a state
// change nobody was woken for, every thread asleep at once, or a thread
// going round a wait without ever waiting, ends the process with the name
// of the wait instead of hanging it. In the product all of this is nothing.

namespace launcher::install::extraction {

// The wake-ups and guards a test must pin, each by name. In the product
// every one is the bare call or condition; in the perturbed build one of
// them, named in LAUNCHER_EXTRACT_REMOVE, is taken out at run time, so that
// scripts/extraction-mutations shows from one build which test notices each
// removal. A build with LAUNCHER_EXTRACT_REMOVED=<name> takes that one out
// at compile time, for timing it in Release.
// clang-format off
#define LAUNCHER_EXTRACTION_POINTS(X) \
  X(wake_head_changed) X(wake_after_step) X(wake_after_unstage) X(wake_staged_count_fell) \
  X(wake_writer_fault) X(wake_helpers_stop) X(wake_window_room) X(wake_head_waits) \
  X(wake_chunk_memory_half) X(wake_another) X(wake_next_piece) X(offer_after_unstage) \
  X(tell_give_back) X(wait_head_opened) X(wait_head_changed) X(wait_unstaged) X(wait_for_offer) \
  X(wait_fault) X(rethrow_fault) X(helpers_stop) X(writer_waits_open) \
  X(writer_decodes_when_may) X(writer_decodes_alone) X(writer_decodes_one_chunk) \
  X(link_waits_end) X(link_waits_staged) X(no_room_stops_staging) X(refusal_stops_staging) \
  X(unlinked_unstaged) X(retry_for_room) X(stop_staging_idle_only) X(window_size) \
  X(stage_when_plan_says) X(keep_file_while_staging) X(failed_write_unstages) \
  X(staging_off_unstages) X(last_piece_settles) X(failed_piece_unstages) \
  X(staging_off_unstages_pieces) X(pieces_all_done) X(pieces_checked) X(offer_idle_only) \
  X(one_chunk_turn_when_may) X(one_chunk_turn_chunks_only) X(settled_reset_on_unstage) \
  X(settled_follows_head) X(scan_stops) X(reserve_decoder) X(reserve_live_reader) \
  X(reserve_piece_decoder) X(staged_bytes_grow) X(reserve_tiny_turn) X(give_back_total) \
  X(give_back_share) X(moved_over_gives_back) X(busy_waits) X(head_may_open) \
  X(live_readers_limit) X(room_to_open) X(decoder_budget_to_open) X(decoder_budget_to_decode) \
  X(staged_bytes_limit) X(read_ahead_staged) X(staged_bytes_limit_piece) X(entry_read_ahead) \
  X(read_ahead_all) X(no_piece_failed_or_off) X(head_starts_piece) X(pieces_budgets) \
  X(stage_staging_on) X(refused_not_restaged) X(head_never_staged) X(stage_from) \
  X(staged_files_limit) X(tiny_limit) X(large_first) X(wake_another_tiny_few) X(wake_at_half) \
  X(room_to_make) X(room_cannot_wrap) X(room_to_link) X(levels_up) X(refusal_ends_search) \
  X(taken_name_via_chunks) X(room_checked_before_link) X(nothing_at_name) X(inside_destination)
// clang-format on

enum class Point {
#define LAUNCHER_POINT_ENUMERATOR(name) name,
  LAUNCHER_EXTRACTION_POINTS(LAUNCHER_POINT_ENUMERATOR)
#undef LAUNCHER_POINT_ENUMERATOR
};

#if defined(LAUNCHER_EXTRACT_PERTURBED)
bool removed(Point point);
#elif defined(LAUNCHER_EXTRACT_REMOVED)
constexpr bool removed(Point point) { return point == Point::LAUNCHER_EXTRACT_REMOVED; }
#else
constexpr bool removed(Point /*point*/) { return false; }
#endif

// Whether the call at `point` is made.
inline bool kept(Point point) { return !removed(point); }
// The condition at `point`, or `instead` where it is taken out.
inline bool guard(Point point, bool condition, bool instead) {
  return removed(point) ? instead : condition;
}

#ifdef LAUNCHER_EXTRACT_PERTURBED
// Ends the process: `what` has left the extraction hanging.
[[noreturn]] void stalled(const char* how, const char* what);

// Counts the times in a row a thread comes round to the same point without
// getting on; past `most` it is going round for good (and, as often as
// not, holding the lock), and the process ends.
class RepeatLimit {
 public:
  RepeatLimit(unsigned most, const char* how) : most_(most), how_(how) {}
  void count(bool again, const char* what);

 private:
  unsigned most_;
  const char* how_;
  unsigned in_a_row_ = 0;
};

// The waits this thread came to with their condition already true.
void count_wait(bool without_waiting, const char* what);

// A pause of a few hundred microseconds at most, or none.
void pause_here();
// A pause of up to a few milliseconds, where a thread works without the
// lock on something the other side may take back meanwhile.
void pause_long();
#else
inline void pause_here() {}
inline void pause_long() {}
#endif

}  // namespace launcher::install::extraction
