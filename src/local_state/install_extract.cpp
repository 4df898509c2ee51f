// Unpacking the build archive into the game directory.
//
// Entries are decoded on every core the process may use, but what reaches
// the disk is what unpacking one entry after another would leave at every
// moment: only the calling thread writes, in directory order, and a later
// entry is touched only once every earlier one is complete. A failure, or
// the process being killed, therefore leaves the same files as one worker
// would. The other threads decode entries ahead of the writer into buffers
// whose total is bounded, so memory stays flat whatever the archive holds,
// or, where the file system allows, into unnamed files (O_TMPFILE) in the
// entry's directory that the writer then only links into place: the
// file appears whole in one step, which is a state one worker passes too.
// Unnamed files hold disk space that one worker would not yet use, so they
// are only made while the disk has ample room, and when space runs short
// they are all given up and their entries decoded again. An XZ entry made
// of several blocks goes into its unnamed file block by block, on as many
// threads as it has blocks; should anything about it fail, the entry is
// decoded again as one stream, which fails just as one worker would.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "local_state/extract.hpp"
#include "support/files.hpp"
#include "support/io_error.hpp"
#include "zip/archive.hpp"
#include "zip/crc32.hpp"

namespace launcher::install {

namespace {

// Decoded data moves from the decoders to the writer in chunks of at most
// this size; smaller entries get a chunk of their own size.
constexpr std::size_t chunk_size = 256u << 10;
// One entry may have this much decoded ahead of the writer...
constexpr std::size_t entry_read_ahead = 4u << 20;
// ...and all entries together this much per thread, up to a ceiling. The
// entry being written is not held to the total, so it can always go on.
constexpr std::size_t read_ahead_per_thread = 2u << 20;
constexpr std::size_t max_read_ahead = 32u << 20;
// Dictionaries and windows of entries decoded ahead share this budget;
// the entry being written may always have its own.
constexpr std::uint64_t decoder_budget = 32u << 20;
// Entries looked at ahead of the writer, whatever their size, and the size
// from which an entry is started before those nearer the writer.
constexpr std::uint64_t large_entry = 16u << 20;
constexpr std::size_t max_window = 1024;
// Unnamed files ahead of the writer, in number and in bytes, and the free
// space below which none are made or linked.
constexpr std::size_t max_staged_files = 256;
constexpr std::uint64_t max_staged_bytes = 1u << 30;
constexpr std::uint64_t staging_room = 256u << 20;
// Below this size an archive is unpacked on the calling thread alone:
// starting threads would cost more than they save.
constexpr std::uint64_t small_archive = 1u << 20;
// An archive that is used up gives its read part back in steps of this.
constexpr std::uint64_t discard_step = 4u << 20;

// Usable names stay below the destination when joined to it: no NUL, not
// absolute, and no ".." that climbs above the top. A backslash is an
// ordinary character; "a/../b" is fine since it never leaves the top.
bool is_safe_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.starts_with('/')) return false;
  long depth = 0;
  while (!name.empty()) {
    std::size_t slash = name.find('/');
    std::string_view component = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view{} : name.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

bool is_directory_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// `done` counts what was written, so that a second try goes on from there.
// With `at`, the data goes there rather than to the file's position.
support::Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size,
                                std::size_t& done, std::optional<std::uint64_t> at = {}) {
  while (done < size) {
    ssize_t written = at ? ::pwrite(fd, data + done, size - done, static_cast<off_t>(*at + done))
                         : ::write(fd, data + done, size - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return support::fail(support::last_io_error());
    }
    if (written == 0) return support::fail("write zero");
    done += static_cast<std::size_t>(written);
  }
  return {};
}

support::Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  return write_all(fd, data, size, done);
}

struct Chunk {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t capacity = 0;
  std::size_t size = 0;
};

enum class Kind { unopened, failed, skipped, directory, file };

// A multi-block XZ entry on its way into its unnamed file.
struct Blocks {
  zip::XzBlocks plan;
  std::size_t next = 0;  // the first block not yet started
  std::size_t running = 0;
  std::size_t done = 0;
  bool failed = false;
  std::vector<std::uint32_t> crcs;
};

