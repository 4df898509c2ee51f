#pragma once
// The helper threads of an extraction, as a worker pool keeps its workers:
// each takes the next step its work gives it and, when there is none,
// waits for an offer: one wait, one predicate. Which step comes next is
// the work's (the scheduler's) decision; the helpers own only their
// threads, which of them are idle, and the offers that wake one.
//
// Who owns what: threads_, the writer thread (start and join); the rest,
// the work's lock.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace launcher::install::extraction {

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

// What the helpers work for: the lock they share with it, the steps it
// gives them and how they wait, each called with the lock held.
class HelperWork {
 public:
  using Lock = std::unique_lock<std::mutex>;
  virtual std::mutex& mutex() = 0;
  // Takes one step, letting the lock go for the work; false when none may
  // be taken now.
  virtual bool take_step(Lock& lock) = 0;
  // Waits on `wake` until `offered`.
  virtual void idle(Wake& wake, Lock& lock, const std::function<bool()>& offered) = 0;
  // A helper failed; it and the others end.
  virtual void failed(std::exception_ptr fault) = 0;
  // A helper ends, and can no longer wake the others.
  virtual void ended() = 0;

 protected:
  ~HelperWork() = default;
};

class Helpers {
 public:
  explicit Helpers(HelperWork& work) : work_(work) {}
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

  HelperWork& work_;
  std::vector<std::thread> threads_;
  Wake wake_;
  unsigned idle_ = 0;
  unsigned offered_ = 0;  // idle helpers woken and not yet up
  bool stopping_ = false;
};

}  // namespace launcher::install::extraction
