#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "client_helpers.hpp"
#include "common/temp_dir.hpp"

namespace {

using namespace testing_support;
using Framing = ServedReply::Framing;
namespace fs = std::filesystem;

struct Progress {
  std::uint64_t downloaded, total;
};

std::string pattern(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return body;
}

struct Download : ::testing::Test {
  FakeApp app{std::nullopt};
  TestServer server;
  TempDir dir;
  fs::path destination = dir / "korrin-update.zip";

  support::Result<void> download(detail::Seam* seam = nullptr, fs::path to = {}) {
    // A destination that made the open wait would hang here; bound the wait.
    auto running = std::async(std::launch::async, [&] {
      return app.await(detail::download_build_to_file(app, "tok", to.empty() ? destination : to,
                                                      {server.base(), seam}));
    });
    if (running.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the download hangs";
      std::abort();
    }
    return running.get();
  }

  std::vector<Progress> progress() {
    std::vector<Progress> out;
    for (const auto& [name, payload] : app.events()) {
      EXPECT_EQ(name, "download-progress");
      const auto json = nlohmann::json::parse(payload);
      EXPECT_EQ(payload,
                "{\"downloaded\":" + std::to_string(json["downloaded"].get<std::uint64_t>()) +
                    ",\"total\":" + std::to_string(json["total"].get<std::uint64_t>()) + "}");
      out.push_back({json["downloaded"], json["total"]});
    }
    return out;
  }
};

TEST_F(Download, StreamsEveryFramingWithOneEventPerRun) {
  struct Case {
    const char* name;
    Framing framing;
    std::size_t size, chunk;
    int pause_ms;
  } cases[] = {
      {"sized, one piece", Framing::sized, 1000, 1000, 0},
      {"sized, paced", Framing::sized, 200000, 50000, 20},
      {"chunked, paced", Framing::chunked, 100000, 30000, 20},
      {"chunked, tiny chunks", Framing::chunked, 20000, 7, 0},
      {"until close", Framing::until_close, 70000, 10000, 10},
      {"large, sized", Framing::sized, 24u << 20, 1u << 20, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp fresh(std::nullopt);
    ServedReply reply;
    reply.body = pattern(c.size);
    reply.framing = c.framing;
    reply.chunk_size = c.chunk;
    reply.pause = std::chrono::milliseconds(c.pause_ms);
    server.on("/client/download?platform=linux", reply);
    const auto result =
        fresh.await(detail::download_build_to_file(fresh, "tok", destination, {server.base()}));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_file(destination), reply.body);

    std::vector<Progress> events;
    for (const auto& [name, payload] : fresh.events()) {
      const auto json = nlohmann::json::parse(payload);
      events.push_back({json["downloaded"], json["total"]});
    }
    ASSERT_FALSE(events.empty());
    const std::uint64_t total = c.framing == Framing::sized ? c.size : 0;
    std::uint64_t before = 0;
    for (const auto& e : events) {
      EXPECT_EQ(e.total, total);
      EXPECT_GT(e.downloaded, before);
      EXPECT_LE(e.downloaded - before, 1u << 20);  // never more than a read's worth held
      before = e.downloaded;
    }
    EXPECT_EQ(events.back().downloaded, c.size);
    if (c.pause_ms > 0) {
      EXPECT_GT(events.size(), 1u);
    }
  }
}

TEST_F(Download, RequestIsTheBearerGetOfTheLinuxBuild) {
  server.on("/client/download?platform=linux", ServedReply{});
  ASSERT_TRUE(download());
  const auto request = server.requests().back();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.field("Authorization"), "Bearer tok");
  EXPECT_EQ(request.field_names(), (std::vector<std::string>{"Host", "Authorization"}));
}

TEST_F(Download, EmptyBodyLeavesAnEmptyFileAndSendsNoEvent) {
  write_file(destination, "an older, longer archive");
  server.on("/client/download?platform=linux", ServedReply{});
  ASSERT_TRUE(download());
  EXPECT_TRUE(fs::exists(destination));
  EXPECT_EQ(fs::file_size(destination), 0u);
  EXPECT_TRUE(app.events().empty());
}

TEST_F(Download, FailureStatusLeavesTheDestinationUntouched) {
  ServedReply missing;
  missing.status = 404;
  missing.body = "no build for linux";
  server.on("/client/download?platform=linux", missing);
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "server returned 404 Not Found: no build for linux");
  EXPECT_FALSE(fs::exists(destination));

  write_file(destination, "earlier archive");
  const auto before = fs::last_write_time(destination);
  result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(read_file(destination), "earlier archive");
  EXPECT_EQ(fs::last_write_time(destination), before);
  EXPECT_TRUE(app.events().empty());
}