// One entry between being read from the directory and being written.
struct Slot {
  zip::Entry entry;
  Kind kind = Kind::unopened;
  std::optional<zip::EntryReader> reader;  // while a file's data is not all decoded
  std::deque<Chunk> chunks;                // decoded, not yet written
  std::size_t held = 0;                    // capacity of `chunks` and of a chunk being filled
  std::uint64_t decoder_memory = 0;        // what the reader's decoder may take
  bool reserved = false;                   // decoder_memory is taken from the budget
  bool busy = false;                       // a thread is opening or decoding it
  bool ended = false;                      // every decoded byte is in `chunks`
  std::string failure;                     // for `failed`, or after the chunks once `ended`
  bool failed_after_data = false;
  int staged = -1;  // the unnamed file the data goes to instead of `chunks`
  std::uint64_t staged_size = 0;
  bool no_staging = false;         // given up once: the data goes through `chunks`
  std::unique_ptr<Blocks> blocks;  // instead of `reader`, with `staged`

  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (staged >= 0) ::close(staged);
  }
};

// Failures that the unnamed files may have caused by holding space or
// descriptors that one worker would not hold.
bool is_out_of_room(const std::string& error) {
  for (int number : {ENOSPC, EDQUOT, EMFILE, ENFILE}) {
    if (error == support::io_error_text(number)) return true;
  }
  return false;
}

