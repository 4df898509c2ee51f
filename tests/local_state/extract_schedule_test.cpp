// Every wait of the extraction ends, whatever the schedule: an extraction
// finishes or fails within seconds. Each case runs in a child that an alarm
// stops, so that a wait left without its wake-up, or a thread going round
// with the lock held, fails the test under the case's name rather than
// holding it until ctest's time limit. The cases take the ways where the
// threads meet: decoding ahead, unnamed files that cannot be linked,
// entries in pieces that fail, the disk running short of space or inodes,
// a helper that fails.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <thread>

#include "common/archive_tree.hpp"
#include "common/run_as.hpp"
#include "local_state/extraction/plan.hpp"

namespace {

using namespace zip_test;
using testing_support::TempDir;
using namespace std::string_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr unsigned ALARM_SECONDS = 150;
#else
constexpr unsigned ALARM_SECONDS = 30;
#endif

// Helpers fail to get a chunk's buffer while this is set.
std::atomic<bool> helpers_out_of_memory{false};
std::thread::id writer_thread;

}  // namespace

// The chunk buffers are the one allocation of exactly that size. It fails
// late, so that the writer is asleep waiting for the helper by then, with
// nothing but the failure to wake it.
void* operator new[](std::size_t size) {
  if (size == launcher::install::extraction::CHUNK_SIZE && helpers_out_of_memory.load() &&
      std::this_thread::get_id() != writer_thread) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t /*size*/) noexcept { std::free(p); }

