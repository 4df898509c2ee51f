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