// Free bytes on the file system of `fd`, for an unprivileged writer.
std::uint64_t free_space(int fd) {
  struct statvfs info {};
  if (::fstatvfs(fd, &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

class Extraction {
 public:
  Extraction(zip::Archive& archive, const std::filesystem::path& destination, unsigned workers,
             Unpacking how)
      : archive_(archive),
        top_(destination.string()),
        discard_(how.use_up_archive),
        writeback_(how.bound_for_disk) {
    if (!top_.empty() && top_.back() != '/') top_ += '/';
    // With more than one worker, each decodes on a helper thread and the
    // writer, which mostly waits, writes or links, comes on top: measured on
    // two processors, that is twice as fast as the writer taking a share.
    std::uint64_t helpers = std::min<std::uint64_t>(workers > 1 ? workers : 0,
                                                    archive.size() > 0 ? archive.size() - 1 : 0);
    // A thread that cannot be started leaves its share to the others, and
    // with none at all the calling thread does everything. The limits
    // follow the threads there are; they wait for them here.
    std::lock_guard lock(mutex_);
    threads_.reserve(static_cast<std::size_t>(helpers));
    for (std::uint64_t i = 0; i < helpers; ++i) {
      try {
        threads_.emplace_back([this] { help(); });
      } catch (const std::system_error&) {
        break;
      }
    }
    read_ahead_limit_ = std::clamp<std::size_t>(threads_.size() * read_ahead_per_thread, chunk_size,
                                                max_read_ahead);
    max_live_readers_ = threads_.size() * 2 + 1;
  }

  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;

  ~Extraction() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    helper_wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // The writer, on the calling thread: the entries in order, each to the
  // end before the next is touched.
  support::Result<void> run() {
    std::unique_lock lock(mutex_);
    while (head_ < archive_.size()) {
      if (window_.empty()) add_slot();
      Slot& slot = *window_.front();
      if (discard_ && slot.kind != Kind::failed) discard_read(slot.entry, lock);
      if (slot.kind == Kind::unopened) {
        if (slot.busy) {
          wait(lock);
        } else {
          advance(slot, lock);
        }
        continue;
      }
      support::Result<void> done;
      switch (slot.kind) {
        case Kind::failed:
          return support::fail(slot.failure);
        case Kind::skipped:
          break;
        case Kind::directory:
          done = with_room(lock, [&] { return support::make_directories(top_ + slot.entry.name); });
          break;
        default: {
          auto written = slot.staged >= 0 ? link_staged(slot, lock) : write_file(slot, lock);
          // Given up for lack of room: the entry is opened again.
          if (!written) continue;
          done = std::move(*written);
          break;
        }
      }
      if (!done) return done;
      window_.pop_front();
      ++head_;
      work_available();
    }
    return {};
  }

 private:
  // A new slot for the next entry of the directory, at the window's end.
  void add_slot() {
    auto slot = std::make_unique<Slot>();
    auto entry = archive_.entry(next_++);
    if (entry) {
      slot->entry = std::move(*entry);
    } else {
      slot->kind = Kind::failed;
      slot->failure = entry.failure().message;
    }
    window_.push_back(std::move(slot));
  }

  // The part of the archive that no entry from the head on reads goes back
  // to the file system: a download and its unpacked files need not fit
  // side by side, and a file system in memory gets its memory back.
  void discard_read(const zip::Entry& head, std::unique_lock<std::mutex>& lock) {
    std::uint64_t below = archive_.unread_below(head_, head.local_header_offset);
    below -= below % discard_step;
    if (below < discarded_ + discard_step) return;
    lock.unlock();
    const bool done = archive_.file().discard(discarded_, below);
    lock.lock();
    discard_ = done;
    discarded_ = below;
  }

  // When the caller waits for the disk at the end, a finished file's data
  // starts on its way there now, while the rest is still being unpacked,
  // so that the wait is mostly for what is already under way. Otherwise it
  // would only compete with the unpacking.
  void start_writeback(int fd) const {
    if (writeback_) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  }

  bool is_head(const Slot& slot) const {
    return !window_.empty() && window_.front().get() == &slot;
  }

  // Whether `slot` may be opened or decoded further now.
  bool can_advance(const Slot& slot) const {
    if (slot.busy || slot.ended) return false;
    bool head = is_head(slot);
    if (slot.kind == Kind::unopened) {
      if (head) return true;
      return live_readers_ < max_live_readers_ && held_ + chunk_size <= read_ahead_limit_ &&
             decoder_memory_ < decoder_budget;
    }
    if (slot.kind != Kind::file) return false;
    if (slot.blocks) return can_start_block(slot, head);
    // A decoder starts only once its memory fits the budget.
    if (!head && !slot.reserved && decoder_memory_ + slot.decoder_memory > decoder_budget) {
      return false;
    }
    if (slot.staged >= 0) {
      return head || (held_ + chunk_size <= read_ahead_limit_ &&
                      staged_bytes_ + chunk_size <= max_staged_bytes);
    }
    if (slot.held + chunk_size > entry_read_ahead) return false;
    return head || held_ + chunk_size <= read_ahead_limit_;
  }

  // Blocks take the budget one by one, as their decoders start; the entry
  // being written can always have one block going.
  bool can_start_block(const Slot& slot, bool head) const {
    const Blocks& b = *slot.blocks;
    if (b.failed || !staging_ || b.next == b.plan.blocks.size()) return false;
    if (head && b.running == 0) return true;
    return decoder_memory_ + b.plan.memory(b.next) <= decoder_budget &&
           held_ + chunk_size <= read_ahead_limit_ &&
           staged_bytes_ + b.plan.blocks[b.next].uncompressed_size <= max_staged_bytes;
  }

  // Opens the slot's entry if that is still to do, else decodes one more
  // chunk (or block) of it. Called with the lock held; it is released for
  // the work. Several threads may decode blocks of one entry at once, so
  // those slots are never `busy`.
  void advance(Slot& slot, std::unique_lock<std::mutex>& lock) {
    if (slot.blocks) {
      decode_block(slot, lock);
    } else {
      slot.busy = true;
      if (slot.kind == Kind::unopened) {
        open(slot, lock);
      } else {
        decode(slot, lock);
      }
      slot.busy = false;
    }
    if (is_head(slot)) writer_wake_.notify_one();
  }

  void open(Slot& slot, std::unique_lock<std::mutex>& lock) {
    const zip::Entry& entry = slot.entry;
    bool file = is_safe_name(entry.name) && !is_directory_name(entry.name);
    if (file) ++live_readers_;
    lock.unlock();
    // The entry is opened even when its name is unusable, so that its own
    // failure is still reported in its place.
    auto reader = archive_.open_entry(entry);
    lock.lock();
    if (!reader) {
      slot.kind = Kind::failed;
      slot.failure = reader.failure().message;
    } else if (!is_safe_name(entry.name)) {
      slot.kind = Kind::skipped;
    } else if (is_directory_name(entry.name)) {
      slot.kind = Kind::directory;
    } else {
      // The kind is set only once the data's way is known, so the writer
      // does not start on the entry meanwhile.
      int staged = -1;
      zip::XzBlocks plan;
      if (staging_ && !slot.no_staging && !is_head(slot) && staged_files_ < max_staged_files) {
        ++staged_files_;
        lock.unlock();
        staged = make_staged(entry);
        if (staged >= 0) plan = reader->xz_blocks();
        lock.lock();
        if (staged < 0 || !staging_) {
          if (staged >= 0) ::close(staged);
          staged = -1;
          --staged_files_;
          // The writer may be waiting for the count to reach 0.
          writer_wake_.notify_one();
        }
      }
      slot.kind = Kind::file;
      slot.staged = staged;
      if (staged >= 0 && !plan.blocks.empty()) {
        slot.blocks = std::make_unique<Blocks>();
        slot.blocks->crcs.resize(plan.blocks.size());
        slot.blocks->plan = std::move(plan);
        if (can_advance(slot)) work_available();
        return;
      }
      slot.reader.emplace(std::move(*reader));
      slot.decoder_memory = slot.reader->decoder_memory();
      return;
    }
    if (file) --live_readers_;
  }

  void decode(Slot& slot, std::unique_lock<std::mutex>& lock) {
    if (!slot.reserved) {
      decoder_memory_ += slot.decoder_memory;
      slot.reserved = true;
    }
    // Small entries take a chunk of just their size (one byte more, so that
    // the end is seen in the same chunk).
    std::uint64_t left = slot.entry.uncompressed_size;
    Chunk chunk = take_chunk(slot, left + 1, lock);
    bool ended = false;
    std::string failure;
    while (chunk.size < chunk.capacity) {
      auto got =
          slot.reader->read(std::span(chunk.data.get() + chunk.size, chunk.capacity - chunk.size));
      if (!got) {
        failure = got.failure().message;
        ended = true;
        break;
      }
      if (*got == 0) {
        ended = true;
        break;
      }
      chunk.size += *got;
    }
    bool staged_failed = false;
    if (slot.staged >= 0 && chunk.size > 0) {
      staged_failed = !write_all(slot.staged, chunk.data.get(), chunk.size);
    }
    // The decoder's memory goes back before the budget is given back.
    if (ended || staged_failed) slot.reader.reset();

    lock.lock();
    if (slot.staged >= 0) {
      slot.staged_size += chunk.size;
      staged_bytes_ += chunk.size;
      release(slot, std::move(chunk));
      if (staged_failed || !staging_) {
        give_up_staged(slot);
        return;
      }
    } else if (chunk.size > 0) {
      slot.chunks.push_back(std::move(chunk));
    } else {
      release(slot, std::move(chunk));
    }
    if (ended) {
      slot.ended = true;
      slot.failure = std::move(failure);
      slot.failed_after_data = !slot.failure.empty();
      unreserve(slot);
      --live_readers_;
    }
  }

  // A chunk of at most `size` bytes for the slot, counted in the totals;
  // returns with the lock released.
  Chunk take_chunk(Slot& slot, std::uint64_t size, std::unique_lock<std::mutex>& lock) {
    std::size_t capacity =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 4096, chunk_size));
    Chunk chunk;
    if (capacity == chunk_size && !spare_.empty()) {
      chunk.data = std::move(spare_.back());
      spare_.pop_back();
    }
    chunk.capacity = capacity;
    slot.held += capacity;
    held_ += capacity;
    lock.unlock();
    if (!chunk.data) chunk.data = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    return chunk;
  }

  // The next block of a multi-block XZ entry, decoded into its unnamed file
  // at the block's place. The last block to finish settles the entry: the
  // CRC-32 of the whole is put together from the blocks', and anything
  // amiss sends the entry back to be decoded as one stream.
  void decode_block(Slot& slot, std::unique_lock<std::mutex>& lock) {
    Blocks& b = *slot.blocks;
    std::size_t index = b.next++;
    ++b.running;
    const zip::XzBlock& block = b.plan.blocks[index];
    std::uint64_t memory = b.plan.memory(index);
    decoder_memory_ += memory;
    slot.staged_size += block.uncompressed_size;
    staged_bytes_ += block.uncompressed_size;
    if (can_advance(slot)) work_available();
    int fd = slot.staged;
    Chunk chunk = take_chunk(slot, block.uncompressed_size, lock);

    std::optional<std::uint32_t> crc;
    {
      zip::XzBlockReader reader(b.plan, index);
      std::uint64_t at = block.uncompressed_offset;
      while (true) {
        auto got = reader.read(std::span(chunk.data.get(), chunk.capacity));
        if (!got) break;
        if (*got == 0) {
          crc = reader.crc32();
          break;
        }
        std::size_t written = 0;
        if (!write_all(fd, chunk.data.get(), *got, written, at)) break;
        at += *got;
      }
    }

    lock.lock();
    decoder_memory_ -= memory;
    release(slot, std::move(chunk));
    --b.running;
    if (crc) {
      b.crcs[index] = *crc;
      ++b.done;
    } else {
      b.failed = true;
    }
    if (b.running > 0) return;
    if (b.failed || !staging_) return give_up_staged(slot);
    if (b.done < b.plan.blocks.size()) return;
    std::uint32_t whole = 0;
    for (std::size_t i = 0; i < b.crcs.size(); ++i)
      whole = zip::crc32_combine(whole, b.crcs[i], b.plan.blocks[i].uncompressed_size);
    if (whole != slot.entry.crc32) return give_up_staged(slot);
    slot.ended = true;
    --live_readers_;
  }

  // A written (or empty) chunk's memory back to the totals, and a full-size
  // buffer kept for the next chunk.
  // Helpers stopped by a limit are woken when half of it is free again, not
  // for every chunk: a wake-up costs about as much as writing a chunk.
  void release(Slot& slot, Chunk chunk) {
    bool wake = crosses_half(slot.held, chunk.capacity, entry_read_ahead) ||
                crosses_half(held_, chunk.capacity, read_ahead_limit_);
    slot.held -= chunk.capacity;
    held_ -= chunk.capacity;
    if (chunk.capacity == chunk_size && chunk.data) spare_.push_back(std::move(chunk.data));
    if (wake) work_available();
  }

  static bool crosses_half(std::size_t held, std::size_t freed, std::size_t limit) {
    return held > limit / 2 && held - freed <= limit / 2;
  }

  // The entry's data from its chunks, decoded here when no helper is on it.
  std::optional<support::Result<void>> write_file(Slot& slot, std::unique_lock<std::mutex>& lock) {
    std::string path = top_ + slot.entry.name;
    int fd = -1;
    auto opened = with_room(lock, [&]() -> support::Result<void> {
      fd = open_output(path);
      if (fd < 0) return support::fail(output_error_);
      return {};
    });
    if (!opened) return opened;
    support::Result<void> outcome;
    while (true) {
      if (!slot.chunks.empty()) {
        Chunk chunk = std::move(slot.chunks.front());
        slot.chunks.pop_front();
        std::size_t done = 0;
        outcome = with_room(lock, [&]() -> support::Result<void> {
          return write_all(fd, chunk.data.get(), chunk.size, done);
        });
        release(slot, std::move(chunk));
        if (!outcome) break;
      } else if (slot.ended) {
        if (slot.failed_after_data) outcome = support::fail(slot.failure);
        break;
      } else {
        decode_or_wait(slot, lock);
      }
    }
    lock.unlock();
    start_writeback(fd);
    if (::close(fd) != 0 && outcome) outcome = support::fail(support::last_io_error());
    lock.lock();
    return outcome;
  }

  // An entry decoded into an unnamed file: once it is complete, its parents
  // are made and it is linked in under its name. A name already taken
  // (one worker would truncate that file and write it anew) and any other
  // refusal to link go the way of the chunks instead, decoded anew.
  std::optional<support::Result<void>> link_staged(Slot& slot, std::unique_lock<std::mutex>& lock) {
    while (!slot.ended && slot.staged >= 0) decode_or_wait(slot, lock);
    if (slot.staged < 0) return std::nullopt;
    std::string path = top_ + slot.entry.name;
    int staged = slot.staged;
    bool linked = false;
    lock.unlock();
    // With less room than this, one worker might have run out of space
    // where the unnamed files did not.
    bool room = free_space(staged) >= staging_room;
    if (room && make_parents(path)) {
      start_writeback(staged);
      std::string source = "/proc/self/fd/" + std::to_string(staged);
      linked = ::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }
    lock.lock();
    if (!room) give_up_staging(lock);
    if (!linked) {
      if (slot.staged >= 0) give_up_staged(slot);
      return std::nullopt;
    }
    ::close(slot.staged);
    slot.staged = -1;
    --staged_files_;
    staged_bytes_ -= slot.staged_size;
    if (slot.failed_after_data) return support::fail(slot.failure);
    return support::Result<void>{};
  }

  // A helper decodes the entry being written while the writer writes what
  // is already there (measured faster than the writer doing both); with a
  // single helper (the others could not be started) or none, the writer
  // decodes it too.
  void decode_or_wait(Slot& slot, std::unique_lock<std::mutex>& lock) {
    if (can_advance(slot)) {
      if (threads_.size() <= 1) return advance(slot, lock);
      work_available();
    }
    wait(lock);
  }

  // An unnamed file for the entry in the directory it goes to, on a file
  // system with ample room; -1 when there is none. While that directory is
  // still to be made, the file is made in the nearest one above it inside
  // the destination: the directories made later inherit their group and
  // default ACL from it just as the file does.
  int make_staged(const zip::Entry& entry) {
    std::string dir = top_ + entry.name;
    // An existing file is truncated and written in place, not replaced.
    struct stat existing {};
    if (::lstat(dir.c_str(), &existing) == 0) return -1;
    int fd = -1;
    while (fd < 0) {
      std::size_t slash = dir.rfind('/');
      if (slash == std::string::npos || slash + 1 < top_.size()) return -1;
      dir.resize(std::max<std::size_t>(slash, 1));
      fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
      if (fd < 0 && errno != ENOENT) return -1;
    }
    if (free_space(fd) < staging_room + entry.uncompressed_size) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void unreserve(Slot& slot) {
    if (slot.reserved) decoder_memory_ -= slot.decoder_memory;
    slot.reserved = false;
  }

  // The slot goes back to be opened again, its data through chunks.
  void give_up_staged(Slot& slot) {
    ::close(slot.staged);
    slot.staged = -1;
    --staged_files_;
    staged_bytes_ -= slot.staged_size;
    slot.staged_size = 0;
    slot.no_staging = true;
    slot.blocks.reset();
    // A reader that ended has already given its budget back.
    if (slot.reader || !slot.ended) {
      slot.reader.reset();
      unreserve(slot);
      --live_readers_;
    }
    slot.kind = Kind::unopened;
    slot.ended = false;
    slot.failure.clear();
    slot.failed_after_data = false;
    work_available();
    // The writer may be waiting for the last of them.
    writer_wake_.notify_one();
  }

  // No more unnamed files: those not being written to now are given up
  // here, the others by their helper when its chunk is done; returns once
  // none is left.
  void give_up_staging(std::unique_lock<std::mutex>& lock) {
    staging_ = false;
    while (staged_files_ > 0) {
      for (auto& slot : window_) {
        if (slot->staged >= 0 && !slot->busy && !(slot->blocks && slot->blocks->running > 0))
          give_up_staged(*slot);
      }
      if (staged_files_ > 0) wait(lock);
    }
  }

  // Runs `operation` without the lock. When it runs out of space or
  // descriptors while unnamed files hold some, they are given up and it
  // runs once more.
  template <class Operation>
  support::Result<void> with_room(std::unique_lock<std::mutex>& lock, Operation operation) {
    lock.unlock();
    support::Result<void> outcome = operation();
    lock.lock();
    if (outcome || staged_files_ == 0 || !is_out_of_room(outcome.error())) return outcome;
    give_up_staging(lock);
    lock.unlock();
    outcome = operation();
    lock.lock();
    return outcome;
  }

  // The output file, created or truncated, and its parents; -1 with
  // output_error_ set on failure. `known_parent_` is the last parent
  // directory made sure of: entries of one directory usually come
  // together, and nothing extraction does can remove a directory again.
  int open_output(const std::string& path) {
    if (!make_parents(path)) return -1;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) output_error_ = support::last_io_error();
    return fd;
  }

  bool make_parents(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && path.compare(0, slash, known_parent_) != 0) {
      std::string parent = path.substr(0, slash);
      if (auto made = support::make_directories(parent); !made) {
        output_error_ = made.failure().message;
        return false;
      }
      known_parent_ = std::move(parent);
    }
    return true;
  }

  void wait(std::unique_lock<std::mutex>& lock) {
    writer_wake_.wait(lock);
    if (fault_) std::rethrow_exception(fault_);
  }

  // Wakes one idle helper when something has freed room or budget; each
  // one that finds work wakes the next if there is more (see help()).
  void work_available() {
    if (idle_helpers_ > 0) helper_wake_.notify_one();
  }

  // A helper thread: opens and decodes whichever entry nearest the writer
  // may go on, and adds entries to the window when none can.
  void help() {
    std::unique_lock lock(mutex_);
    try {
      while (!stop_) {
        // The directory is read well ahead, so that large entries are
        // seen early: they are started before smaller ones nearer the
        // writer, since one of them alone can take longer than all the rest.
        for (int i = 0; i < 64 && window_.size() < max_window && next_ < archive_.size(); ++i) {
          add_slot();
        }
        Slot* next = nullptr;
        Slot* largest = nullptr;
        bool more = false;
        for (auto& slot : window_) {
          if (!can_advance(*slot)) continue;
          if (!next) {
            next = slot.get();
          } else {
            more = true;
          }
          if (slot->kind == Kind::unopened && slot->entry.uncompressed_size >= large_entry &&
              (!largest || slot->entry.uncompressed_size > largest->entry.uncompressed_size)) {
            largest = slot.get();
          }
        }
        if (next && next->kind == Kind::unopened && !is_head(*next) && largest) next = largest;
        if (next) {
          if (more) work_available();
          advance(*next, lock);
        } else {
          ++idle_helpers_;
          helper_wake_.wait(lock);
          --idle_helpers_;
        }
      }
    } catch (...) {
      // Reported on the calling thread, as if it had happened there.
      if (!lock.owns_lock()) lock.lock();
      fault_ = std::current_exception();
      stop_ = true;
      writer_wake_.notify_one();
    }
  }

  zip::Archive& archive_;
  std::string top_;
  std::string known_parent_;
  std::string output_error_;
  std::size_t read_ahead_limit_ = 0;
  std::size_t max_live_readers_ = 0;

  std::mutex mutex_;
  std::condition_variable writer_wake_;
  std::condition_variable helper_wake_;
  unsigned idle_helpers_ = 0;
  // Entries head_ to next_ - 1, in order.
  std::deque<std::unique_ptr<Slot>> window_;
  std::uint64_t head_ = 0;
  std::uint64_t next_ = 0;
  bool discard_;
  std::uint64_t discarded_ = 0;
  const bool writeback_;
  std::size_t held_ = 0;
  std::uint64_t decoder_memory_ = 0;
  std::size_t live_readers_ = 0;
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
  bool staging_ = true;
  std::size_t staged_files_ = 0;
  std::uint64_t staged_bytes_ = 0;
  bool stop_ = false;
  std::exception_ptr fault_;
  std::vector<std::thread> threads_;
};

}  // namespace

