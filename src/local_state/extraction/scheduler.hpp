#pragma once
// The one scheduler of an extraction: it alone holds the lock, and the
// writer's condition variable (the helpers keep theirs). The calling thread is the writer (run());
// helper threads (helpers.hpp) open and decode entries ahead of it, taking the steps it gives them
// (next_step()). What reaches the disk is what unpacking one entry after another would leave at
// every moment: only the writer touches the destination, in directory order, and a later entry only
// once every earlier one is complete.
//
// Who owns what. "lock": read and written only with mutex_ held.
//   source_, destination_, limits_                  set before any helper looks; then read-only
//   participants_                           lock: set at the start, less one as a helper ends
//   folds_case_                             set before any helper looks; then read-only
//   writer_, discard_, discarded_,          the writer thread alone
//     before_writing_
//   helpers_                                see helpers.hpp
//   window_, head_, next_, settled_lead_    lock; the source's directory walk too
//   each slot's plan, chunks, failure,      lock
//     reservations, staged and steps
//   a slot's reader, and the data of the    the one thread on it, without the lock:
//     chunk being filled                      the slot is `busy` meanwhile
//   a slot's staged file descriptor         lock to make or drop; written without it by
//                                             the thread that has the slot busy, or by
//                                             each piece running (`pieces.running`)
//   budgets_, spare_, staging_, fault_      lock
//   sleepers_, writer_rounds_ (test mode)   lock

#include <sys/uio.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "local_state/extraction/budget.hpp"
#include "local_state/extraction/helpers.hpp"
#include "local_state/extraction/perturb.hpp"
#include "local_state/extraction/plan.hpp"
#include "local_state/extraction/source.hpp"
#include "local_state/extraction/staged.hpp"
#include "local_state/extraction/unpacking.hpp"
#include "local_state/extraction/writer.hpp"
#include "zip/archive.hpp"

namespace launcher::install::extraction {

struct Chunk {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t capacity = 0;
  std::size_t size = 0;
  Reservation memory;  // its capacity, for its entry and in total

  // Its buffer: a spare one handed over under the lock, or made here, by
  // the thread filling it, without the lock.
  std::uint8_t* buffer() {
    if (!data) data = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    return data.get();
  }
  // Its first `bytes`, as one piece for support::write_all.
  iovec piece(std::size_t bytes) const { return {data.get(), bytes}; }
};

// An entry's unnamed file and what it holds of the budgets.
struct Staged {
  StagedFile file;
  Reservation count;  // one staged file
  Reservation bytes;  // its data so far
};

// An entry being decoded in pieces, side by side, into its unnamed file.
struct InPieces {
  zip::Pieces pieces;
  std::vector<std::uint32_t> crcs;  // of each piece once it has ended
};

struct Slot {
  zip::Entry entry;
  SlotPlan plan;
  std::string failure;                     // for a failed entry, or one that ended badly
  std::uint64_t steps = 0;                 // counts the changes the writer waits for
  std::optional<zip::EntryReader> reader;  // while a file's data is not all decoded
  std::deque<Chunk> chunks;                // decoded, not yet written
  std::optional<Staged> staged;            // where the data goes instead of `chunks`
  std::unique_ptr<InPieces> pieces;        // instead of `reader`, with `staged`
  Reservation reading;                     // one live reader, from opening to the end
  Reservation decoder;                     // the reader's decoder memory, while it decodes
};

class Scheduler final : BudgetListener, HelperWork {
 public:
  Scheduler(EntrySource& source, const std::filesystem::path& destination, unsigned workers,
            Unpacking how);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  ~Scheduler();

  // The writer, on the calling thread: the entries in order, each to the
  // end before the next is touched.
  support::Result<void> run();

 private:
  // The lock let go for the work of one scope, and taken again at its end.
  class Unlocked {
   public:
    explicit Unlocked(Lock& lock) : lock_(lock) {
      lock_.unlock();
      pause_here();
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;
    ~Unlocked() { lock_.lock(); }

   private:
    Lock& lock_;
  };

  // extraction/scheduler.cpp: the writer's side.
  void add_slot();
  void discard_read(const zip::Entry& head, Lock& lock);
  std::optional<support::Result<void>> write_file(Slot& slot, Lock& lock);
  std::optional<support::Result<void>> link_staged(Slot& slot, Lock& lock);
  support::Result<void> before_first_write(Lock& lock);
  void decode_or_wait(Slot& slot, Lock& lock);
  void stop_staging(Lock& lock);
  template <class Operation>
  support::Result<void> retrying_for_room(Lock& lock, Operation operation);

  // extraction/decode.cpp: the steps of a slot, taken by whichever thread.
  // The slot a helper takes next, added to the window as it goes; none
  // when no slot may go on.
  Slot* next_step();
  void advance(Slot& slot, Lock& lock);
  void open(Slot& slot, Lock& lock);
  void decode(Slot& slot, Lock& lock);
  void decode_piece(Slot& slot, Lock& lock);
  Chunk take_chunk(Slot& slot, std::uint64_t size);
  void release(Chunk chunk);
  void unstage(Slot& slot);

