// The steps of a slot, taken by the helpers and by the writer alike:
// opening entries and decoding them, a chunk or a piece at a time, with the
// lock let go for the work itself; and which slot a helper takes next.

#include <memory>

#include "local_state/extraction/scheduler.hpp"
#include "support/files.hpp"

namespace launcher::install::extraction {

namespace {

struct Filled {
  bool ended = false;
  std::string failure;
};

// Fills the chunk from the reader, to its end or the entry's.
Filled fill(zip::EntryReader& reader, Chunk& chunk) {
  while (chunk.size < chunk.capacity) {
    auto got = reader.read(std::span(chunk.buffer() + chunk.size, chunk.capacity - chunk.size));
    if (!got) return {.ended = true, .failure = got.failure().message};
    if (*got == 0) return {.ended = true};
    chunk.size += *got;
  }
  return {};
}

// Decodes piece `index` into `fd` at its place, through the chunk's
// buffer; its CRC-32 once it has all been read and checked.
std::optional<std::uint32_t> decode_piece_into(const zip::Pieces& pieces, std::size_t index, int fd,
                                               Chunk& chunk) {
  zip::PieceReader reader = pieces.reader(index);
  std::uint64_t at = pieces[index].offset;
  while (true) {
    auto got = reader.read(std::span(chunk.buffer(), chunk.capacity));
    if (!got) return std::nullopt;
    if (*got == 0) return reader.crc32();
    const iovec piece = chunk.piece(*got);
    std::size_t written = 0;
    if (!support::write_all(fd, std::span(&piece, 1), written, at)) return std::nullopt;
    at += *got;
  }
}

void plan_next_piece(SlotPlan& plan, const zip::Pieces& pieces) {
  PiecesAt& at = plan.pieces;
  if (at.next == at.count) return;
  at.next_memory = pieces[at.next].memory;
  at.next_size = pieces[at.next].size;
}

}  // namespace

// The nearest slot to the writer that may go on (see Pick), after adding
// entries to the window a batch at a time.
Slot* Scheduler::next_step() {
  for (std::size_t i = 0;
       i < WINDOW_REFILL && guard(Point::window_size, window_.size() < MAX_WINDOW, true) &&
       next_ < source_.size();
       ++i) {
    add_slot();
  }
  // The settled slots at the front are passed over for good, and the scan
  // ends a batch past the nearest one that may go on: with many tiny
  // entries in the window, looking at every one of them each time was most
  // of the helpers' work, all of it under the lock. A large entry further
  // off waits until the writer is nearer (measured: it costs no archive
  // anything).
  while (settled_lead_ < window_.size() && is_settled(window_[settled_lead_]->plan))
    ++settled_lead_;
  Pick pick;
  std::optional<std::size_t> first;
  for (std::size_t i = settled_lead_; i < window_.size(); ++i) {
    if (first && i - *first > WINDOW_REFILL && kept(Point::scan_stops)) break;
    const Slot& slot = *window_[i];
    if (!can_advance(slot)) continue;
    pick.consider(i, slot.plan, i == 0);
    if (!first) first = i;
  }
  const auto chosen = pick.chosen();
  if (!chosen) return nullptr;
  if (pick.wake_another(budgets_.usage) && kept(Point::wake_another)) helpers_.offer();
  return window_[*chosen].get();
}

bool Scheduler::take_step(Lock& lock) {
  Slot* slot = next_step();
  if (slot) advance(*slot, lock);
  return slot != nullptr;
}

// Reported on the calling thread, as if it had happened there.
void Scheduler::failed(std::exception_ptr fault) {
  fault_ = std::move(fault);
  if (kept(Point::wake_writer_fault)) wake_writer();
}

// Opens the slot's entry if that is still to do, else decodes one more
// chunk or piece of it; an entry of one chunk is decoded as soon as it is
// opened, in the same turn. Called with the lock held; it is let go for the
// work. Several threads may decode pieces of one entry at once, so those
// slots are never `busy`.
void Scheduler::advance(Slot& slot, Lock& lock) {
  if (slot.plan.route == Route::pieces) {
    decode_piece(slot, lock);
  } else {
    Reservation tiny;
    if (is_tiny(slot.plan, is_head(slot)) && kept(Point::reserve_tiny_turn)) {
      tiny = reserve(slot, Resource::tiny_turn, 1);
    }
    slot.plan.busy = true;
    if (slot.plan.phase == Phase::unopened) {
      open(slot, lock);
      slot.plan.busy = false;
      if (slot.plan.phase == Phase::decoding &&
          guard(Point::one_chunk_turn_chunks_only, slot.plan.route == Route::chunks, true) &&
          slot.plan.size < CHUNK_SIZE &&
          guard(Point::one_chunk_turn_when_may, can_advance(slot), true)) {
        slot.plan.busy = true;
        decode(slot, lock);
      }
    } else {
      decode(slot, lock);
    }
    slot.plan.busy = false;
  }
  audit("a step of an entry");
  if (kept(Point::wake_after_step)) changed(slot);
}

void Scheduler::open(Slot& slot, Lock& lock) {
  const zip::Entry& entry = slot.entry;
  const bool usable = is_usable_name(entry.name, folds_case_);
  const bool directory = is_directory_name(entry.name);
  Reservation reading;
  if (usable && !directory && kept(Point::reserve_live_reader)) {
    reading = reserve(slot, Resource::live_reader, 1);
  }
  // The entry is opened even when its name is unusable, so that its own
  // failure is still reported in its place.
  auto reader = [&] {
    Unlocked unlocked(lock);
    return source_.open(entry);
  }();
  if (!reader) {
    move_to(slot.plan, Phase::failed);
    slot.failure = reader.failure().message;
    return;
  }
  if (!usable) {
    move_to(slot.plan, Phase::skipped);
    return;
  }
  if (directory) {
    move_to(slot.plan, Phase::directory);
    return;
  }
  // The phase is set only once the data's way is known, so the writer does
  // not start on the entry meanwhile.
  pause_here();
  Route route = Route::chunks;
  if (guard(Point::stage_when_plan_says,
            may_stage(slot.plan, is_head(slot), budgets_.usage, staging_), true)) {
    Reservation count = reserve(slot, Resource::staged_file, 1);
    std::optional<StagedFile> made;
    zip::Pieces pieces;
    {
      Unlocked unlocked(lock);
      made = StagedFile::make(destination_, entry.name, entry.uncompressed_size);
      if (made) pieces = reader->pieces();
      // Staging may be given up meanwhile: the test mode holds this open.
      pause_long();
    }
    // Refused, or staging was given up meanwhile: the count goes back.
    if (made && guard(Point::keep_file_while_staging, staging_, true)) {
      slot.staged.emplace(Staged{.file = std::move(*made),
                                 .count = std::move(count),
                                 .bytes = reserve(slot, Resource::staged_bytes, 0)});
      if (!pieces.empty()) {
        slot.plan.pieces = {.count = pieces.size()};
        slot.pieces = std::make_unique<InPieces>();
        slot.pieces->crcs.resize(pieces.size());
        slot.pieces->pieces = std::move(pieces);
        plan_next_piece(slot.plan, slot.pieces->pieces);
        move_to(slot.plan, Phase::decoding, Route::pieces);
        slot.reading = std::move(reading);
        return;
      }
      route = Route::staged;
    }
  }
  move_to(slot.plan, Phase::decoding, route);
  slot.reading = std::move(reading);
  slot.reader.emplace(std::move(*reader));
  slot.plan.decoder_memory = slot.reader->decoder_memory();
}

void Scheduler::decode(Slot& slot, Lock& lock) {
  if (!slot.decoder && kept(Point::reserve_decoder)) {
    slot.decoder = reserve(slot, Resource::decoder_memory, slot.plan.decoder_memory);
  }
  // Small entries take a chunk of just their size (one byte more, so that
  // the end is seen in the same chunk).
  Chunk chunk = take_chunk(slot, slot.entry.uncompressed_size + 1);
  Filled filled;
  bool staged_failed = false;
  {
    Unlocked unlocked(lock);
    filled = fill(*slot.reader, chunk);
    if (slot.staged && chunk.size > 0) {
      const iovec piece = chunk.piece(chunk.size);
      std::size_t written = 0;
      staged_failed = !support::write_all(slot.staged->file.fd(), std::span(&piece, 1), written);
    }
    // The decoder's memory goes back before the budget is given back.
    if (filled.ended || staged_failed) slot.reader.reset();
  }
  if (slot.staged) {
    if (kept(Point::staged_bytes_grow)) slot.staged->bytes.grow(chunk.size);
    release(std::move(chunk));
    pause_here();
    if (guard(Point::failed_write_unstages, staged_failed, false) ||
        guard(Point::staging_off_unstages, !staging_, false)) {
      return unstage(slot);
    }
  } else if (chunk.size > 0) {
    slot.chunks.push_back(std::move(chunk));
  } else {
    release(std::move(chunk));
  }
  if (filled.ended) {
    move_to(slot.plan, Phase::ended);
    slot.failure = std::move(filled.failure);
    slot.decoder.give_back();
    slot.reading.give_back();
  }
}

// The next piece of the entry, decoded into its unnamed file at the
// piece's place. The last piece to finish settles the entry: the reader
// checks the whole from the pieces, and anything amiss sends the entry
// back to be decoded as one stream, which fails just as one worker would.
void Scheduler::decode_piece(Slot& slot, Lock& lock) {
  InPieces& work = *slot.pieces;
  const zip::Pieces& pieces = work.pieces;
  PiecesAt& at = slot.plan.pieces;
  const std::size_t index = at.next++;
  ++at.running;
  const std::uint64_t size = at.next_size;
  Reservation memory;
  if (kept(Point::reserve_piece_decoder)) {
    memory = reserve(slot, Resource::decoder_memory, at.next_memory);
  }
  slot.staged->bytes.grow(size);
  plan_next_piece(slot.plan, pieces);
  if (can_advance(slot) && kept(Point::wake_next_piece)) helpers_.offer();
  Chunk chunk = take_chunk(slot, size);
  const int fd = slot.staged->file.fd();
  std::optional<std::uint32_t> crc;
  {
    Unlocked unlocked(lock);
    crc = decode_piece_into(pieces, index, fd, chunk);
  }
  memory.give_back();
  release(std::move(chunk));
  --at.running;
  if (crc) {
    work.crcs[index] = *crc;
    ++at.done;
  } else {
    at.failed = true;
  }
  if (guard(Point::last_piece_settles, at.running > 0, false)) return;
  pause_here();
  if (guard(Point::failed_piece_unstages, at.failed, false) ||
      guard(Point::staging_off_unstages_pieces, !staging_, false)) {
    return unstage(slot);
  }
  if (guard(Point::pieces_all_done, at.done < at.count, false)) return;
  if (guard(Point::pieces_checked, !pieces.finish(work.crcs), false)) return unstage(slot);
  move_to(slot.plan, Phase::ended);
  slot.reading.give_back();
}

// A chunk of at most `size` bytes for the slot, counted in the budgets; its
// buffer is a spare one, or made as it is first filled (Chunk::buffer).
Chunk Scheduler::take_chunk(Slot& slot, std::uint64_t size) {
  Chunk chunk;
  chunk.capacity = static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 4096, CHUNK_SIZE));
  if (chunk.capacity == CHUNK_SIZE && !spare_.empty()) {
    chunk.data = std::move(spare_.back());
    spare_.pop_back();
  }
  chunk.memory = reserve(slot, Resource::chunk_memory, chunk.capacity);
  audit("a chunk taken");
  return chunk;
}

// A written (or empty) chunk's memory goes back as it is dropped; a
// full-size buffer is kept for the next chunk.
void Scheduler::release(Chunk chunk) {
  if (chunk.capacity == CHUNK_SIZE && chunk.data) spare_.push_back(std::move(chunk.data));
}

// The slot goes back to be opened again, its data through chunks; its
// unnamed file vanishes and every budget it held goes back.
void Scheduler::unstage(Slot& slot) {
  slot.staged.reset();
  slot.pieces.reset();
  slot.reader.reset();
  slot.decoder.give_back();
  slot.reading.give_back();
  move_to(slot.plan, Phase::unopened, Route::chunks);
  if (kept(Point::settled_reset_on_unstage)) settled_lead_ = 0;
  slot.plan.pieces = {};
  slot.plan.staging_refused = true;
  slot.failure.clear();
  if (kept(Point::offer_after_unstage)) helpers_.offer();
  if (kept(Point::wake_after_unstage)) changed(slot);
}

}  // namespace launcher::install::extraction
