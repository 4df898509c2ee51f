// Unpacking the build archive into the game directory.
//
// Entries are decoded on every core the process may use, but what reaches
// the disk is what unpacking one entry after another would leave at every
// moment: only the calling thread writes, in directory order, and a later
// entry is touched only once every earlier one is complete. A failure, or
// the process being killed, therefore leaves the same files as one worker
// would. The other threads decode entries ahead of the writer into buffers
// whose total is bounded, so memory stays flat whatever the archive holds.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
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

#include "local_state/install.hpp"
#include "support/files.hpp"
#include "support/io_error.hpp"
#include "zip/archive.hpp"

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
// Entries looked at ahead of the writer, whatever their size.
constexpr std::size_t max_window = 256;
// Below this size an archive is unpacked on the calling thread alone:
// starting threads would cost more than they save.
constexpr std::uint64_t small_archive = 1u << 20;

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

support::Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return support::fail(support::last_io_error());
    }
    if (written == 0) return support::fail("write zero");
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

struct Chunk {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t capacity = 0;
  std::size_t size = 0;
};

enum class Kind { unopened, failed, skipped, directory, file };

// One entry between being read from the directory and being written.
struct Slot {
  zip::Entry entry;
  Kind kind = Kind::unopened;
  std::optional<zip::EntryReader> reader;  // while a file's data is not all decoded
  std::deque<Chunk> chunks;                // decoded, not yet written
  std::size_t held = 0;                    // capacity of `chunks` and of a chunk being filled
  std::uint64_t decoder_memory = 0;        // taken from the budget while `reader` lives
  bool busy = false;                       // a thread is opening or decoding it
  bool ended = false;                      // every decoded byte is in `chunks`
  std::string failure;                     // for `failed`, or after the chunks once `ended`
  bool failed_after_data = false;
};

class Extraction {
 public:
  Extraction(zip::Archive& archive, const std::filesystem::path& destination, unsigned workers)
      : archive_(archive), top_(destination.string()) {
    if (!top_.empty() && top_.back() != '/') top_ += '/';
    std::uint64_t helpers = std::min<std::uint64_t>(workers > 0 ? workers - 1 : 0,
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
        case Kind::directory: {
          lock.unlock();
          done = support::make_directories(top_ + slot.entry.name);
          lock.lock();
          break;
        }
        default:
          done = write_file(slot, lock);
          break;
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
             decoder_memory_ + zip::decoder_memory(slot.entry) <= decoder_budget;
    }
    if (slot.kind != Kind::file) return false;
    if (slot.held + chunk_size > entry_read_ahead) return false;
    return head || held_ + chunk_size <= read_ahead_limit_;
  }

  // Opens the slot's entry if that is still to do, else decodes one more
  // chunk of it. Called with the lock held; it is released for the work.
  void advance(Slot& slot, std::unique_lock<std::mutex>& lock) {
    slot.busy = true;
    if (slot.kind == Kind::unopened) {
      open(slot, lock);
    } else {
      decode(slot, lock);
    }
    slot.busy = false;
    if (is_head(slot)) writer_wake_.notify_one();
  }

  void open(Slot& slot, std::unique_lock<std::mutex>& lock) {
    const zip::Entry& entry = slot.entry;
    bool file = is_safe_name(entry.name) && !is_directory_name(entry.name);
    std::uint64_t memory = file ? zip::decoder_memory(entry) : 0;
    decoder_memory_ += memory;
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
      slot.kind = Kind::file;
      slot.reader.emplace(std::move(*reader));
      slot.decoder_memory = memory;
      return;
    }
    decoder_memory_ -= memory;
    if (file) --live_readers_;
  }

  void decode(Slot& slot, std::unique_lock<std::mutex>& lock) {
    // Small entries take a chunk of just their size (one byte more, so that
    // the end is seen in the same chunk).
    std::uint64_t left = slot.entry.uncompressed_size;
    std::size_t capacity =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(left + 1, 4096, chunk_size));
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
    // The decoder's memory goes back before the budget is given back.
    if (ended) slot.reader.reset();

    lock.lock();
    if (chunk.size > 0) {
      slot.chunks.push_back(std::move(chunk));
    } else {
      release(slot, std::move(chunk));
    }
    if (ended) {
      slot.ended = true;
      slot.failure = std::move(failure);
      slot.failed_after_data = !slot.failure.empty();
      decoder_memory_ -= slot.decoder_memory;
      slot.decoder_memory = 0;
      --live_readers_;
    }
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

  support::Result<void> write_file(Slot& slot, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    std::string path = top_ + slot.entry.name;
    int fd = open_output(path);
    lock.lock();
    if (fd < 0) return support::fail(output_error_);
    support::Result<void> outcome;
    while (true) {
      if (!slot.chunks.empty()) {
        Chunk chunk = std::move(slot.chunks.front());
        slot.chunks.pop_front();
        lock.unlock();
        outcome = write_all(fd, chunk.data.get(), chunk.size);
        lock.lock();
        release(slot, std::move(chunk));
        if (!outcome) break;
      } else if (slot.ended) {
        if (slot.failed_after_data) outcome = support::fail(slot.failure);
        break;
      } else if (can_advance(slot)) {
        // Nobody else is on the entry being written: decode it here.
        advance(slot, lock);
      } else {
        wait(lock);
      }
    }
    lock.unlock();
    if (::close(fd) != 0 && outcome) outcome = support::fail(support::last_io_error());
    lock.lock();
    return outcome;
  }

  // The output file, created or truncated, and its parents; -1 with
  // output_error_ set on failure. `known_parent_` is the last parent
  // directory made sure of: entries of one directory usually come
  // together, and nothing extraction does can remove a directory again.
  int open_output(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && path.compare(0, slash, known_parent_) != 0) {
      std::string parent = path.substr(0, slash);
      if (auto made = support::make_directories(parent); !made) {
        output_error_ = made.failure().message;
        return -1;
      }
      known_parent_ = std::move(parent);
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) output_error_ = support::last_io_error();
    return fd;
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
        Slot* next = nullptr;
        bool more = false;
        for (auto& slot : window_) {
          if (!can_advance(*slot)) continue;
          if (next) {
            more = true;
            break;
          }
          next = slot.get();
        }
        if (!more && window_.size() < max_window && next_ < archive_.size()) {
          add_slot();
          if (!can_advance(*window_.back())) {
          } else if (next) {
            more = true;
          } else {
            next = window_.back().get();
            more = window_.size() < max_window && next_ < archive_.size();
          }
        }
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
  std::size_t held_ = 0;
  std::uint64_t decoder_memory_ = 0;
  std::size_t live_readers_ = 0;
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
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
                                      const std::filesystem::path& destination, unsigned workers) {
  Extraction extraction(archive, destination, workers);
  return extraction.run();
}

support::Result<void> extract_zip(const std::filesystem::path& archive_path,
                                  const std::filesystem::path& destination) {
  auto file = zip::File::open(archive_path);
  if (!file) return file.failure();
  unsigned workers = file->size() < small_archive ? 1 : extraction_workers();
  auto archive = zip::Archive::open(std::move(*file));
  if (!archive) return archive.failure();
  return extract_archive(*archive, destination, workers);
}

}  // namespace launcher::install
