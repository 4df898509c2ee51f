// bench_durable tiny DIR COUNT       writes COUNT files of 0-4 KiB below
//                                     DIR, 100 to a directory
// bench_durable extract ARCHIVE DIR   unpacks ARCHIVE into DIR as an install
//                                     does (each file started on its way to
//                                     the disk once written, a game running
//                                     from DIR looked for before the first)
// bench_durable syncfs DIR            the durable step as syncfs of DIR's
//                                     file system
// bench_durable files DIR             the same as an fsync of every file and
//                                     directory below DIR
// The last two print the step's wall seconds.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "local_state/install.hpp"
#include "support/files.hpp"
#include "support/io_error.hpp"

namespace {

using support::fail;
using support::FileDescriptor;
using support::last_io_error;
using support::Result;

// The other means: every regular file and directory below `dir`, and `dir`
// last, each fsynced (links not followed).
Result<void> sync_tree(const FileDescriptor& dir) {
  const int listed = ::dup(dir.get());
  if (listed < 0) return fail(last_io_error());
  DIR* stream = ::fdopendir(listed);
  if (stream == nullptr) {
    ::close(listed);
    return fail(last_io_error());
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, ::closedir);
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(last_io_error());
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      const FileDescriptor below(
          ::openat(dir.get(), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (below.get() < 0) return fail(last_io_error());
      if (auto synced = sync_tree(below); !synced) return synced;
    } else if (type == DT_REG) {
      const FileDescriptor file(
          ::openat(dir.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (file.get() < 0 || ::fsync(file.get()) != 0) return fail(last_io_error());
    }
    errno = 0;
  }
  if (errno != 0) return fail(last_io_error());
  if (::fsync(dir.get()) != 0) return fail(last_io_error());
  return {};
}

Result<void> sync_tree(const char* dir) {
  const FileDescriptor fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(last_io_error());
  return sync_tree(fd);
}

void make_tiny_files(const std::filesystem::path& dir, long count) {
  std::mt19937 rng(22);
  std::uniform_int_distribution<int> size(0, 4096);
  std::uniform_int_distribution<int> letter('a', 'z');
  for (long i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%ld", i / 100);
    const auto sub = dir / name;
    if (i % 100 == 0) std::filesystem::create_directories(sub);
    std::string text(static_cast<std::size_t>(size(rng)), ' ');
    for (char& c : text) c = static_cast<char>(letter(rng));
    std::snprintf(name, sizeof name, "f%ld.txt", i);
    std::ofstream(sub / name, std::ios::binary) << text;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "tiny" && argc == 4) {
    make_tiny_files(argv[2], std::atol(argv[3]));
    return 0;
  }
  if (mode == "extract" && argc == 4) {
    support::FileDescriptor archive(::open(argv[2], O_RDONLY | O_CLOEXEC));
    const std::filesystem::path game = argv[3];
    // The install's game directory is there before it unpacks.
    std::filesystem::create_directories(game);
    launcher::install::Unpacking how{.start_writeback = true, .before_writing = [game] {
                                       return launcher::install::check_game_not_running(game);
                                     }};
    auto done = launcher::install::extract_zip(std::move(archive), game, std::move(how));
    if (!done) {
      std::cerr << done.error() << '\n';
      return 1;
    }
    return 0;
  }
  if ((mode == "syncfs" || mode == "files") && argc == 3) {
    const auto began = std::chrono::steady_clock::now();
    auto done = mode == "syncfs" ? support::sync_file_system(argv[2]) : sync_tree(argv[2]);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    if (!done) {
      std::cerr << done.error() << '\n';
      return 1;
    }
    std::printf("%.3f\n", took.count());
    return 0;
  }
  std::cerr
      << "usage: bench_durable tiny DIR COUNT | extract ARCHIVE DIR | syncfs DIR | files DIR\n";
  return 2;
}