namespace {

// The outcome and each file's size and checksum: enough to see that no
// entry was cut short or mixed with another.
std::string outcome(const std::string& result, const fs::path& out) {
  std::string text = result + '\n';
  for (const auto& [path, what] : snapshot(out)) {
    text += path + ' ' + std::to_string(what.size()) + ' ' + std::to_string(crc_of(what)) + '\n';
  }
  return text;
}

// `body` in a child that the alarm stops; "<the child died>" when it did.
std::string bounded(const std::function<std::string()>& body) {
  return testing_support::run_for_at_most(ALARM_SECONDS, body);
}

std::vector<Entry> ordinary() {
  std::vector<Entry> entries;
  for (int i = 0; i < 120; ++i) {
    std::size_t size = i % 17 == 3 ? 700'000 : 100 + static_cast<std::size_t>(i) * 7919 % 5000;
    Entry e{.name = "d" + std::to_string(i % 5) + "/f" + std::to_string(i),
            .data = text_bytes(size, static_cast<unsigned>(i))};
    constexpr std::uint16_t METHODS[] = {0, 8, 93, 12};
    e.method = METHODS[i % 4];
    e.compressed = compress(e.method, e.data);
    entries.push_back(std::move(e));
  }
  return entries;
}

// A large first entry keeps the writer busy while the helpers decode the
// next ones into unnamed files; `then` follow it. Text, so that two threads
// decoding it at once would not go unseen.
std::vector<Entry> behind_a_large_one(std::vector<Entry> then) {
  static const Entry LARGE = [] {
    Entry e{.name = "large", .data = text_bytes(24u << 20, 24), .method = 8};
    e.compressed = deflate_raw(e.data, 1);
    return e;
  }();
  std::vector<Entry> entries = {LARGE};
  for (Entry& e : then) entries.push_back(std::move(e));
  return entries;
}

Entry multi_block_xz(const std::string& name, const std::string& data, std::string stream = {}) {
  return {.name = name,
          .data = data,
          .method = 95,
          .compressed = stream.empty() ? xz_blocks(data, 256u << 10, 1) : std::move(stream)};
}

TEST(ExtractSchedule, EveryCaseEndsInSecondsWithWhatOneWorkerLeaves) {
  // More than one entry may have decoded ahead of the writer: an entry in
  // pieces sent back to be decoded as one stream must be written as it
  // comes, not once it has all been decoded.
  const std::string blocks = text_bytes(6u << 20, 5);
  const std::string good_stream = xz_blocks(blocks, 256u << 10, 1);
  std::string damaged_stream = good_stream;
  damaged_stream[good_stream.size() / 3] ^= 0x55;
  struct Case {
    const char* label;
    std::vector<Entry> entries;
  };
  const std::vector<Case> cases = {
      {"entries of every size and method", ordinary()},
      // Two entries get one helper, which decodes the pieces of the second
      // by turns with the writer, never the same piece twice.
      {"one helper beside the writer",
       {{.name = "first", .data = "f"}, multi_block_xz("p", blocks)}},
      // Both unnamed files are made before the first is linked: the second
      // then finds its name taken and goes back to be decoded again.
      {"a name repeated while both are ahead",
       behind_a_large_one({{.name = "twice", .data = text_bytes(300'000, 1)},
                           {.name = "between", .data = "b"},
                           {.name = "twice", .data = text_bytes(280'000, 2)},
                           {.name = "after", .data = "a"}})},
      // The second's directory is a file by the time it is linked.
      {"a file below a file ahead",
       behind_a_large_one({{.name = "x", .data = "file"},
                           {.name = "x/inner", .data = text_bytes(300'000, 3)},
                           {.name = "after", .data = "a"}})},
      {"entries in pieces", behind_a_large_one({multi_block_xz("p1", blocks),
                                                {.name = "small", .data = "s"},
                                                multi_block_xz("p2", blocks)})},
      {"a piece that fails", behind_a_large_one({multi_block_xz("p", blocks, damaged_stream),
                                                 {.name = "after", .data = "a"}})},
      {"pieces whose whole has the wrong checksum",
       behind_a_large_one({[&] {
                             Entry e = multi_block_xz("p", blocks);
                             e.crc = crc_of(blocks) ^ 1;
                             return e;
                           }(),
                           {.name = "after", .data = "a"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    write_archive(root / "a.zip", c.entries);
    std::string one;
    for (unsigned workers : {1u, 2u, 8u}) {
      SCOPED_TRACE(workers);
      // There from the start, so that any entry may get an unnamed file
      // however soon a helper opens it.
      const fs::path out = root / ("out" + std::to_string(workers));
      fs::create_directory(out);
      const std::string seen =
          bounded([&] { return outcome(extract(root / "a.zip", out, workers), out); });
      if (workers == 1) one = seen;
      ASSERT_NE(seen, "<the child died>")
          << "hung (stopped after " << ALARM_SECONDS << " s) or crashed";
      EXPECT_EQ(seen, one);
    }
  }
}

// The archive unpacked with 1, 2 and 8 workers, each in a child onto a
// tmpfs of its own mounted with `options`, into a directory there from the
// start (so that every entry may get an unnamed file); each outcome is that
// of one worker, which `check` looks at too.
void on_small_disks(const fs::path& root, const char* options,
                    const std::function<void(const std::string&)>& check) {
  fs::create_directory(root / "disk");
  std::string one;
  for (unsigned workers : {1u, 2u, 8u}) {
    SCOPED_TRACE(workers);
    const std::string seen = bounded([&] {
      const fs::path disk = root / "disk";
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", disk.c_str(), "tmpfs", 0, options) != 0) {
        return "cannot mount"s;
      }
      fs::create_directory(disk / "out");
      return outcome(extract(root / "a.zip", disk / "out", workers), disk / "out");
    });
    if (seen == "cannot mount") GTEST_SKIP() << "cannot mount a tmpfs here";
    ASSERT_NE(seen, "<the child died>")
        << "hung (stopped after " << ALARM_SECONDS << " s) or crashed";
    if (workers == 1) {
      one = seen;
      check(one);
    }
    EXPECT_EQ(seen, one);
  }
}

TEST(ExtractSchedule, DiskRunningShortWhileDecodingAheadEndsInSeconds) {
  // Room at first for unnamed files ahead, which the writer must then give
  // up when the disk fills.
  TempDir root;
  std::vector<Entry> entries(80);
  for (int i = 0; i < 80; ++i) {
    entries[i] = {.name = "f" + std::to_string(i), .data = std::string(4u << 20, 'z'), .method = 8};
  }
  write_archive(root / "a.zip", entries);
  on_small_disks(root.path(), "size=280m", [](const std::string& one) {
    EXPECT_TRUE(one.starts_with("No space left on device (os error 28)\n")) << one.substr(0, 80);
  });
}

// Text that is quick to make and to deflate.
std::string repeated_text(std::size_t size) {
  const std::string text = text_bytes(1u << 20, 9);
  std::string out;
  while (out.size() < size) out += text;
  return out;
}

TEST(ExtractSchedule, UnnamedFilesGivenUpWhileHelpersWriteToThemEndInSeconds) {
  // Every entry after the first gets an unnamed file at once. XZ decodes
  // far slower than deflate, so when the deflated entry is to be linked
  // the helpers are still decoding the XZ ones (two of them in pieces),
  // and their files have taken the disk below the margin: staging is
  // given up, and the writer waits for each helper to give its file up.
  // Everything fits without them.
  TempDir root;
  const std::string text = text_bytes(10u << 20, 10);
  const std::string single = xz(text, 0);
  const std::string blocks = xz_blocks(text, 1u << 20, 0);
  const std::string large = repeated_text(24u << 20);
  std::vector<Entry> entries = {
      {.name = "first", .data = text_bytes(8u << 20, 8)},
      {.name = "deflated", .data = large, .method = 8, .compressed = deflate_raw(large, 1)}};
  for (int i = 1; i <= 4; ++i) {
    entries.push_back({.name = "xz" + std::to_string(i),
                       .data = text,
                       .method = 95,
                       .compressed = i % 2 == 1 ? single : blocks});
  }
  write_archive(root / "a.zip", entries);
  on_small_disks(root.path(), "size=290m",
                 [](const std::string& one) { EXPECT_TRUE(one.starts_with("ok\n")) << one; });
}

TEST(ExtractSchedule, DiskFillingUnderTheHelpersWritesEndsInSeconds) {
  // Unnamed files made while the disk had room, which the helpers' writes
  // fill: each helper gives its own file up, and the disk fills where it
  // fills for one worker.
  TempDir root;
  const std::string large = repeated_text(64u << 20);
  const std::string deflated = deflate_raw(large, 1);
  // Small, so that every large one is opened, and gets its file, before
  // the disk is below the margin.
  std::vector<Entry> entries = {{.name = "first", .data = text_bytes(1u << 20, 8)}};
  for (int i = 1; i <= 7; ++i) {
    entries.push_back(
        {.name = "large" + std::to_string(i), .data = large, .method = 8, .compressed = deflated});
  }
  write_archive(root / "a.zip", entries);
  on_small_disks(root.path(), "size=330m", [](const std::string& one) {
    EXPECT_TRUE(one.starts_with("No space left on device (os error 28)\n")) << one.substr(0, 80);
  });
}

TEST(ExtractSchedule, NoInodeLeftWhileHelpersWriteUnnamedFilesEndsInSeconds) {
  // Four entries of one name, started first for their size (two decoded in
  // pieces), get unnamed files that take the disk's last inodes, where one
  // worker would need one: the writer cannot make the directory before
  // them. It gives staging up and waits for the helpers still decoding
  // into those files, with nothing else to wake it, and makes the
  // directory again.
  TempDir root;
  const std::string text = text_bytes(20u << 20, 11);
  const std::string single = xz(text, 0);
  const std::string blocks = xz_blocks(text, 1u << 20, 0);
  std::vector<Entry> entries = {{.name = "first", .data = text_bytes(8u << 20, 12)},
                                {.name = "dir/"}};
  for (int i = 0; i < 4; ++i) {
    entries.push_back(
        {.name = "same", .data = text, .method = 95, .compressed = i % 2 == 0 ? single : blocks});
  }
  write_archive(root / "a.zip", entries);
  // The root, "out", "first" and the four unnamed files; one worker needs
  // "dir" and "same" instead of the latter.
  on_small_disks(root.path(), "size=400m,nr_inodes=7",
                 [](const std::string& one) { EXPECT_TRUE(one.starts_with("ok\n")) << one; });
}

TEST(ExtractSchedule, AHelperThatFailsEndsTheExtractionWithItsError) {
  // Thrown on a helper, the error comes out of the writer's call, and
  // nothing after the entry being written is there.
  TempDir root;
  std::vector<Entry> entries(40);
  for (int i = 0; i < 40; ++i) {
    entries[i] = {.name = "f" + std::to_string(i),
                  .data = text_bytes(1u << 20, static_cast<unsigned>(i))};
  }
  write_archive(root / "a.zip", entries);
  const std::string seen = bounded([&] {
    writer_thread = std::this_thread::get_id();
    helpers_out_of_memory = true;
    std::string result;
    try {
      result = extract(root / "a.zip", root / "out", 4);
    } catch (const std::bad_alloc&) {
      result = "out of memory";
    }
    helpers_out_of_memory = false;
    int first_missing = 0;
    while (first_missing < 40 && fs::exists(root / "out" / ("f" + std::to_string(first_missing)))) {
      ++first_missing;
    }
    for (int i = first_missing; i < 40; ++i) {
      if (fs::exists(root / "out" / ("f" + std::to_string(i))))
        return result + ", f" + std::to_string(i) + " out of order";
    }
    return result;
  });
  ASSERT_NE(seen, "<the child died>")
      << "hung (stopped after " << ALARM_SECONDS << " s) or crashed";
  EXPECT_EQ(seen, "out of memory");
}

}  // namespace
