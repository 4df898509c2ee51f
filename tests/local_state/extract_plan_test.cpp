// The extraction's decisions on plain values, without threads: which slot
// may go on, which gets an unnamed file, which a helper takes next, and
// when giving memory back wakes the helpers.

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "local_state/extraction/plan.hpp"

namespace {

using namespace launcher::install::extraction;

// Held in 64 bits, so that products such as 12 * MIB have the width of the budgets they are
// compared with.
constexpr std::uint64_t MIB = 1u << 20;
const Limits LIMITS = limits_for(6);  // 12 MiB read ahead, 13 readers

// A usage holding the given amounts and nothing else.
Usage holding(std::initializer_list<std::pair<Resource, std::uint64_t>> amounts) {
  // Each amount is assigned, not added, so if a resource were listed twice the later amount would
  // stand.
  Usage usage;
  for (const auto& [what, amount] : amounts) usage[what] = amount;
  return usage;
}

SlotPlan decoding(Route route) { return {.phase = Phase::decoding, .route = route}; }

// An entry of four pieces: `next` is the index of the piece to start next, so 4 means that none is
// left to start, and `running` counts those at work. The next piece needs `memory` for its decoder
// and 4 MiB of staged bytes, two needs that the cases exhaust separately.
SlotPlan pieces(std::size_t next, std::size_t running, std::uint64_t memory = MIB) {
  SlotPlan slot = decoding(Route::pieces);
  slot.pieces = {
      .count = 4, .next = next, .running = running, .next_memory = memory, .next_size = 4 * MIB};
  return slot;
}

// A decision on one slot: where it stands, what the budgets hold, and the answer.
struct SlotCase {
  const char* label;
  SlotPlan slot;
  // True for the entry the writer is at, which has to get on even when others have used up the
  // shared budgets.
  bool head;
  Usage usage;
  // False once unnamed files have been given up for the whole extraction.
  bool staging;
  bool expected;
};

TEST(ExtractPlan, WhichSlotMayGoOn) {
  using Case = SlotCase;
  const Usage free{};
  // One byte short of room for a chunk: CHUNK_SIZE - 1 bytes are left. A check that let a chunk in
  // whenever anything at all was free would fail here.
  const Usage chunks_full = holding({{Resource::chunk_memory, LIMITS.read_ahead - CHUNK_SIZE + 1}});
  const Usage decoders_full = holding({{Resource::decoder_memory, DECODER_BUDGET}});
  const Usage staged_full = holding({{Resource::staged_bytes, MAX_STAGED_BYTES - CHUNK_SIZE + 1}});
  const Usage tiny_full = holding({{Resource::tiny_turn, TINY_TURNS}});
  // The default size counts as tiny, which is why a full `tiny_turn` holds this slot back while
  // one of size TINY_ENTRY goes on.
  const SlotPlan unopened{};
  SlotPlan busy = decoding(Route::chunks);
  busy.busy = true;
  // What the slot itself holds is set here, apart from the shared usage. The cases pass an empty
  // usage with it, so a refusal can come from the entry's own limit alone, which binds the head
  // too.
  SlotPlan entry_full = decoding(Route::chunks);
  entry_full.held[Resource::chunk_memory] = ENTRY_READ_AHEAD - CHUNK_SIZE + 1;
  // Holds the full ENTRY_READ_AHEAD and may still go on, since that limit is not applied to the
  // staged route.
  SlotPlan staged_entry_full = decoding(Route::staged);
  staged_entry_full.held[Resource::chunk_memory] = ENTRY_READ_AHEAD;
  // Needs the whole budget, so a single byte held by another entry is enough to keep it waiting,
  // unless it is the head.
  SlotPlan big_decoder = decoding(Route::chunks);
  big_decoder.decoder_memory = DECODER_BUDGET;
  // The memory is already in the slot's own holdings, so a full budget includes its share.
  // Counting it a second time would stop a decoder that has started from ever going on.
  SlotPlan big_decoder_reserved = big_decoder;
  big_decoder_reserved.held[Resource::decoder_memory] = big_decoder.decoder_memory;
  // Without the failure this slot would pass as the head, with none running and pieces left, so
  // the flag alone decides.
  SlotPlan failed_pieces = pieces(1, 0);
  failed_pieces.pieces.failed = true;
  // The head passes over the shared budgets, but not over being busy, a finished phase or its own
  // entry's limit. With pieces, it passes over them while none is running; once one runs, that
  // piece carries the entry forward and the next has to fit. For a piece ahead, 1 MiB of decoder
  // budget left is too little for a need of 2 MiB, and 1 MiB of staged bytes too little for 4 MiB.
  const std::vector<Case> cases = {
      {"busy, even the head", busy, true, free, true, false},
      {"unopened head, every budget used", unopened, true,
       holding({{Resource::chunk_memory, LIMITS.read_ahead},
                {Resource::decoder_memory, DECODER_BUDGET},
                {Resource::live_reader, LIMITS.live_readers}}),
       true, true},
      {"unopened ahead", unopened, false, free, true, true},
      {"unopened ahead, readers at the limit", unopened, false,
       holding({{Resource::live_reader, LIMITS.live_readers}}), true, false},
      {"unopened ahead, no room for a chunk", unopened, false, chunks_full, true, false},
      {"unopened ahead, decoder budget used", unopened, false, decoders_full, true, false},
      {"tiny ahead, as many tiny ones at work as may be", unopened, false, tiny_full, true, false},
      {"tiny head, as many tiny ones at work as may be", unopened, true, tiny_full, true, true},
      {"not tiny, as many tiny ones at work as may be",
       {.size = TINY_ENTRY},
       false,
       tiny_full,
       true,
       true},
      {"failed", {.phase = Phase::failed}, true, free, true, false},
      {"skipped", {.phase = Phase::skipped}, true, free, true, false},
      {"directory", {.phase = Phase::directory}, true, free, true, false},
      {"ended", {.phase = Phase::ended}, true, free, true, false},
      {"chunks ahead", decoding(Route::chunks), false, free, true, true},
      {"chunks ahead, no room for a chunk", decoding(Route::chunks), false, chunks_full, true,
       false},
      {"chunks of the head, no room for a chunk", decoding(Route::chunks), true, chunks_full, true,
       true},
      {"chunks, the entry's own limit reached", entry_full, false, free, true, false},
      {"chunks of the head, the entry's own limit reached", entry_full, true, free, true, false},
      {"a decoder that does not fit", big_decoder, false, holding({{Resource::decoder_memory, 1}}),
       true, false},
      {"a decoder that does not fit, already counted", big_decoder_reserved, false,
       holding({{Resource::decoder_memory, DECODER_BUDGET}}), true, true},
      {"the head's decoder need not fit", big_decoder, true, decoders_full, true, true},
      {"staged ahead", decoding(Route::staged), false, free, true, true},
      {"staged ahead, not held to the entry's limit", staged_entry_full, false, free, true, true},
      {"staged ahead, no room for a chunk", decoding(Route::staged), false, chunks_full, true,
       false},
      {"staged ahead, staged bytes used", decoding(Route::staged), false, staged_full, true, false},
      {"staged head, every budget used", decoding(Route::staged), true,
       holding({{Resource::chunk_memory, LIMITS.read_ahead},
                {Resource::staged_bytes, MAX_STAGED_BYTES}}),
       true, true},
      {"pieces ahead", pieces(1, 1), false, free, true, true},
      {"pieces once staging is given up", pieces(1, 0), true, free, false, false},
      {"pieces, one failed", failed_pieces, true, free, true, false},
      {"pieces, all started", pieces(4, 2), true, free, true, false},
      {"pieces of the head, none running, every budget used", pieces(1, 0), true,
       holding({{Resource::chunk_memory, LIMITS.read_ahead},
                {Resource::decoder_memory, DECODER_BUDGET},
                {Resource::staged_bytes, MAX_STAGED_BYTES}}),
       true, true},
      {"pieces of the head, one running, decoder budget used", pieces(1, 1), true, decoders_full,
       true, false},
      {"pieces ahead, the next one's decoder does not fit", pieces(1, 1, 2 * MIB), false,
       holding({{Resource::decoder_memory, DECODER_BUDGET - MIB}}), true, false},
      {"pieces ahead, no room for a chunk", pieces(1, 1), false, chunks_full, true, false},
      {"pieces ahead, the next one's bytes do not fit", pieces(1, 1), false,
       holding({{Resource::staged_bytes, MAX_STAGED_BYTES - MIB}}), true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(can_advance(c.slot, c.head, c.usage, LIMITS, c.staging), c.expected) << c.label;
  }
}

TEST(ExtractPlan, WhichEntryGetsAnUnnamedFile) {
  // Exactly the smallest size that qualifies; the case one byte below it is refused.
  const SlotPlan big{.size = STAGE_FROM};
  // This refusal belongs to one entry, whereas the `staging` argument ends unnamed files for all
  // of them.
  SlotPlan refused = big;
  refused.staging_refused = true;
  using Case = SlotCase;
  // Each refusal changes one input of the first case, so a failing label points to the condition
  // that broke.
  const std::vector<Case> cases = {
      {"ahead of the writer", big, false, {}, true, true},
      {"smaller than a chunk", {.size = STAGE_FROM - 1}, false, {}, true, false},
      {"the entry being written", big, true, {}, true, false},
      {"staging given up", big, false, {}, false, false},
      {"its unnamed file was given up once", refused, false, {}, true, false},
      {"as many unnamed files as allowed", big, false,
       holding({{Resource::staged_file, MAX_STAGED_FILES}}), true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(may_stage(c.slot, c.head, c.usage, c.staging), c.expected) << c.label;
  }
}

TEST(ExtractPlan, HelpersAreWokenWhenHalfTheLimitIsFree) {
  // The arguments are the amount held, the amount given back and the limit. Going from 3 to 2 of 4
  // reaches half and wakes; from 2 to 1 it was there before, and from 4 to 3 it is not there yet.
  // A run of small returns thus wakes the helpers once, at the crossing.
  EXPECT_TRUE(crosses_half(3, 1, 4));
  EXPECT_TRUE(crosses_half(4, 4, 4));
  EXPECT_FALSE(crosses_half(2, 1, 4)) << "already at half";
  EXPECT_FALSE(crosses_half(4, 1, 4)) << "still above half";
}

TEST(ExtractPlan, LimitsFollowTheHelpers) {
  // With no helpers there is still room for one chunk and one reader, so the extraction can
  // proceed.
  EXPECT_EQ(limits_for(0).read_ahead, CHUNK_SIZE);
  EXPECT_EQ(limits_for(0).live_readers, 1u);
  EXPECT_EQ(limits_for(6).read_ahead, 12 * MIB);
  EXPECT_EQ(limits_for(6).live_readers, 13u);
  // Read-ahead stops growing with the number of helpers at a fixed cap.
  EXPECT_EQ(limits_for(40).read_ahead, MAX_READ_AHEAD);
}

TEST(ExtractPlan, WhatAHelperTakesNext) {
  // Slots that may advance, in window order (the first is the head when
  // `head_first`); the index chosen.
  struct Case {
    const char* label;
    std::vector<SlotPlan> slots;
    bool head_first;
    std::size_t expected;
    // Whether a further helper should be woken for what is left after the choice.
    bool more;
  };
  const SlotPlan small{};
  const SlotPlan large{.size = LARGE_ENTRY};
  const SlotPlan larger{.size = 2 * LARGE_ENTRY};
  // Small, yet it goes before a large entry because it has been started.
  const SlotPlan started = decoding(Route::chunks);
  const std::vector<Case> cases = {
      {"the nearest", {small, small}, false, 0, true},
      {"a large entry before a small one nearer", {small, large}, false, 1, true},
      {"the largest of them", {small, large, larger, large}, false, 2, true},
      {"the head before a large entry", {small, large}, true, 0, true},
      {"an entry started before a large one", {started, large}, false, 0, true},
      {"one alone", {large}, false, 0, false},
  };
  for (const Case& c : cases) {
    Pick pick;
    // Slots are offered nearest first, and between equals the earlier one is kept, as the case of
    // two small slots shows.
    for (std::size_t i = 0; i < c.slots.size(); ++i)
      pick.consider(i, c.slots[i], c.head_first && i == 0);
    EXPECT_EQ(pick.chosen(), c.expected) << c.label;
    // Nothing is held here, so no limit interferes and the answer depends on whether a second slot
    // was left over.
    EXPECT_EQ(pick.wake_another({}), c.more) << c.label;
  }
  // With nothing considered the result is empty, which differs from index 0, a valid choice.
  EXPECT_FALSE(Pick().chosen());
}

TEST(ExtractPlan, TinyEntriesWakeAnotherHelperOnlyBelowTheirLimit) {
  // Two slots that may advance, the first of them chosen; how many tiny
  // entries are at work already; whether one more helper is woken.
  struct Case {
    const char* label;
    SlotPlan chosen;
    SlotPlan other;
    // Turns in use before the chosen slot takes its own.
    std::uint64_t tiny_turns;
    bool expected;
  };
  const SlotPlan tiny{};
  const SlotPlan not_tiny{.size = TINY_ENTRY};
  // A tiny choice uses up a turn itself. At TINY_TURNS - 2 it leaves one for the other slot; at
  // TINY_TURNS - 1 it takes the last, and a woken helper would find nothing it may start. A choice
  // that is not tiny leaves that last turn free, and a remaining slot that is not tiny needs none.
  const std::vector<Case> cases = {
      {"tiny ones, room for both", tiny, tiny, TINY_TURNS - 2, true},
      {"tiny ones, room for the chosen only", tiny, tiny, TINY_TURNS - 1, false},
      {"a tiny one left, another kind chosen", not_tiny, tiny, TINY_TURNS - 1, true},
      {"a tiny one left, none may start", not_tiny, tiny, TINY_TURNS, false},
      {"another kind left", tiny, not_tiny, TINY_TURNS - 1, true},
  };
  for (const Case& c : cases) {
    Pick pick;
    pick.consider(0, c.chosen, false);
    pick.consider(1, c.other, false);
    // The expected answers hold for slot 0 being chosen, so a different choice ends the test here
    // rather than giving a misleading mismatch below.
    ASSERT_EQ(pick.chosen(), 0u);
    EXPECT_EQ(pick.wake_another(holding({{Resource::tiny_turn, c.tiny_turns}})), c.expected)
        << c.label;
  }
}

}  // namespace
