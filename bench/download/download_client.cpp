// Downloads the build archive from BASE into an unnamed file in DIRECTORY with
// the launcher's own download_build_to_file, progress events going to a
// listener that only counts them; prints the figures on one line. The access
// token comes from BENCH_ACCESS_TOKEN, so that it shows in no process list.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "api_client/api_client.hpp"
#include "shell/command.hpp"

namespace {

class CountingApp : public shell::AppHandle {
 public:
  support::Result<std::filesystem::path> app_data_dir() override {
    return support::fail("unknown path");
  }
  bool emit(std::string_view, std::string payload) override {
    events.fetch_add(1, std::memory_order_relaxed);
    last_payload_size = payload.size();
    return true;
  }
  shell::Runtime& runtime() override { return runtime_; }

  std::atomic<std::uint64_t> events{0};
  std::size_t last_payload_size = 0;

 private:
  shell::Runtime runtime_{2, 2};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s BASE DIRECTORY\n", argv[0]);
    return 2;
  }
  const char* token = std::getenv("BENCH_ACCESS_TOKEN");
  CountingApp app;
  const auto start = std::chrono::steady_clock::now();
  auto result =
      boost::asio::co_spawn(app.runtime().io(),
                            launcher::api_client::download_build_to_file(
                                app, token != nullptr ? token : "bench", argv[2], {argv[1]}),
                            boost::asio::use_future)
          .get();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "download failed: %s\n", result.error().c_str());
    return 1;
  }
  struct stat written {};
  ::fstat(result->get(), &written);
  const auto bytes = static_cast<std::uint64_t>(written.st_size);
  const auto events = app.events.load();
  std::printf("bytes %llu seconds %.3f MiB/s %.1f events %llu events/s %.0f\n",
              static_cast<unsigned long long>(bytes), seconds,
              static_cast<double>(bytes) / seconds / (1 << 20),
              static_cast<unsigned long long>(events), static_cast<double>(events) / seconds);
  return 0;
}