unsigned extraction_workers() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) return std::max(1, CPU_COUNT(&cpus));
  return std::max(1u, std::thread::hardware_concurrency());
}

support::Result<void> extract_archive(zip::Archive& archive,
                                      const std::filesystem::path& destination, unsigned workers,
                                      Unpacking how) {
  Extraction extraction(archive, destination, workers, how);
  return extraction.run();
}

namespace {

support::Result<void> extract_file(zip::File file, const std::filesystem::path& destination,
                                   Unpacking how) {
  unsigned workers = file.size() < small_archive ? 1 : extraction_workers();
  auto archive = zip::Archive::open(std::move(file));
  if (!archive) return archive.failure();
  return extract_archive(*archive, destination, workers, how);
}

}  // namespace

support::Result<void> extract_zip(const std::filesystem::path& archive_path,
                                  const std::filesystem::path& destination) {
  auto file = zip::File::open(archive_path);
  if (!file) return file.failure();
  return extract_file(std::move(*file), destination, {});
}

support::Result<void> extract_zip(support::FileDescriptor archive,
                                  const std::filesystem::path& destination, Unpacking how) {
  auto file = zip::File::adopt(archive.release());
  if (!file) return file.failure();
  return extract_file(std::move(*file), destination, how);
}

}  // namespace launcher::install
