#pragma once
// Where the scheduler's entries come from: the next entry of the directory,
// a reader of one, and giving back the part of the archive no entry still
// to come reads. The scheduler knows nothing else of the archive, so that a
// source that grows while a download runs can take this one's place.

#include <cstdint>

#include "support/result.hpp"
#include "zip/archive.hpp"

namespace launcher::install::extraction {

class EntrySource {
 public:
  // The entries there are.
  virtual std::uint64_t size() const = 0;
  // Entry `index`, asked in order, under the scheduler's lock.
  virtual support::Result<zip::Entry> entry(std::uint64_t index) = 0;
  // A reader of `entry`'s data, on any thread, without the lock.
  virtual support::Result<zip::EntryReader> open(const zip::Entry& entry) const = 0;
  // An offset below which nothing is read for the entries from `index`
  // (that is `entry`) on, under the lock.
  virtual std::uint64_t unread_below(std::uint64_t index, const zip::Entry& entry) const = 0;
  // Gives bytes `from` to `to` of the archive back to the file system,
  // without the lock; false when it cannot.
  virtual bool discard(std::uint64_t from, std::uint64_t to) = 0;

 protected:
  ~EntrySource() = default;
};

// The entries of a whole zip archive on disk.
class ArchiveSource final : public EntrySource {
 public:
  explicit ArchiveSource(zip::Archive& archive) : archive_(archive) {}

  std::uint64_t size() const override { return archive_.size(); }
  support::Result<zip::Entry> entry(std::uint64_t index) override { return archive_.entry(index); }
  support::Result<zip::EntryReader> open(const zip::Entry& entry) const override {
    return archive_.open_entry(entry);
  }
  std::uint64_t unread_below(std::uint64_t index, const zip::Entry& entry) const override {
    return archive_.unread_below(index, entry.local_header_offset);
  }
  bool discard(std::uint64_t from, std::uint64_t to) override {
    return archive_.file().discard(from, to);
  }

 private:
  zip::Archive& archive_;
};

}  // namespace launcher::install::extraction
