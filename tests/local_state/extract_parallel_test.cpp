// Unpacking on many threads leaves what unpacking on one leaves: the same
// outcome and the same tree at success, at each failure in the middle of a
// large archive, when the disk fills up, when threads cannot be started,
// and when the process is killed while it unpacks.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "common/archive_tree.hpp"
#include "common/run_as.hpp"
#include "common/xz_stream.hpp"

namespace {

using namespace zip_test;
using testing_support::TempDir;

using Tree = std::map<std::string, std::string>;
using namespace std::string_literals;

constexpr unsigned MANY = 8;
constexpr int ENTRY_COUNT = 400;
constexpr int MIDDLE = 200;

std::string name_of(int i) { return "dir" + std::to_string(i % 9) + "/file" + std::to_string(i); }

// Entries of every method in a few directories; a few are larger than
// the extraction's chunks, so that they are written in several parts.
// Compressed once: the cases below copy and change them.
std::vector<Entry> build() {
  static const std::vector<Entry> ENTRIES = [] {
    std::vector<Entry> made;
    for (int i = 0; i < ENTRY_COUNT; ++i) {
      std::size_t size = i % 37 == 5 ? 300'000 : 50 + static_cast<std::size_t>(i) * 7919 % 3000;
      Entry e{.name = name_of(i), .data = text_bytes(size, static_cast<unsigned>(i))};
      constexpr std::uint16_t METHODS[] = {0, 8, 8, 12, 93, 95};
      e.method = METHODS[i % 6];
      e.compressed = e.method == 95 ? xz(e.data, 0) : compress(e.method, e.data);
      made.push_back(std::move(e));
    }
    return made;
  }();
  return ENTRIES;
}

// 256 MiB of zeros in bzip2: small in the archive, about a second to
// decode. Compressed once.
Entry slow_entry(const std::string& name) {
  static const Entry MADE = [] {
    std::string zeros(256u << 20, '\0');
    return Entry{.name = "",
                 .method = 12,
                 .compressed = compress(12, zeros),
                 .crc = crc_of(zeros),
                 .stated_size = zeros.size()};
  }();
  Entry e = MADE;
  e.name = name;
  return e;
}

struct Outcome {
  std::string result;
  Tree tree;
};

Outcome unpack(const fs::path& archive, const fs::path& out, unsigned workers) {
  Outcome o;
  o.result = extract(archive, out, workers);
  o.tree = snapshot(out);
  return o;
}

// The archive of `entries`, written in `root`, unpacked on one thread and
// on many: the outcome is `expected` both ways, the trees are the same, and
// a failure leaves nothing of the entry after the middle one.
Tree one_and_many_agree(const fs::path& root, const std::vector<Entry>& entries,
                        const std::string& expected) {
  write_archive(root / "a.zip", entries);
  Outcome one = unpack(root / "a.zip", root / "one", 1);
  EXPECT_EQ(one.result, expected);
  Outcome parallel = unpack(root / "a.zip", root / "many", MANY);
  EXPECT_EQ(parallel.result, one.result);
  EXPECT_TRUE(parallel.tree == one.tree) << "the trees differ";
  if (expected != "ok") {
    EXPECT_FALSE(one.tree.contains(name_of(MIDDLE + 1)));
  }
  return one.tree;
}

TEST(ExtractInOrder, ManyThreadsLeaveWhatOneLeaves) {
  struct Case {
    const char* label;
    std::function<void(std::vector<Entry>&)> change;
    std::string expected;
  };
  auto big = [](Entry& e) {
    e.data = text_bytes(600'000, 77);
    e.compressed = compress(e.method, e.data);
  };
  const std::vector<Case> cases = {
      {"every entry good", [](std::vector<Entry>&) {}, "ok"},
      {"bad checksum",
       [&](std::vector<Entry>& es) {
         big(es[MIDDLE]);
         es[MIDDLE].crc = 1;
       },
       "Invalid checksum"},
      {"deflate data damaged in the middle",
       [&](std::vector<Entry>& es) {
         big(es[MIDDLE]);
         es[MIDDLE].method = 8;
         std::string good = deflate_raw(es[MIDDLE].data);
         es[MIDDLE].compressed = good.substr(0, good.size() / 2) + std::string(2000, '\xFF');
       },
       "invalid Zip archive: deflate data ends early"},
      {"unsupported method",
       [](std::vector<Entry>& es) {
         es[MIDDLE].method = 6;
         es[MIDDLE].compressed = "?";
       },
       "unsupported Zip archive: Compression method not supported"},
      {"encrypted", [](std::vector<Entry>& es) { es[MIDDLE].flags = 1; },
       "unsupported Zip archive: Password required to decrypt file"},
      {"encrypted with an unusable name",
       [](std::vector<Entry>& es) {
         es[MIDDLE].name = "../up.txt";
         es[MIDDLE].flags = 1;
       },
       "unsupported Zip archive: Password required to decrypt file"},
      {"unusable name", [](std::vector<Entry>& es) { es[MIDDLE].name = "../up.txt"; }, "ok"},
      {"local header differs", [](std::vector<Entry>& es) { es[MIDDLE].local_name = "other"; },
       "invalid Zip archive: Local file header does not match the central directory"},
      {"repeated name, the later wins", [](std::vector<Entry>& es) { es[300].name = es[100].name; },
       "ok"},
      {"a file entry where a directory was made",
       [](std::vector<Entry>& es) { es[MIDDLE].name = "dir3"; }, "Is a directory (os error 21)"},
      {"a directory entry where a file was written",
       [](std::vector<Entry>& es) { es[MIDDLE] = {.name = name_of(4) + "/"}; },
       "File exists (os error 17)"},
      {"a file below a file",
       [](std::vector<Entry>& es) { es[MIDDLE].name = name_of(4) + "/inner"; },
       "File exists (os error 17)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    std::vector<Entry> entries = build();
    c.change(entries);
    one_and_many_agree(root.path(), entries, c.expected);
  }
}

TEST(ExtractInOrder, EntriesOfOneChunkStayWithinTheDecoderBudget) {
  // A bzip2 decoder is counted at a whole block's tables however small its
  // entry, so sixteen threads on entries of less than a chunk reach the
  // budget for decoders ahead of the writer: an entry opened then waits to
  // be decoded rather than being decoded at once (which the test mode's
  // audit of the budgets would see).
  static const std::string DATA[] = {text_bytes(150'000, 1), text_bytes(200'000, 2)};
  static const std::string COMPRESSED[] = {compress(12, DATA[0]), compress(12, DATA[1])};
  std::vector<Entry> entries;
  entries.reserve(240);
  for (int i = 0; i < 240; ++i) {
    entries.push_back(
        {.name = name_of(i), .data = DATA[i % 2], .method = 12, .compressed = COMPRESSED[i % 2]});
  }
  TempDir root;
  write_archive(root / "a.zip", entries);
  Outcome one = unpack(root / "a.zip", root / "one", 1);
  Outcome many = unpack(root / "a.zip", root / "many", 16);
  EXPECT_EQ(one.result, "ok");
  EXPECT_EQ(many.result, "ok");
  EXPECT_TRUE(many.tree == one.tree) << "the trees differ";
}

TEST(ExtractInOrder, NoEntryWritesTheVersionMarker) {
  // A build carrying a marker, then a large file, then a damaged entry: the
  // install fails, and a marker left behind would vouch for the broken
  // build. However the archive spells its path, as a file or as a
  // directory on an entry's way, the marker at the top is the launcher's
  // alone; the same name anywhere else, or in another case on this disk
  // that keeps case apart, is an ordinary file.
  struct Case {
    std::string name;
    std::string written_as;  // empty: skipped
  };
  const std::vector<Case> cases = {
      {"installed_version.json", ""},
      {"./installed_version.json", ""},
      {".//installed_version.json", ""},
      {"a/../installed_version.json", ""},
      {"a/./b/../../installed_version.json", ""},
      {"Installed_Version.JSON", "Installed_Version.JSON"},
      {"installed_version.json/", ""},
      {"./installed_version.json/", ""},
      {"installed_version.json/x", ""},
      {"installed_version.json/../x", ""},
      {"a/installed_version.json", "a/installed_version.json"},
      {"installed_version.json.bak", "installed_version.json.bak"},
  };
  const std::string marker = R"({"version":"7.0"})";
  const std::string large = text_bytes(8u << 20, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    testing_support::write_file(root / "probe", "");
    if (fs::exists(root / "PROBE")) GTEST_SKIP() << "the temporary directory folds case";
    write_archive(root / "a.zip", {{.name = c.name, .data = marker, .method = 8},
                                   {.name = "data/pack", .data = large, .method = 8},
                                   {.name = "data/broken", .data = "xyz", .crc = 1}});
    for (unsigned workers : {1u, MANY}) {
      SCOPED_TRACE(workers);
      const fs::path out = root / ("out" + std::to_string(workers));
      EXPECT_EQ(extract(root / "a.zip", out, workers), "Invalid checksum");
      Tree tree = snapshot(out);
      std::vector<std::string> names;
      for (const auto& [path, what] : tree) names.push_back(path);
      std::vector<std::string> expected = {"data", "data/broken", "data/pack"};
      if (!c.written_as.empty()) {
        expected.push_back(c.written_as);
        if (c.written_as.starts_with("a/")) expected.emplace_back("a");
        std::ranges::sort(expected);
        EXPECT_EQ(tree[c.written_as], "file: " + marker);
      }
      EXPECT_EQ(names, expected);
      EXPECT_TRUE(tree["data/pack"] == "file: " + large);
    }
  }
}

TEST(ExtractInOrder, MultiBlockXzEntriesLeaveWhatOneWorkerLeaves) {
  // A multi-block XZ entry in the middle, decoded block by block on many
  // threads; damaged, it must fail as the one stream one worker decodes.
  const std::string data = text_bytes(4u << 20, 31);
  const std::string good = xz_blocks(data, 256u << 10, 1);
  const std::vector<XzRecord> records = xz_records(good);
  ASSERT_EQ(records.size(), 16u);
  auto flipped = [&](std::uint64_t at) { return with_byte_flipped(good, at); };
  struct Case {
    const char* label;
    std::string stream;
    std::optional<std::uint32_t> crc;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"every block good", good, {}, "ok"},
      {"a bad byte in the second block",
       flipped(records[1].offset + records[1].unpadded_size / 2),
       {},
       "invalid Zip archive: Corrupt XZ data"},
      {"sizes in the index moved between blocks",
       with_index(good,
                  [](std::vector<XzRecord>& r) {
                    r[1].uncompressed_size += 1;
                    r[2].uncompressed_size -= 1;
                  }),
       {},
       "invalid Zip archive: Corrupt XZ data"},
      {"a damaged index",
       flipped(good.size() - LZMA_STREAM_HEADER_SIZE - 6),
       {},
       "invalid Zip archive: Corrupt XZ data"},
      {"a wrong CRC-32 in the zip", good, crc_of(data) ^ 1, "Invalid checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    std::vector<Entry> entries = build();
    entries[MIDDLE].data = data;
    entries[MIDDLE].method = 95;
    entries[MIDDLE].compressed = c.stream;
    entries[MIDDLE].crc = c.crc;
    Tree tree = one_and_many_agree(root.path(), entries, c.expected);
    if (c.expected == "ok") {
      EXPECT_TRUE(tree[name_of(MIDDLE)] == "file: " + data);
      ASSERT_TRUE(run("bsdtar -xf " + quoted(root / "a.zip") + " -C " + quoted(root.path())));
      EXPECT_TRUE(testing_support::read_file(root / name_of(MIDDLE)) == data);
    }
  }
}

// Runs `body` in a forked child as ourselves; a text starting with \x01
// comes back as the reason to skip.
testing_support::ChildRun in_child(const std::function<std::string()>& body) {
  return testing_support::run_as(::geteuid(), ::getegid(), {}, body);
}

std::string serialise(const Outcome& o) {
  std::string out = o.result + '\n';
  for (const auto& [path, what] : o.tree) {
    out += path;
    out += '\0';
    out += what;
    out += '\0';
  }
  return out;
}

// Sizes and checksums of a tree, for trees too large to hand back whole.
std::string summary(const Tree& tree) {
  std::string out;
  for (const auto& [path, what] : tree) {
    out += path + ' ' + std::to_string(what.size()) + ' ' + std::to_string(crc_of(what)) + '\n';
  }
  return out;
}

// The archive unpacked on one thread and on many, each time in a child
// onto a tmpfs of `size` of its own, which fills up; what `describe` made
// of each outcome.
std::vector<std::string> on_small_disks(
    const fs::path& root, const char* size,
    const std::function<std::string(const Outcome&)>& describe) {
  std::vector<std::string> seen;
  for (unsigned workers : {1u, MANY}) {
    fs::create_directory(root / "disk");
    auto run = in_child([&] {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", (root / "disk").c_str(), "tmpfs", 0, ("size="s + size).c_str()) != 0) {
        return "\x01"s + "cannot mount a tmpfs here";
      }
      return describe(unpack(root / "a.zip", root / "disk" / "out", workers));
    });
    if (!run.skip_reason.empty()) return {};
    seen.push_back(run.output);
  }
  return seen;
}

// The download's file is used up as it is unpacked: what lies below the
// next entry to be written goes back to the file system, but never what a
// later entry still reads, wherever the directory says its data lies.
TEST(ExtractInOrder, AUsedUpArchiveGivesBackOnlyWhatNoLaterEntryReads) {
  struct Case {
    const char* label;
    std::function<void(Writer&)> more;  // after the 80 entries of 128 KiB
    std::uint64_t most_kept;            // of the archive's 10 MiB still on disk
  };
  constexpr std::uint64_t MIB = 1 << 20;
  const std::vector<Case> cases = {
      {"entries in directory order", [](Writer&) {}, 3 * MIB},
      {"an entry again at the end", [](Writer& w) { w.add_again(3); }, 11 * MIB},
      {"a later entry further on", [](Writer& w) { w.add_again(40); }, 7 * MIB},
  };
  for (const Case& c : cases) {
    for (unsigned workers : {1u, MANY}) {
      SCOPED_TRACE(std::string(c.label) + ", workers " + std::to_string(workers));
      TempDir root;
      const fs::path archive = root.path() / "a.zip";
      {
        Writer w(archive);
        for (int i = 0; i < 80; ++i)
          w.add({.name = name_of(i), .data = text_bytes(128 << 10, static_cast<unsigned>(i))});
        c.more(w);
        w.finish();
      }
      ASSERT_EQ(extract(archive, root.path() / "kept", workers), "ok");
      EXPECT_EQ(extract(archive, root.path() / "used", workers, {.discard_read_archive = true}),
                "ok");
      EXPECT_TRUE(snapshot(root.path() / "used") == snapshot(root.path() / "kept"));
      struct stat info {};
      ASSERT_EQ(::stat(archive.c_str(), &info), 0);
      EXPECT_LE(static_cast<std::uint64_t>(info.st_blocks) * 512, c.most_kept);
    }
  }
}

TEST(ExtractInOrder, FullDiskLeavesTheSameTree) {
  TempDir root;
  write_archive(root / "a.zip", build());
  auto seen = on_small_disks(root.path(), "1m", serialise);
  if (seen.empty()) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_TRUE(seen[0].starts_with("No space left on device (os error 28)\n"))
      << seen[0].substr(0, 80);
  EXPECT_TRUE(seen[1] == seen[0]) << "the trees differ";
}

TEST(ExtractInOrder, SpaceRunningShortWhileDecodingAheadLeavesTheSameTree) {
  // Enough room at first for threads to decode ahead into unnamed files,
  // which must then be given up so that the disk fills where one thread
  // would have filled it.
  TempDir root;
  std::vector<Entry> entries(100);
  for (int i = 0; i < 100; ++i) {
    entries[i] = {.name = name_of(i), .data = std::string(4u << 20, '\0'), .method = 8};
  }
  write_archive(root / "a.zip", entries);
  auto seen = on_small_disks(root.path(), "300m",
                             [&](const Outcome& o) { return o.result + '\n' + summary(o.tree); });
  if (seen.empty()) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_TRUE(seen[0].starts_with("No space left on device (os error 28)\n"))
      << seen[0].substr(0, 80);
  EXPECT_EQ(seen[1], seen[0]);
}

// The unnamed files this process holds open below `dir` just now.
int unnamed_files_below(const fs::path& dir) {
  const std::string prefix = fs::canonical(dir).string() + "/";
  int found = 0;
  for (const auto& link : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(link.path(), error).string();
    if (!error && target.starts_with(prefix) && target.ends_with(" (deleted)")) ++found;
  }
  return found;
}

TEST(ExtractInOrder, ASizeNear2To64LeavesNoRoomToDecodeAhead) {
  // The room an unnamed file needs includes the entry's declared size: a
  // size near 2^64 must not wrap round to one the disk has room for. The
  // entry is looked at while a slow first one is written: the writer waits
  // before it starts, so that the helpers fill the first entry's read-ahead
  // and go on to the second. Two small entries after it make the helpers
  // three, and the read-ahead of all entries more than the first one's.
  TempDir root;
  {
    Writer w(root / "a.zip");
    w.add(slow_entry("first"));
    w.add({.name = "huge",
           .data = text_bytes(300'000, 5),
           .method = 8,
           .zip64 = true,
           .stated_size = ~std::uint64_t{0} - (1u << 20)});
    w.add({.name = "after", .data = "a"});
    w.add({.name = "last", .data = "b"});
    w.finish();
  }
  const fs::path out = root / "out";
  fs::create_directory(out);
  std::atomic<bool> done = false;
  std::string result;
  launcher::install::Unpacking how;
  how.before_writing = []() -> support::Result<void> {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return {};
  };
  std::thread extraction([&] {
    result = extract(root / "a.zip", out, MANY, how);
    done = true;
  });
  int most = 0;
  while (!done) {
    most = std::max(most, unnamed_files_below(out));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  extraction.join();
  EXPECT_EQ(result, "invalid Zip archive: Entry is smaller than its stated size");
  EXPECT_EQ(most, 0);
}

TEST(ExtractInOrder, WithoutProcEachEntryIsDecodedOnce) {
  // Unnamed files are linked into place through /proc. Without it, the
  // first refusal to link ends decoding ahead into them, rather than
  // every later entry being decoded into one, refused and decoded again:
  // the archive is read about as often as by one worker.
  TempDir root;
  std::vector<Entry> entries;
  entries.reserve(600);
  for (int i = 0; i < 600; ++i) {
    entries.push_back({.name = name_of(i), .data = std::string(256u << 10, 'z'), .method = 8});
  }
  write_archive(root / "a.zip", entries);
  fs::create_directory(root / "disk");
  std::vector<long> reads;
  for (unsigned workers : {1u, MANY}) {
    SCOPED_TRACE(workers);
    auto run = in_child([&] {
      // Opened before /proc goes: read again afterwards, it tells then.
      int io = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
      if (io < 0 || ::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", "/proc", "tmpfs", 0, "size=1m") != 0 ||
          ::mount("tmpfs", (root / "disk").c_str(), "tmpfs", 0, "size=600m") != 0) {
        return "\x01"s + "cannot hide /proc here";
      }
      std::string result = extract(root / "a.zip", root / "disk" / "out", workers);
      std::string counts(4096, '\0');
      ssize_t got = ::pread(io, counts.data(), counts.size(), 0);
      counts.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
      std::size_t at = counts.find("syscr: ");
      return at == std::string::npos ? "no syscr" : result + ' ' + counts.substr(at + 7);
    });
    if (!run.skip_reason.empty()) GTEST_SKIP() << run.skip_reason;
    ASSERT_TRUE(run.output.starts_with("ok ")) << run.output;
    reads.push_back(std::stol(run.output.substr(3)));
  }
  EXPECT_LT(reads[1], reads[0] * 3 / 2) << "one worker read " << reads[0] << " times";
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

long vm_size_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
  }
  return -1;
}

TEST(ExtractInOrder, ThreadsThatCannotStartLeaveTheWorkToTheRest) {
  // The sanitizers reserve far more address space than any limit here.
  if (SANITIZED) GTEST_SKIP() << "address space limits do not mix with the sanitizers";
  TempDir root;
  // Stored and deflate only: their decoders need little memory of their
  // own, so only the thread stacks run into the limit.
  std::vector<Entry> entries = build();
  std::erase_if(entries, [](const Entry& e) { return e.method != 0 && e.method != 8; });
  write_archive(root / "a.zip", entries);
  Outcome expected = unpack(root / "a.zip", root / "reference", 1);
  ASSERT_EQ(expected.result, "ok");
  // Room for the extraction's own buffers but for no 8 MiB thread stack,
  // then for two. Each thread started lets 2 MiB more be decoded ahead:
  // with room for three stacks, what is left beside them would be less
  // than that, and the test would fail on a busy machine for want of it.
  for (long room_mib : {6, 24}) {
    SCOPED_TRACE(room_mib);
    fs::path out = root / ("out" + std::to_string(room_mib));
    auto run = in_child([&] {
      rlimit limit{};
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(vm_size_kib() + room_mib * 1024) * 1024;
      if (::setrlimit(RLIMIT_AS, &limit) != 0) return std::string("setrlimit failed");
      try {
        return extract(root / "a.zip", out, 16);
      } catch (const std::exception& e) {
        return std::string("threw: ") + e.what();
      }
    });
    EXPECT_EQ(run.output, "ok");
    EXPECT_TRUE(snapshot(out) == expected.tree) << "the trees differ";
  }
}

// The entries other than the middle one: each before it whole, none after
// it there (what lies at the middle is not read: it may be a FIFO).
void expect_stopped_at_middle(const fs::path& out, const std::vector<Entry>& entries) {
  for (int i = 0; i < ENTRY_COUNT; ++i) {
    SCOPED_TRACE(name_of(i));
    const fs::path path = out / name_of(i);
    if (i < MIDDLE) {
      EXPECT_TRUE(testing_support::read_file(path) == entries[i].data);
    } else if (i > MIDDLE) {
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

TEST(ExtractInOrder, SomethingOtherThanAFileAtAnEntrysPathFailsThatEntry) {
  // Neither waited for nor written through: the open fails as the
  // launcher's own files' open fails, and nothing after it is written.
  constexpr const char* NO_READER = "No such device or address (os error 6)";
  constexpr const char* NOT_A_FILE = "Invalid argument (os error 22)";
  struct Case {
    const char* label;
    std::function<void(const fs::path& at)> place;
    std::string expected;
  };
  std::vector<int> readers;
  const std::vector<Case> cases = {
      {"a FIFO nobody reads", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       NO_READER},
      {"a FIFO someone reads",
       [&](const fs::path& at) {
         ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
         readers.push_back(::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
       },
       NOT_A_FILE},
      {"a socket",
       [](const fs::path& at) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
         ASSERT_LT(at.string().size(), sizeof address.sun_path);
         std::copy_n(at.c_str(), at.string().size(), address.sun_path);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       NO_READER},
  };
  std::vector<Entry> entries = build();
  for (const Case& c : cases) {
    for (unsigned workers : {1u, MANY}) {
      SCOPED_TRACE(std::string(c.label) + ", workers " + std::to_string(workers));
      TempDir root;
      write_archive(root / "a.zip", entries);
      const fs::path out = root / "out";
      fs::create_directories((out / name_of(MIDDLE)).parent_path());
      c.place(out / name_of(MIDDLE));
      EXPECT_EQ(testing_support::run_for_at_most(
                    60, [&] { return extract(root / "a.zip", out, workers); }),
                c.expected);
      expect_stopped_at_middle(out, entries);
      for (int reader : readers) {
        char byte = 0;
        EXPECT_LE(::read(reader, &byte, 1), 0) << "data went down the FIFO";
        ::close(reader);
      }
      readers.clear();
    }
  }
}

TEST(ExtractInOrder, ALinkThePlayerMadeIsWrittenThrough) {
  // A link to /dev/null at an entry's path (a file switched off) takes
  // the entry's data; a link to a directory on another disk takes the
  // files below it. Both stay links, and every other entry is written.
  struct Case {
    const char* label;
    std::string link;  // below the destination
    std::function<fs::path(const fs::path& root)> target;
    std::vector<int> through;  // the entries that land in the target
  };
  const std::vector<Case> cases = {
      {"a link to /dev/null where a file goes",
       name_of(MIDDLE),
       [](const fs::path&) { return fs::path("/dev/null"); },
       {}},
      {"a link to a directory elsewhere",
       "dir5",
       [](const fs::path& root) {
         fs::create_directory(root / "elsewhere");
         return root / "elsewhere";
       },
       {5, 14, 203, 392}},
  };
  const std::vector<Entry> entries = build();
  for (const Case& c : cases) {
    for (unsigned workers : {1u, MANY}) {
      SCOPED_TRACE(std::string(c.label) + ", workers " + std::to_string(workers));
      TempDir root;
      write_archive(root / "a.zip", entries);
      const fs::path out = root / "out";
      fs::create_directories((out / c.link).parent_path());
      const fs::path target = c.target(root.path());
      fs::create_symlink(target, out / c.link);
      EXPECT_EQ(extract(root / "a.zip", out, workers), "ok");
      EXPECT_TRUE(fs::is_symlink(out / c.link));
      for (int i = 0; i < ENTRY_COUNT; ++i) {
        if (name_of(i) == c.link) continue;
        SCOPED_TRACE(name_of(i));
        EXPECT_TRUE(testing_support::read_file(out / name_of(i)) == entries[i].data);
      }
      for (int i : c.through) {
        EXPECT_TRUE(testing_support::read_file(target / fs::path(name_of(i)).filename()) ==
                    entries[i].data);
      }
    }
  }
}

TEST(ExtractInOrder, TheCallersLookComesJustBeforeTheFirstWrite) {
  // Once, before anything at the destination changes, whichever way the
  // first entry to write takes (a directory, chunks, an unnamed file,
  // after skipped entries); when it refuses, nothing has changed and its
  // text is the answer.
  struct Case {
    const char* label;
    std::vector<Entry> first;
  };
  const std::vector<Case> cases = {
      {"a directory first", {{.name = "levels/"}}},
      {"a small file first", {{.name = "readme.txt", .data = "new"}}},
      {"a large file first", {{.name = "data/pack.bin", .data = text_bytes(6u << 20, 9)}}},
      {"skipped entries first",
       {{.name = "../up.txt", .data = "x"}, {.name = "installed_version.json", .data = "x"}}},
  };
  for (const Case& c : cases) {
    std::vector<Entry> entries = c.first;
    for (const Entry& e : build()) entries.push_back(e);
    for (const bool refuse : {false, true}) {
      for (unsigned workers : {1u, MANY}) {
        SCOPED_TRACE(std::string(c.label) + (refuse ? ", refused" : ", let through") +
                     ", workers " + std::to_string(workers));
        TempDir root;
        write_archive(root / "a.zip", entries);
        const fs::path out = root / "out";
        fs::create_directories(out);
        testing_support::write_file(out / "readme.txt", "old");
        const Tree before = snapshot(out);
        int looks = 0;
        launcher::install::Unpacking how;
        how.before_writing = [&]() -> support::Result<void> {
          ++looks;
          EXPECT_TRUE(snapshot(out) == before) << "the destination changed before the look";
          if (refuse) return support::fail("Text file busy (os error 26)");
          return {};
        };
        EXPECT_EQ(extract(root / "a.zip", out, workers, how),
                  refuse ? "Text file busy (os error 26)" : "ok");
        EXPECT_EQ(looks, 1);
        if (refuse) {
          EXPECT_TRUE(snapshot(out) == before) << "the destination changed";
        } else {
          EXPECT_EQ(testing_support::read_file(out / name_of(MIDDLE)), build()[MIDDLE].data);
        }
      }
    }
  }
}

TEST(ExtractInOrder, DeepNamesNeedLittleMemory) {
  // Directories a thousand levels deep, each chain new, then a name whose
  // directory fits in a path but whose file does not: linear work and flat
  // memory on one worker, the same outcome and tree on many.
  if (SANITIZED) GTEST_SKIP() << "address space limits do not mix with the sanitizers";
  TempDir root;
  const fs::path out = root / "one";
  std::string deep;
  for (int level = 0; level < 1000; ++level) deep += "d/";
  std::vector<Entry> entries;
  entries.reserve(11);
  for (int i = 0; i < 10; ++i) {
    entries.push_back({.name = std::to_string(i) + '/' + deep + "file", .data = std::to_string(i)});
  }
  // 4,090 characters: its directory fits in a path below `out`, the file
  // does not.
  std::string too_long;
  for (int level = 0; level < 1945; ++level) too_long += "e/";
  too_long += std::string(200, 'f');
  ASSERT_LT((out / too_long).parent_path().string().size(), 4000u);
  entries.push_back({.name = too_long, .data = "x"});
  write_archive(root / "a.zip", entries);
  constexpr const char* EXPECTED = "File name too long (os error 36)";
  auto run = in_child([&] {
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(vm_size_kib() + 32L * 1024) * 1024;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return std::string("setrlimit failed");
    try {
      return extract(root / "a.zip", out, 1);
    } catch (const std::exception& e) {
      return std::string("threw: ") + e.what();
    }
  });
  EXPECT_EQ(run.output, EXPECTED);
  Outcome parallel = unpack(root / "a.zip", root / "many", MANY);
  EXPECT_EQ(parallel.result, EXPECTED);
  Tree tree = snapshot(out);
  EXPECT_TRUE(parallel.tree == tree) << "the trees differ";
  EXPECT_EQ(tree["9/" + deep + "file"], "file: 9");
}

TEST(ExtractInOrder, KilledWhileUnpackingLeavesWhatOneWorkerLeaves) {
  // A middle entry that takes long to decode holds the writer at it while
  // the other threads run ahead.
  TempDir root;
  std::vector<Entry> entries = build();
  entries[MIDDLE] = slow_entry(name_of(MIDDLE));
  write_archive(root / "a.zip", entries);
  for (unsigned workers : {1u, MANY}) {
    SCOPED_TRACE(workers);
    fs::path out = root / ("out" + std::to_string(workers));
    pid_t pid = ::fork();
    if (pid == 0) {
      extract(root / "a.zip", out, workers);
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    const fs::path last_before = out / name_of(MIDDLE - 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!(fs::exists(last_before) &&
             fs::file_size(last_before) == entries[MIDDLE - 1].data.size()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Time for the other threads to do whatever they would.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the extraction ended on its own";

    expect_stopped_at_middle(out, entries);
  }
}

}  // namespace