TEST_F(Download, BodyThatBreaksOffKeepsWhatArrived) {
  for (Framing framing : {Framing::sized, Framing::chunked}) {
    FakeApp fresh(std::nullopt);
    ServedReply reply;
    reply.body = pattern(100000);
    reply.framing = framing;
    reply.chunk_size = 10000;
    reply.break_after = 40000;
    server.on("/client/download?platform=linux", reply);
    const auto result =
        fresh.await(detail::download_build_to_file(fresh, "tok", destination, {server.base()}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "error decoding response body");
    EXPECT_EQ(read_file(destination), reply.body.substr(0, 40000));
    const auto events = fresh.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(nlohmann::json::parse(events.back().second)["downloaded"], 40000);
  }
}

// A stalled or slow service must not hide what has already been written.
TEST_F(Download, EachRunIsReportedOnceWrittenWithoutWaitingForTheNext) {
  ServedReply reply;
  reply.body = pattern(2000);
  reply.chunk_size = 1000;
  reply.pause = std::chrono::milliseconds(1500);  // after each 1000 bytes
  server.on("/client/download?platform=linux", reply);
  auto running = std::async(std::launch::async, [&] { return download(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  bool reported = false;
  while (!reported && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : progress())
      reported = reported || (e.downloaded == 1000 && e.total == 2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reported) << "no event for the first 1000 bytes while the service waited";
  EXPECT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the pause was too short";
  const auto result = running.get();
  ASSERT_TRUE(result) << result.error();
  const auto events = progress();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events.back().downloaded, 2000u);
}

TEST_F(Download, MissingDirectoryFailsAfterTheReplyAndBeforeAnyEvent) {
  ServedReply reply;
  reply.body = "zip bytes";
  server.on("/client/download?platform=linux", reply);
  const auto result = download(nullptr, dir / "no such dir" / "korrin-update.zip");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(app.events().empty());
}

// Another user may have put something at the fixed name first.
TEST_F(Download, HostileDestinationIsRefusedAndNothingIsWrittenThroughIt) {
  ServedReply reply;
  reply.body = "attacker-chosen bytes would go here";
  server.on("/client/download?platform=linux", reply);
  const fs::path victim = dir / "victim";

  // Without anything planted the download succeeds.
  ASSERT_TRUE(download());

  fs::remove(destination);
  write_file(victim, "precious");
  fs::create_symlink(victim, destination);
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file(victim), "precious");

  fs::remove(destination);
  fs::create_symlink(dir / "not there yet", destination);
  result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(fs::exists(dir / "not there yet"));

  fs::remove(destination);
  ASSERT_EQ(::mkfifo(destination.c_str(), 0666), 0);
  result = download();  // nobody reads it: the open must not wait for a reader
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such device or address (os error 6)");
  const int reader = ::open(destination.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Invalid argument (os error 22)");
  char byte;
  EXPECT_LE(::read(reader, &byte, 1), 0);
  ::close(reader);

  fs::remove(destination);
  fs::create_directory(destination);
  result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Is a directory (os error 21)");
  fs::remove(destination);

  EXPECT_TRUE(app.events().size() == 1) << "only the first, unhindered download reports progress";

  write_file(destination, "theirs");
  if (::chown(destination.c_str(), 65534, 65534) != 0) {
    GTEST_SKIP() << "cannot give a file to another user here: " << std::strerror(errno);
  }
  result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Permission denied (os error 13)");
  EXPECT_EQ(read_file(destination), "theirs");
}

TEST_F(Download, EveryStepFailsWithItsTextAndLeavesTheFileAsFarAsWritten) {
  ServedReply reply;
  reply.body = pattern(30000);
  reply.framing = Framing::chunked;
  reply.chunk_size = 10000;
  reply.pause = std::chrono::milliseconds(15);
  server.on("/client/download?platform=linux", reply);
  const std::string url = server.base() + "/client/download?platform=linux";
  std::size_t events_before = 0;
  const auto seen = fail_each_step(
      [&](detail::Seam* seam) {
        fs::remove(destination);
        events_before = app.events().size();
        return download(seam);
      },
      [&](const detail::Seam& seam, const std::string& error) {
        using detail::Step;
        const auto events = progress();
        const std::size_t mine = events.size() - events_before;
        switch (*seam.failed) {
          case Step::pool_job:
            EXPECT_EQ(error, "background task failed");
            break;
          case Step::open_file:
            EXPECT_EQ(error, "Permission denied (os error 13)");
            break;
          case Step::write_file:
            EXPECT_EQ(error, "No space left on device (os error 28)");
            break;
          case Step::close_file:
            EXPECT_EQ(error, "Input/output error (os error 5)");
            break;
          case Step::receive:
            if (seam.head_received) {
              EXPECT_EQ(error, "error decoding response body");
              break;
            }
            [[fallthrough]];
          default:
            EXPECT_EQ(error, sending_error(url));
            EXPECT_FALSE(fs::exists(destination));
        }
        const std::uint64_t written = mine == 0 ? 0 : events.back().downloaded;
        if (fs::exists(destination)) {
          EXPECT_EQ(read_file(destination), reply.body.substr(0, written));
        }
      });
  using detail::Step;
  EXPECT_EQ(seen,
            (std::set<Step>{Step::resolve, Step::connect, Step::send, Step::receive, Step::pool_job,
                            Step::open_file, Step::write_file, Step::close_file}));
}

TEST_F(Download, WriteThatAcceptsNothingIsWriteZero) {
  ServedReply reply;
  reply.body = pattern(5000);
  server.on("/client/download?platform=linux", reply);
  detail::Seam seam;
  seam.only = detail::Step::write_file;
  seam.fail_at = 0;
  seam.write_zero = true;
  const auto result = download(&seam);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "write zero");
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(fs::file_size(destination), 0u);
}

TEST_F(Download, FullDiskOnARealFileSystem) {
  const fs::path small = dir / "small";
  fs::create_directory(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  ServedReply reply;
  reply.body = pattern(1 << 20);
  server.on("/client/download?platform=linux", reply);
  const auto result = download(nullptr, small / "korrin-update.zip");
  const auto size = fs::file_size(small / "korrin-update.zip");
  ::umount(small.c_str());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No space left on device (os error 28)");
  EXPECT_LE(size, 64u * 1024);
}

}  // namespace
