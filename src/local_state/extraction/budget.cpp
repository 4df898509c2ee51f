/*
 * Charges an amount to the total and to one entry's share together, and takes both back in
 * give_back, which the destructor and move assignment also go through.
 */
#include "local_state/extraction/budget.hpp"

#include <algorithm>

#include "local_state/extraction/perturb.hpp"

namespace launcher::install::extraction {

bool Budgets::all_back() const {
  return std::ranges::all_of(usage.amounts, [](std::uint64_t held) { return held == 0; });
}

Reservation::Reservation(Budgets& budgets, Resource what, std::uint64_t amount, Usage& entry)
    : budgets_(&budgets), what_(what), amount_(amount), entry_(&entry) {
  budgets.count(what) += amount;
  entry[what] += amount;
}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    if (kept(Point::moved_over_gives_back)) give_back();
    // The emptied source has nothing left to give back when it is destroyed.
    budgets_ = std::exchange(other.budgets_, nullptr);
    what_ = other.what_;
    amount_ = other.amount_;
    entry_ = other.entry_;
  }
  return *this;
}

void Reservation::grow(std::uint64_t more) {
  budgets_->count(what_) += more;
  (*entry_)[what_] += more;
  // give_back subtracts this sum, so a reservation of 0 grown by 5 and then 7 returns 12.
  amount_ += more;
}

void Reservation::give_back() {
  // Cleared first, so that a second call, such as the destructor's after an early give-back, does
  // nothing.
  Budgets* budgets = std::exchange(budgets_, nullptr);
  if (!budgets) return;
  std::uint64_t& total = budgets->count(what_);
  // Read before subtracting: with 10 held, 4 of them this entry's, returning 3 reports 10, 4 and
  // 3.
  const std::uint64_t before = total;
  if (kept(Point::give_back_total)) total -= amount_;
  std::uint64_t& share = (*entry_)[what_];
  const std::uint64_t entry_before = share;
  if (kept(Point::give_back_share)) share -= amount_;
  if (budgets->listener && kept(Point::tell_give_back))
    budgets->listener->given_back(what_, before, entry_before, amount_);
}

}  // namespace launcher::install::extraction
