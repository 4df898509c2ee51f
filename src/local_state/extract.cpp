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
// entry's directory that the writer then only links into place: the file
// appears whole in one step, which is a state one worker passes too.
// Unnamed files hold disk space that one worker would not yet use, so they
// are only made while the disk has ample room, and when space runs short
// they are all given up and their entries decoded again. An entry that the
// reader can hand out in pieces goes into its unnamed file piece by piece,
// on as many threads as it has pieces; should anything about it fail, the
// entry is decoded again as one stream, which fails just as one worker
// would.
//
// The parts, in extraction/: plan (the slots and budgets as values, and the
// decisions on them), budget (the budgets' scoped reservations), staged
// (the unnamed file), writer (the only code that touches the destination)
// and scheduler (the lock, the waits and the threads).

#include "local_state/extract.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "local_state/extraction/scheduler.hpp"
#include "zip/archive.hpp"

namespace launcher::install {

namespace {

// Below this size an archive is unpacked on the calling thread alone:
// starting threads would cost more than they save.
constexpr std::uint64_t SMALL_ARCHIVE = 1u << 20;

support::Result<void> extract_file(zip::File file, const std::filesystem::path& destination,
                                   Unpacking how) {
  unsigned workers = file.size() < SMALL_ARCHIVE ? 1 : extraction_workers();
  auto archive = zip::Archive::open(std::move(file));
  if (!archive) return archive.failure();
  return extract_archive(*archive, destination, workers, std::move(how));
}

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
  extraction::ArchiveSource source(archive);
  extraction::Scheduler scheduler(source, destination, workers, std::move(how));
  return scheduler.run();
}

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
  return extract_file(std::move(*file), destination, std::move(how));
}

}  // namespace launcher::install
