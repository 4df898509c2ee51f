#pragma once
// The helper threads of an extraction, as a worker pool keeps its workers:
// each takes the next step the scheduler gives it (Scheduler::next_step)
// and, when there is none, waits for an offer: one wait, one predicate.
// Which step comes next is the scheduler's decision; the helpers own only
// their threads, which of them are idle, and the offers that wake one.
//
// Who owns what: threads_, the writer thread (start and join); the rest,
// the scheduler's lock.

#include <condition_variable>
#include <cstdint>
#include <thread>
#include <vector>

namespace launcher::install::extraction {

class Scheduler;

// A condition variable; the test mode also counts its signals, to tell a
// lost one from a waiter let run late.
struct Wake {
  std::condition_variable cv;
#ifdef LAUNCHER_EXTRACT_PERTURBED
  std::uint64_t signals = 0;
  void notify_one() {
    ++signals;
    cv.notify_one();
  }
  void notify_all() {
    ++signals;
    cv.notify_all();
  }
#else
  void notify_one() { cv.notify_one(); }
  void notify_all() { cv.notify_all(); }
#endif
};

class Helpers {
 public:
  explicit Helpers(Scheduler& scheduler) : scheduler_(scheduler) {}
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;

  // Up to `count` threads, under the lock: one that cannot be started
  // leaves its share to the others.
  void start(std::uint64_t count);
  std::size_t size() const { return threads_.size(); }
  // Wakes one idle helper because something freed room or budget; each
  // one that finds work wakes the next if there is more. Under the lock.
  void offer();
  // Each ends once its step is done: asked under the lock, waited for
  // without it.
  void stop();
  void join();

 private:
  void help();

  Scheduler& scheduler_;
  std::vector<std::thread> threads_;
  Wake wake_;
  unsigned idle_ = 0;
  unsigned offered_ = 0;  // idle helpers woken and not yet up
  bool stopping_ = false;
};

}  // namespace launcher::install::extraction
