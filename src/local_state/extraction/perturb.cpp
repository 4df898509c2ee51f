/*
 * Compiled only into the perturbed build, this supplies random pauses, a count of fruitless rounds
 * and the run-time removal of one named point. The checks end in stalled(), which prints the
 * reason and aborts. The random generator and the wait counter are per thread, so neither needs a
 * lock.
 */
#include "local_state/extraction/perturb.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>
#include <thread>

namespace launcher::install::extraction {

#ifdef LAUNCHER_EXTRACT_PERTURBED

namespace {

std::minstd_rand& random_of_thread() {
  thread_local std::minstd_rand random{std::random_device{}()};
  return random;
}

}  // namespace

void pause_here() {
  std::minstd_rand& random = random_of_thread();
  const unsigned roll = random() % 8;
  if (roll < 3) return;
  if (roll < 5) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
}

void pause_long() {
  std::this_thread::sleep_for(std::chrono::microseconds(random_of_thread()() % 4000));
}

void RepeatLimit::count(bool again, const char* what) {
  // One round that gets on clears the run. With a limit of 3, the fourth repeat in a row ends the
  // process.
  in_a_row_ = again ? in_a_row_ + 1 : 0;
  if (in_a_row_ > most_) stalled(how_, what);
}

void count_wait(bool without_waiting, const char* what) {
  // Far more than a helper taking offers meant for another ever comes to.
  thread_local RepeatLimit waits(100'000, "going round without waiting");
  waits.count(without_waiting, what);
}

bool removed(Point point) {
  // The environment is read once, on the first call. NAMES and Point expand the same list, so an
  // index here equals the enumerator's value, and -1 matches no point.
  static const int CHOSEN = [] {
    static constexpr std::string_view NAMES[] = {
#define LAUNCHER_POINT_NAME(name) #name,
        LAUNCHER_EXTRACTION_POINTS(LAUNCHER_POINT_NAME)
#undef LAUNCHER_POINT_NAME
    };
    const char* name = std::getenv("LAUNCHER_EXTRACT_REMOVE");
    if (name == nullptr || *name == '\0') return -1;
    for (std::size_t i = 0; i < std::size(NAMES); ++i) {
      if (NAMES[i] == name) return static_cast<int>(i);
    }
    stalled("no such point to take out", name);
  }();
  return CHOSEN == static_cast<int>(point);
}

void stalled(const char* how, const char* what) {
  std::fprintf(stderr, "extraction stalled: %s: %s\n", how, what);
  std::fflush(stderr);
  std::abort();
}

#endif

}  // namespace launcher::install::extraction
