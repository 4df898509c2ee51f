#pragma once
// The extraction's plan: what each entry in the window is at, what the
// budgets hold, and the decisions taken on them. Plain values and pure
// functions: the scheduler keeps them under its lock, and a test builds
// them by hand.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace launcher::install::extraction {

// Decoded data moves from the decoders to the writer in chunks of at most
// this size; smaller entries get a chunk of their own size.
inline constexpr std::size_t CHUNK_SIZE = 256u << 10;
// One entry may have this much decoded ahead of the writer...
inline constexpr std::size_t ENTRY_READ_AHEAD = 4u << 20;
// ...and all entries together this much per thread, up to a ceiling. The
// entry being written is not held to the total, so it can always go on.
inline constexpr std::size_t READ_AHEAD_PER_THREAD = 2u << 20;
inline constexpr std::size_t MAX_READ_AHEAD = 32u << 20;
// Dictionaries and windows of entries decoded ahead share this budget;
// the entry being written may always have its own.
inline constexpr std::uint64_t DECODER_BUDGET = 32u << 20;
// Entries looked at ahead of the writer, whatever their size, and the size
// from which an entry is started before those nearer the writer.
inline constexpr std::uint64_t LARGE_ENTRY = 16u << 20;
inline constexpr std::size_t MAX_WINDOW = 1024;
inline constexpr std::size_t WINDOW_REFILL = 64;  // entries added to it at a time
// Unnamed files ahead of the writer, in number and in bytes, and the free
// space below which none are made or linked.
inline constexpr std::size_t MAX_STAGED_FILES = 256;
inline constexpr std::uint64_t MAX_STAGED_BYTES = 1u << 30;
inline constexpr std::uint64_t STAGING_ROOM = 256u << 20;
// Entries from this size are decoded ahead into unnamed files: below it,
// making and linking one costs more than the writer writing the data.
inline constexpr std::uint64_t STAGE_FROM = CHUNK_SIZE;
// Entries below this size take less to decode than to write: a few helpers
// decoding them ahead keep up with the writer, and more would only contend
// for the lock.
inline constexpr std::uint64_t TINY_ENTRY = 16u << 10;
inline constexpr std::uint64_t TINY_TURNS = 2;  // tiny entries decoded ahead at once

// The limits that follow the number of helper threads there are.
struct Limits {
  std::size_t read_ahead = CHUNK_SIZE;  // chunks of all entries together
  std::size_t live_readers = 1;         // entries open at once
};
Limits limits_for(std::size_t helpers);

// The budgets, each taken and given back by a scoped reservation
// (budget.hpp). A new one is an enumerator here, its limit in limit_of()
// and the one place that takes it.
enum class Resource {
  chunk_memory,
  decoder_memory,  // of entries and pieces being decoded
  live_reader,     // a file opened and not yet decoded to the end
  staged_file,
  staged_bytes,
  tiny_turn,  // a tiny entry a helper opens and decodes now
};
inline constexpr std::size_t RESOURCES = 6;

// What the extraction holds of each budget at a moment.
struct Usage {
  std::array<std::uint64_t, RESOURCES> amounts{};

  std::uint64_t& operator[](Resource what) { return amounts[static_cast<std::size_t>(what)]; }
  std::uint64_t operator[](Resource what) const { return amounts[static_cast<std::size_t>(what)]; }
};

// What the entries other than the one being written may hold of `what`
// together; the entry being written goes past it by its own share.
std::uint64_t limit_of(Resource what, const Limits& limits);

enum class Phase {
  unopened,   // to be opened (again, once its unnamed file is given up)
  failed,     // cannot be read: the writer stops with its failure
  skipped,    // its name is unusable
  directory,  // a directory entry
  decoding,   // a file whose data is still coming
  ended,      // a file whose data is all decoded; `failure` tells how it ended
};

// Where a file's data goes: chunks the writer writes, an unnamed file the
// writer links, or that unnamed file in pieces decoded side by side.
enum class Route { chunks, staged, pieces };

// An entry's life cycle. A slot's phase and route change only through
// move_to(), always under the scheduler's lock, and only as this table
// says; the test mode ends the process on any other change.
//
//   from             to                 by                 when
//   unopened         failed             who adds the slot  its directory record is unreadable
//   unopened         failed, skipped,   the thread         it cannot be opened, its name is
//                      directory          opening it         unusable, it names a directory
//   unopened         decoding, with     the thread         its data's way is known
//                      any route          opening it
//   decoding         ended              the thread that    (for pieces, the last to finish)
//                                         decoded the end
//   decoding, ended  unopened, chunks   who gives up its   its route was staged or pieces
//                                         unnamed file
bool may_move(Phase from, Route from_route, Phase to, Route to_route);

// The pieces of an entry decoded side by side.
struct PiecesAt {
  std::size_t count = 0;
  std::size_t next = 0;  // the first not yet started
  std::size_t running = 0;
  std::size_t done = 0;
  bool failed = false;
  // Those of piece `next`.
  std::uint64_t next_memory = 0;
  std::uint64_t next_size = 0;
};

// One entry between being read from the directory and being written.
struct SlotPlan {
  Phase phase = Phase::unopened;
  Route route = Route::chunks;
  bool busy = false;                 // a thread is opening it or decoding a chunk of it
  bool staging_refused = false;      // its unnamed file was given up once
  std::uint64_t size = 0;            // of the entry's data
  std::uint64_t decoder_memory = 0;  // its reader's, once opened
  Usage held;                        // of each budget, by this entry's reservations
  PiecesAt pieces;
};

// The one way a slot's phase and route change (see may_move).
void move_to(SlotPlan& slot, Phase to, Route route);
inline void move_to(SlotPlan& slot, Phase to) { move_to(slot, to, slot.route); }

// Whether the slot may be opened, or decoded one chunk or piece further,
// now. `head`: it is the entry being written.
bool can_advance(const SlotPlan& slot, bool head, const Usage& usage, const Limits& limits,
                 bool staging);

// Whether no helper will advance the slot again (unless its unnamed file
// is given up, which makes it unopened again).
bool is_settled(const SlotPlan& slot);

// Whether the slot, ahead of the writer, counts as a tiny entry at work
// while a helper opens and decodes it.
bool is_tiny(const SlotPlan& slot, bool head);

// Whether an entry just opened ahead of the writer gets an unnamed file.
bool may_stage(const SlotPlan& slot, bool head, const Usage& usage, bool staging);

// Whether giving back `freed` of `held` brings it to half of `limit` or
// below, where helpers stopped by that limit are woken: a wake-up for every
// chunk would cost about as much as writing it.
bool crosses_half(std::uint64_t held, std::uint64_t freed, std::uint64_t limit);

// Which slot a helper takes next, from those that may advance, seen in
// window order: the nearest the writer, unless that one is still to be
// opened and a large entry is too (one large entry alone can take longer
// than all the rest, so it starts early).
class Pick {
 public:
  void consider(std::size_t index, const SlotPlan& slot, bool head);
  std::optional<std::size_t> chosen() const;
  // Whether another slot could advance too once the chosen one is taken,
  // so that one more helper is woken.
  bool wake_another(const Usage& usage) const;

 private:
  std::optional<std::size_t> first_;
  bool first_unopened_ahead_ = false;
  bool first_tiny_ = false;
  std::optional<std::size_t> largest_;
  std::uint64_t largest_size_ = 0;
  std::size_t count_ = 0;
  std::size_t tiny_ = 0;
};

}  // namespace launcher::install::extraction
