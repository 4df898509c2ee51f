// bench_running [PROCESSES [ROUNDS [GAME_DIR]]]: the install's look for a
// game running from the game directory (check_game_not_running), timed
// with PROCESSES (default 1,000) copies of sleep(1) of this user running
// beside whatever else runs. The game directory is GAME_DIR, or else a
// build of 2,000 files in 100 directories with a link to a directory
// elsewhere, made for the run; nothing runs from it, so every process is
// read to its end. Prints the minimum, median and maximum of ROUNDS
// (default 50) looks, in milliseconds, for the whole look and its parts.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "local_state/install.hpp"
#include "local_state/running.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

void make_build(const fs::path& game, const fs::path& elsewhere) {
  for (int d = 0; d < 100; ++d) {
    const fs::path dir = game / "data" / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 20; ++f) std::ofstream(dir / ("f" + std::to_string(f))) << d << f;
  }
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere, game / "more");
  std::ofstream(game / "Korrin") << "#!/bin/sh\n";
}

std::vector<pid_t> start_sleepers(int count) {
  std::vector<pid_t> pids;
  char program[] = "/bin/sleep";
  char seconds[] = "3600";
  char* argv[] = {program, seconds, nullptr};
  for (int i = 0; i < count; ++i) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) break;
    pids.push_back(pid);
  }
  // Each has become sleep once its executable is no longer this program.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  for (pid_t pid : pids) {
    std::error_code ec;
    while (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == self) {
      ::usleep(1000);
    }
  }
  return pids;
}

struct Figures {
  double min, median, max;
};

Figures time_rounds(int rounds, const std::function<void()>& look) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    look();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::ranges::sort(ms);
  return {ms.front(), ms[ms.size() / 2], ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int processes = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  const fs::path work = fs::temp_directory_path() / ("bench-running-" + std::to_string(::getpid()));
  const fs::path game = argc > 3 ? fs::path(argv[3]) : work / "game";
  if (argc <= 3) make_build(game, work / "elsewhere");
  const std::vector<pid_t> sleepers = start_sleepers(processes);
  int running = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    running += name.find_first_not_of("0123456789") == std::string::npos ? 1 : 0;
  }
  std::printf("%zu sleepers started, %d processes in all\n", sleepers.size(), running);

  bool refused = false;
  const Figures whole = time_rounds(
      rounds, [&] { refused = refused || !launcher::install::check_game_not_running(game); });
  std::vector<std::string> reach;
  const Figures walk = time_rounds(rounds, [&] { reach = launcher::install::reach_of(game); });
  const Figures scan =
      time_rounds(rounds, [&] { refused = refused || launcher::install::runs_from(reach); });

  for (pid_t pid : sleepers) ::kill(pid, SIGKILL);
  for (pid_t pid : sleepers) ::waitpid(pid, nullptr, 0);
  fs::remove_all(work);
  if (refused) {
    std::fprintf(stderr, "the look found a game running where none runs\n");
    return 1;
  }
  const std::string heading = "ms, of " + std::to_string(rounds) + " rounds";
  std::printf("%-40s %8s %8s %8s\n", heading.c_str(), "min", "median", "max");
  const auto row = [](const char* what, const Figures& f) {
    std::printf("%-40s %8.2f %8.2f %8.2f\n", what, f.min, f.median, f.max);
  };
  row("the whole look (check_game_not_running)", whole);
  row("  walking the game directory (reach_of)", walk);
  row("  reading /proc (runs_from)", scan);
  return 0;
}
