// The scheduler's writer side: starting and ending the extraction, the
// writer's loop, and the signals both sides share (the test mode's checks
// are in extraction/audit.cpp).

#include "local_state/extraction/scheduler.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <system_error>
#include <utility>

#include "support/files.hpp"
#include "support/io_error.hpp"

namespace launcher::install::extraction {

namespace {

// An archive that is used up gives its read part back in steps of this.
constexpr std::uint64_t DISCARD_STEP = 4u << 20;

// Failures that the unnamed files may have caused by holding space or
// descriptors that one worker would not hold.
bool is_out_of_room(int error_number) {
  return error_number == ENOSPC || error_number == EDQUOT || error_number == EMFILE ||
         error_number == ENFILE;
}

std::string top_of(const std::filesystem::path& destination) {
  std::string top = destination.string();
  if (!top.empty() && top.back() != '/') top += '/';
  return top;
}

}  // namespace

Scheduler::Scheduler(EntrySource& source, const std::filesystem::path& destination,
                     unsigned workers, Unpacking how)
    : source_(source),
      destination_(top_of(destination)),
      folds_case_(support::folds_case(destination)),
      writer_(destination_, how.start_writeback),
      discard_(how.discard_read_archive),
      before_writing_(std::move(how.before_writing)) {
  budgets_.listener = this;
  // With more than one worker, each decodes on a helper thread and the
  // writer, which mostly waits, writes or links, comes on top: measured on
  // two processors, that is twice as fast as the writer taking a share.
  std::uint64_t helpers =
      std::min<std::uint64_t>(workers > 1 ? workers : 0, source.size() > 0 ? source.size() - 1 : 0);
  // A thread that cannot be started leaves its share to the others, and
  // with none at all the calling thread does everything. The limits
  // follow the threads there are; they wait for them here.
  Lock lock(mutex_);
  helpers_.start(helpers);
  limits_ = limits_for(helpers_.size());
  participants_ = helpers_.size() + 1;
}

Scheduler::~Scheduler() {
  {
    Lock lock(mutex_);
    helpers_.stop();
  }
  helpers_.join();
  window_.clear();
  assert(budgets_.all_back() && "every reservation is given back");
}

support::Result<void> Scheduler::run() {
  Lock lock(mutex_);
  while (head_ < source_.size()) {
    writer_came_round();
    if (window_.empty()) add_slot();
    Slot& slot = *window_.front();
    if (discard_ && slot.plan.phase != Phase::failed) discard_read(slot.entry, lock);
    if (slot.plan.phase == Phase::unopened) {
      if (guard(Point::writer_waits_open, slot.plan.busy, false)) {
        writer_wait(lock, "a helper to open the entry being written",
                    [&] { return guard(Point::wait_head_opened, !slot.plan.busy, true); });
      } else {
        advance(slot, lock);
      }
      continue;
    }
    support::Result<void> done;
    switch (slot.plan.phase) {
      case Phase::failed:
        return support::fail(slot.failure);
      case Phase::skipped:
        break;
      case Phase::directory:
        if (auto ready = before_first_write(lock); !ready) return ready;
        done = retrying_for_room(lock, [&] { return writer_.make_directory(slot.entry.name); });
        break;
      default: {
        auto written = slot.staged ? link_staged(slot, lock) : write_file(slot, lock);
        // Given up for lack of room: the entry is opened again.
        if (!written) continue;
        done = std::move(*written);
        break;
      }
    }
    if (!done) return done;
    window_.pop_front();
    ++head_;
    if (settled_lead_ > 0 && kept(Point::settled_follows_head)) --settled_lead_;
    // Helpers held back by a full window are woken once it has room for a
    // batch of entries, not for each one: with tiny entries a wake-up per
    // entry costs more than their decoding saves.
    if (window_.size() + WINDOW_REFILL == MAX_WINDOW && kept(Point::wake_window_room)) {
      helpers_.offer();
    }
  }
  return {};
}

// A new slot for the next entry of the directory, at the window's end.
void Scheduler::add_slot() {
  auto slot = std::make_unique<Slot>();
  auto entry = source_.entry(next_++);
  if (entry) {
    slot->entry = std::move(*entry);
    slot->plan.size = slot->entry.uncompressed_size;
  } else {
    move_to(slot->plan, Phase::failed);
    slot->failure = entry.failure().message;
  }
  window_.push_back(std::move(slot));
}

// The part of the archive that no entry from the head on reads goes back
// to the file system: a download and its unpacked files need not fit side
// by side, and a file system in memory gets its memory back.
void Scheduler::discard_read(const zip::Entry& head, Lock& lock) {
  std::uint64_t below = source_.unread_below(head_, head);
  below -= below % DISCARD_STEP;
  if (below < discarded_ + DISCARD_STEP) return;
  bool done = false;
  {
    Unlocked unlocked(lock);
    done = source_.discard(discarded_, below);
  }
  discard_ = done;
  discarded_ = below;
}

// The entry's data from its chunks, decoded here when no helper is on it.
std::optional<support::Result<void>> Scheduler::write_file(Slot& slot, Lock& lock) {
  if (auto ready = before_first_write(lock); !ready) return ready;
  support::FileDescriptor fd;
  auto opened = retrying_for_room(lock, [&]() -> support::Result<void> {
    auto file = writer_.open_file(slot.entry.name);
    if (!file) return file.failure();
    fd = std::move(*file);
    return {};
  });
  if (!opened) return opened;
  support::Result<void> outcome;
  while (true) {
    if (!slot.chunks.empty()) {
      Chunk chunk = std::move(slot.chunks.front());
      slot.chunks.pop_front();
      const iovec piece = chunk.piece(chunk.size);
      std::size_t done = 0;
      outcome = retrying_for_room(
          lock, [&] { return support::write_all(fd.get(), std::span(&piece, 1), done); });
      release(std::move(chunk));
      if (!outcome) break;
    } else if (slot.plan.phase == Phase::ended) {
      if (!slot.failure.empty()) outcome = support::fail(slot.failure);
      break;
    } else {
      decode_or_wait(slot, lock);
    }
  }
  Unlocked unlocked(lock);
  return writer_.close_file(std::move(fd), std::move(outcome));
}

// An entry decoded into an unnamed file: once it is complete, it is linked
// in under its name. A name already taken (one worker would truncate that
// file and write it anew) and any other refusal to link go the way of the
// chunks instead, decoded anew. A refusal for any other reason than the name
// (no /proc, say) would meet every later entry too: staging stops, rather
// than each of them being decoded twice.
std::optional<support::Result<void>> Scheduler::link_staged(Slot& slot, Lock& lock) {
  while (guard(Point::link_waits_end, slot.plan.phase != Phase::ended, true) &&
         guard(Point::link_waits_staged, slot.staged.has_value(), true)) {
    decode_or_wait(slot, lock);
  }
  if (!slot.staged) return std::nullopt;
  if (auto ready = before_first_write(lock); !ready) return ready;
  Writer::Linked linked = Writer::Linked::no;
  {
    Unlocked unlocked(lock);
    linked = writer_.link(slot.staged->file, slot.entry.name);
  }
  if (guard(Point::no_room_stops_staging, linked == Writer::Linked::no_room, false) ||
      guard(Point::refusal_stops_staging, linked == Writer::Linked::unable, false)) {
    stop_staging(lock);
  }
  if (linked != Writer::Linked::yes) {
    if (slot.staged && kept(Point::unlinked_unstaged)) unstage(slot);
    return std::nullopt;
  }
  slot.staged.reset();
  if (!slot.failure.empty()) return support::fail(slot.failure);
  return support::Result<void>{};
}

// The caller's look just before the destination first changes, once, and
// without the lock: the helpers go on decoding meanwhile.
support::Result<void> Scheduler::before_first_write(Lock& lock) {
  if (!before_writing_) return {};
  const auto look = std::exchange(before_writing_, nullptr);
  Unlocked unlocked(lock);
  return look();
}

// A helper decodes the entry being written while the writer writes what
// is already there (measured faster than the writer doing both); with a
// single helper (the others could not be started) or none, the writer
// decodes it too, and so it does an entry of one chunk, which it decodes
// sooner than a helper could be woken for it.
void Scheduler::decode_or_wait(Slot& slot, Lock& lock) {
  if (guard(Point::writer_decodes_when_may, can_advance(slot), true)) {
    if (guard(Point::writer_decodes_alone, helpers_.size() <= 1, false) ||
        guard(Point::writer_decodes_one_chunk, slot.plan.size < CHUNK_SIZE, false)) {
      return advance(slot, lock);
    }
    if (kept(Point::wake_head_waits)) helpers_.offer();
  }
  const std::uint64_t seen = slot.steps;
  writer_wait(lock, "the entry being written to change",
              [&] { return guard(Point::wait_head_changed, slot.steps != seen, true); });
}

// No more unnamed files: those not being written to now are given up here,
// the others by their helper when its chunk or piece is done; returns once
// none is left.
void Scheduler::stop_staging(Lock& lock) {
  staging_ = false;
  std::uint64_t& files = budgets_.usage[Resource::staged_file];
  while (files > 0) {
    for (auto& slot : window_) {
      if (slot->staged && guard(Point::stop_staging_idle_only,
                                !slot->plan.busy && slot->plan.pieces.running == 0, true)) {
        unstage(*slot);
      }
    }
    if (files == 0) break;
    const std::uint64_t seen = files;
    writer_wait(lock, "a helper to give up an unnamed file",
                [&] { return guard(Point::wait_unstaged, files < seen, true); });
  }
}

// Runs `operation` without the lock. When it runs out of space or
// descriptors while unnamed files hold some, they are given up and it runs
// once more.
template <class Operation>
support::Result<void> Scheduler::retrying_for_room(Lock& lock, Operation operation) {
  support::Result<void> outcome;
  {
    Unlocked unlocked(lock);
    outcome = operation();
  }
  if (guard(Point::retry_for_room,
            outcome || budgets_.usage[Resource::staged_file] == 0 ||
                !is_out_of_room(outcome.error_number()),
            true)) {
    return outcome;
  }
  stop_staging(lock);
  Unlocked unlocked(lock);
  return operation();
}

void Scheduler::changed(Slot& slot) {
  ++slot.steps;
  if (is_head(slot) && kept(Point::wake_head_changed)) wake_writer();
}

void Scheduler::wake_writer() { writer_wake_.notify_one(); }

void Scheduler::given_back(Resource what, std::uint64_t before, std::uint64_t entry_before,
                           std::uint64_t amount) {
  switch (what) {
    case Resource::chunk_memory:
      if ((crosses_half(entry_before, amount, ENTRY_READ_AHEAD) ||
           crosses_half(before, amount, limits_.read_ahead)) &&
          kept(Point::wake_chunk_memory_half)) {
        helpers_.offer();
      }
      return;
    case Resource::staged_file:
      // stop_staging() waits for the count to fall.
      if (kept(Point::wake_staged_count_fell)) wake_writer();
      return;
    default:
      // Helpers stopped by the other budgets look again whenever a chunk's
      // memory wakes them or they finish what they are on.
      return;
  }
}

}  // namespace launcher::install::extraction
