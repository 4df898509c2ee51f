#pragma once
// Scoped reservations of the extraction's budgets: each takes its amount
// when made and gives it back when dropped, telling the listener once, so
// that no path can forget either. Reservations are made, moved and dropped
// under the scheduler's lock.

#include <cstdint>
#include <utility>

#include "local_state/extraction/plan.hpp"

namespace launcher::install::extraction {

// Told of every give-back: `before` is the total held until then and
// `entry_before` the entry's own share.
class BudgetListener {
 public:
  virtual void given_back(Resource what, std::uint64_t before, std::uint64_t entry_before,
                          std::uint64_t amount) = 0;

 protected:
  ~BudgetListener() = default;
};

struct Budgets {
  Usage usage;
  BudgetListener* listener = nullptr;

  std::uint64_t& count(Resource what) { return usage[what]; }
  bool all_back() const;
};

// Every reservation is an entry's: the amount is charged to the total and
// to the entry's own share (SlotPlan::held) alike, so the shares always add
// up to the totals.
class Reservation {
 public:
  Reservation() = default;
  Reservation(Budgets& budgets, Resource what, std::uint64_t amount, Usage& entry);
  Reservation(Reservation&& other) noexcept
      : budgets_(std::exchange(other.budgets_, nullptr)),
        what_(other.what_),
        amount_(other.amount_),
        entry_(other.entry_) {}
  Reservation& operator=(Reservation&& other) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() { give_back(); }

  explicit operator bool() const { return budgets_ != nullptr; }
  std::uint64_t amount() const { return amount_; }
  // Takes `more` on top, for data that grows while it is held.
  void grow(std::uint64_t more);
  void give_back();

 private:
  Budgets* budgets_ = nullptr;
  Resource what_ = Resource::chunk_memory;
  std::uint64_t amount_ = 0;
  Usage* entry_ = nullptr;
};

}  // namespace launcher::install::extraction
