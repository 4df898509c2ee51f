#include "local_state/extraction/budget.hpp"

namespace launcher::install::extraction {

std::uint64_t& Budgets::count(Resource what) {
  switch (what) {
    case Resource::chunk_memory:
      return usage.chunk_memory;
    case Resource::decoder_memory:
      return usage.decoder_memory;
    case Resource::live_reader:
      return usage.live_readers;
    case Resource::staged_file:
      return usage.staged_files;
    case Resource::staged_bytes:
      return usage.staged_bytes;
    case Resource::tiny_turns:
      break;
  }
  return usage.tiny_turns;
}

bool Budgets::all_back() const {
  return usage.chunk_memory == 0 && usage.decoder_memory == 0 && usage.live_readers == 0 &&
         usage.staged_files == 0 && usage.staged_bytes == 0 && usage.tiny_turns == 0;
}

Reservation::Reservation(Budgets& budgets, Resource what, std::uint64_t amount,
                         std::uint64_t* entry)
    : budgets_(&budgets), what_(what), amount_(amount), entry_(entry) {
  budgets.count(what) += amount;
  if (entry_) *entry_ += amount;
}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    give_back();
    budgets_ = std::exchange(other.budgets_, nullptr);
    what_ = other.what_;
    amount_ = other.amount_;
    entry_ = other.entry_;
  }
  return *this;
}

void Reservation::grow(std::uint64_t more) {
  budgets_->count(what_) += more;
  if (entry_) *entry_ += more;
  amount_ += more;
}

void Reservation::give_back() {
  Budgets* budgets = std::exchange(budgets_, nullptr);
  if (!budgets) return;
  std::uint64_t& total = budgets->count(what_);
  const std::uint64_t before = total;
  total -= amount_;
  std::uint64_t entry_before = 0;
  if (entry_) {
    entry_before = *entry_;
    *entry_ -= amount_;
  }
  if (budgets->listener) budgets->listener->given_back(what_, before, entry_before, amount_);
}

}  // namespace launcher::install::extraction