  // What the helpers see (helpers.hpp): its Lock is this one's too.
  std::mutex& mutex() override { return mutex_; }
  bool take_step(Lock& lock) override;
  void idle(Wake& wake, Lock& lock, const std::function<bool()>& offered) override {
    wait(wake, lock, "work to be offered", offered);
  }
  void failed(std::exception_ptr fault) override;
  void ended() override { --participants_; }

  // A reservation of the slot's entry (budget.hpp).
  Reservation reserve(Slot& slot, Resource what, std::uint64_t amount) {
    return {budgets_, what, amount, slot.plan.held};
  }
  bool is_head(const Slot& slot) const {
    return !window_.empty() && window_.front().get() == &slot;
  }
  bool can_advance(const Slot& slot) const {
    return extraction::can_advance(slot.plan, is_head(slot), budgets_.usage, limits_, staging_);
  }

  // The signals; each is given with the lock held, in the same step as the
  // change it tells of.
  void changed(Slot& slot);
  void wake_writer();
  void given_back(Resource what, std::uint64_t before, std::uint64_t entry_before,
                  std::uint64_t amount) override;

  // Waits on `wake` until `ready`, which names what it waits for.
  template <class Ready>
  void wait(Wake& wake, Lock& lock, const char* what, Ready ready);
  template <class Ready>
  void writer_wait(Lock& lock, const char* what, Ready ready);
#ifdef LAUNCHER_EXTRACT_PERTURBED
  void check_someone_awake(const char* what) const;
  // Every budget within its limit and holding at least what the slots show
  // in use.
  void audit(const char* where) const;
  // Ends the process once the writer comes round to the same entry too
  // many times in a row: it is opened, waited for or given up a few times
  // at most before it is written.
  void writer_came_round() {
    writer_rounds_.count(std::exchange(writer_round_head_, head_) == head_,
                         "the entry being written");
  }
#else
  void audit(const char* /*where*/) const {}
  void writer_came_round() {}
#endif

  EntrySource& source_;
  const std::string destination_;
  // Whether a case variant of the marker's name is the marker on this disk.
  const bool folds_case_;
  Writer writer_;
  bool discard_;
  std::uint64_t discarded_ = 0;
  std::function<support::Result<void>()> before_writing_;
  Limits limits_;
  std::size_t participants_ = 1;  // the threads that may still wake the others

  std::mutex mutex_;
  Wake writer_wake_;
  // Entries head_ to next_ - 1, in order.
  std::deque<std::unique_ptr<Slot>> window_;
  std::size_t settled_lead_ = 0;  // leading slots of the window that are settled
  std::uint64_t head_ = 0;
  std::uint64_t next_ = 0;
  Budgets budgets_;
  // Full-size chunk buffers kept for reuse: a fresh one's pages fault in
  // anew each time, which made one worker 8% slower on deflated builds.
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
  bool staging_ = true;
  std::exception_ptr fault_;
  Helpers helpers_{*this};
#ifdef LAUNCHER_EXTRACT_PERTURBED
  struct Sleeper {
    const char* what;
    std::function<bool()> ready;
  };
  std::vector<const Sleeper*> sleepers_;
  RepeatLimit writer_rounds_{1000, "going round without writing"};
  std::uint64_t writer_round_head_ = 0;
#endif
};

template <class Ready>
void Scheduler::wait(Wake& wake, Lock& lock, const char* what, Ready ready) {
#ifndef LAUNCHER_EXTRACT_PERTURBED
  (void)what;
  wake.cv.wait(lock, ready);
#else
  // A thread whose condition came true without a signal is found at its
  // next look, and one going to sleep as the last awake finds the rest.
  // A time-out with a signal given meanwhile is no proof of a lost one:
  // the standard library tells a time-out by the clock, so a waiter woken
  // but let run late looks timed out too.
  count_wait(ready(), what);
  const Sleeper me{what, ready};
  sleepers_.push_back(&me);
  std::uint64_t seen = wake.signals;
  while (!ready()) {
    check_someone_awake(what);
    if (wake.cv.wait_for(lock, std::chrono::milliseconds(20)) == std::cv_status::timeout &&
        wake.signals == seen && ready()) {
      stalled("not woken", what);
    }
    seen = wake.signals;
  }
  std::erase(sleepers_, &me);
#endif
}

template <class Ready>
void Scheduler::writer_wait(Lock& lock, const char* what, Ready ready) {
  wait(writer_wake_, lock, what,
       [&] { return guard(Point::wait_fault, fault_ != nullptr, false) || ready(); });
  if (fault_ && kept(Point::rethrow_fault)) std::rethrow_exception(fault_);
}

}  // namespace launcher::install::extraction
