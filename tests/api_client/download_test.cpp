/*
 * Runs download_build_to_file against a test server and checks the bytes behind the returned
 * descriptor, the names left in the directory, the progress events and the error texts. A test
 * registers a ServedReply for the download path first, then calls the fixture's download(), which
 * does the work on a second thread under a time limit and hands back the result. Events pile up in
 * the FakeApp, so where several downloads have their events checked, the test takes a fresh app or
 * counts from the earlier total. For fault tests one FailCounter drives both a FailingSink and
 * failing connections.
 */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "client_helpers.hpp"
#include "common/temp_dir.hpp"

namespace {

using namespace testing_support;
using Framing = ServedReply::Framing;
namespace fs = std::filesystem;

// One progress event: the bytes written so far and the announced length, which is 0 when the
// framing carries no length.
struct Progress {
  std::uint64_t downloaded, total;
};

// Builds a body in which lost, repeated or swapped blocks show up. The term i * 131 alone would
// repeat after 256 bytes; i / 977 shifts the sequence by one at each multiple of 977. Byte 1 is
// 131, byte 2 is 262 & 0xFF = 6, and byte 977 is 244 where the first term alone gives 243.
std::string pattern(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return body;
}

// What the download's file holds, read through the descriptor it handed back.
std::string contents(const support::FileDescriptor& file) {
  std::string out;
  char buffer[65536];
  // pread takes its own offset, so it does not matter where the writes left the descriptor's
  // position. A read error ends the loop just as the end of the file does, and then shows up as a
  // short body in the caller's comparison.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(file.get(), buffer, sizeof buffer, at);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

// The names in a directory, links and all, with what each is.
std::map<std::string, std::string> listing(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // symlink_status looks at the entry itself, so a dangling link is listed with its target
    // instead of failing, and a FIFO is recognised before read_file could open it and wait for a
    // writer.
    const auto status = entry.symlink_status();
    std::string what = fs::is_symlink(status) ? "link to " + fs::read_symlink(entry.path()).string()
                       : fs::is_fifo(status)  ? "fifo"
                       : fs::is_directory(status) ? "directory"
                                                  : "file " + read_file(entry.path());
    out[entry.path().filename().string()] = what;
  }
  return out;
}

struct Download : ::testing::Test {
  FakeApp app{std::nullopt};
  TestServer server;
  TempDir dir;
  fs::path old_name = dir / "korrin-update.zip";  // where the archive used to go

  // The product's file and connections, or with `faults` failing steps in front of them.
  support::Result<support::FileDescriptor> download(FailCounter* faults = nullptr,
                                                    fs::path to = {}) {
    // A download that made an open wait would hang here; bound the wait.
    auto running = std::async(std::launch::async, [&] {
      // The sink ends with this lambda, so the descriptor in the result must stay usable after the
      // sink is gone.
      detail::FileSink file(to.empty() ? dir.path() : to);
      if (faults == nullptr) {
        return app.await(detail::download_build_to_file(app, "tok", file, {server.base()}));
      }
      FailingSink sink(file, *faults);
      return app.await(
          detail::download_build_to_file(app, "tok", sink, {server.base(), connections(faults)}));
    });
    // A future from std::async joins its thread when destroyed, so simply returning after a hang
    // would block here as well. Aborting ends the process instead.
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
      // Rebuilding the text from the parsed numbers pins what parsing alone would let through:
      // downloaded comes before total, without spaces, both as plain integers.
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
    // The checks below compare the events with this case's size, so events of an earlier case must
    // not be among them.
    FakeApp fresh(std::nullopt);
    ServedReply reply;
    reply.body = pattern(c.size);
    reply.framing = c.framing;
    reply.chunk_size = c.chunk;
    reply.pause = std::chrono::milliseconds(c.pause_ms);
    server.on("/client/download?platform=linux", reply);
    detail::FileSink file(dir.path());
    const auto result =
        fresh.await(detail::download_build_to_file(fresh, "tok", file, {server.base()}));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(contents(*result), reply.body);
    // The descriptor is still open here, yet the directory lists nothing: the data can be reached
    // through the descriptor but not through a path in this directory.
    EXPECT_TRUE(listing(dir.path()).empty()) << "the file has no name";

    std::vector<Progress> events;
    for (const auto& [name, payload] : fresh.events()) {
      const auto json = nlohmann::json::parse(payload);
      events.push_back({json["downloaded"], json["total"]});
    }
    ASSERT_FALSE(events.empty());
    // Chunked and close-delimited replies announce no length, so their events carry a total of 0
    // to the end.
    const std::uint64_t total = c.framing == Framing::sized ? c.size : 0;
    std::uint64_t before = 0;
    for (const auto& e : events) {
      EXPECT_EQ(e.total, total);
      // Strictly greater: an event that repeats the previous count, or one for zero bytes, fails
      // here. Together with the limit below, the 24 MiB case needs at least 24 events.
      EXPECT_GT(e.downloaded, before);
      EXPECT_LE(e.downloaded - before, 1u << 20);  // never more than a read's worth held
      before = e.downloaded;
    }
    EXPECT_EQ(events.back().downloaded, c.size);
    // With pauses between the pieces, a single event at the end would mean that progress was held
    // back.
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
  // The whole list is compared, so an extra header such as User-Agent or Accept would fail the
  // test.
  EXPECT_EQ(request.field_names(), (std::vector<std::string>{"Host", "Authorization"}));
}

TEST_F(Download, EmptyBodyGivesAnEmptyFileAndSendsNoEvent) {
  server.on("/client/download?platform=linux", ServedReply{});
  const auto result = download();
  // No body bytes is still a success: the caller gets a descriptor to an empty file, not an error.
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(contents(*result), "");
  EXPECT_TRUE(listing(dir.path()).empty());
  EXPECT_TRUE(app.events().empty());
}

TEST_F(Download, FailureStatusCreatesNoFile) {
  ServedReply missing;
  missing.status = 404;
  missing.body = "no build for linux";
  server.on("/client/download?platform=linux", missing);
  const auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "server returned 404 Not Found: no build for linux");
  EXPECT_TRUE(listing(dir.path()).empty());
  EXPECT_TRUE(app.events().empty());
}

TEST_F(Download, BodyThatBreaksOffLeavesNothingBehind) {
  // A sized body breaks off short of its length and a chunked one before its last chunk.
  // Until-close is left out because there the end of the connection is the normal end of the body.
  for (Framing framing : {Framing::sized, Framing::chunked}) {
    FakeApp fresh(std::nullopt);
    ServedReply reply;
    reply.body = pattern(100000);
    reply.framing = framing;
    reply.chunk_size = 10000;
    reply.break_after = 40000;
    server.on("/client/download?platform=linux", reply);
    detail::FileSink file(dir.path());
    const auto result =
        fresh.await(detail::download_build_to_file(fresh, "tok", file, {server.base()}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "error decoding response body");
    EXPECT_TRUE(listing(dir.path()).empty());
    const auto events = fresh.events();
    ASSERT_FALSE(events.empty());
    // Four chunks of 10000 arrive before the break, and they are reported even though the download
    // then fails.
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
  // The limit of 1000 ms is shorter than the pause of 1500 ms, so an event seen in time must have
  // been sent before the second 1000 bytes arrived.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  bool reported = false;
  while (!reported && std::chrono::steady_clock::now() < deadline) {
    // Reads the app's events while the download thread may be adding to them, so FakeApp::events()
    // has to allow calls from another thread.
    for (const auto& e : progress())
      reported = reported || (e.downloaded == 1000 && e.total == 2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reported) << "no event for the first 1000 bytes while the service waited";
  // If the download had already finished, seeing the first event would prove nothing about
  // waiting.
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
  const auto result = download(nullptr, dir / "no such dir");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
  // The one request shows that the file is opened after the service has been asked, not before.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(app.events().empty());
}

// Whatever anyone put at the old fixed name, nothing goes through it and the
// download goes ahead.
TEST_F(Download, WhateverLiesAtTheOldNameIsLeftAlone) {
  ServedReply reply;
  reply.body = "the build";
  server.on("/client/download?platform=linux", reply);
  // The target of the first link. A write that followed the link would change its content, which
  // listing() includes, so the comparison of before and after would catch it.
  const fs::path victim = dir / "victim";
  struct Case {
    const char* name;
    std::function<void()> place;
  } cases[] = {
      {"a link to another file", [&] { fs::create_symlink(victim, old_name); }},
      {"a link to nothing", [&] { fs::create_symlink(dir / "not there", old_name); }},
      {"a FIFO nobody reads", [&] { ASSERT_EQ(::mkfifo(old_name.c_str(), 0666), 0); }},
      {"a directory", [&] { fs::create_directory(old_name); }},
      {"an archive left by an earlier run", [&] { write_file(old_name, "stale archive"); }},
      {"another account's file",
       [&] {
         write_file(old_name, "theirs");
         // Giving a file to another owner needs privilege on Linux, so an ordinary account ends up
         // with the skip message.
         if (::chown(old_name.c_str(), 65534, 65534) != 0) GTEST_SKIP() << std::strerror(errno);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each case, so that every round starts from the same content.
    write_file(victim, "precious");
    c.place();
    // Taken after place(), so the comparison covers the planted entry, the victim and any new
    // name. Writing through the dangling link, for example, would add "not there".
    const auto before = listing(dir.path());
    const auto result = download();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(contents(*result), "the build");
    EXPECT_EQ(listing(dir.path()), before);
    // Removes the link itself, not its target. The next case needs the name free, since creating a
    // link or a FIFO fails on an existing name.
    fs::remove(old_name);
  }
}

TEST_F(Download, EveryStepFailsWithItsTextAndLeavesNothingBehind) {
  ServedReply reply;
  reply.body = pattern(30000);
  reply.framing = Framing::chunked;
  reply.chunk_size = 10000;
  reply.pause = std::chrono::milliseconds(15);
  server.on("/client/download?platform=linux", reply);
  const std::string url = server.base() + "/client/download?platform=linux";
  std::size_t events_before = 0;
  const auto seen = fail_each_step(
      [&](FailCounter& faults) {
        // The app is shared by the runs, so the events of this run are those beyond the count
        // taken here.
        events_before = app.events().size();
        return download(&faults);
      },
      [&](FailCounter& faults, const std::string& error) {
        const std::size_t mine = progress().size() - events_before;
        switch (*faults.failed()) {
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
            // The same step has two meanings. Once the head has arrived the reply has begun and
            // the body is what failed; before that the request as a whole failed, which gets the
            // same text as resolve, connect and send.
            if (faults.head_received()) {
              EXPECT_EQ(error, "error decoding response body");
              break;
            }
            [[fallthrough]];
          default:
            EXPECT_EQ(error, sending_error(url));
            // A request that got no reply head cannot have written anything, so it must not have
            // reported progress.
            EXPECT_EQ(mine, 0u);
        }
        EXPECT_TRUE(listing(dir.path()).empty());
      });
  // Guards against a run that skips a step: a step that was never made to fail would be missing
  // from this set.
  EXPECT_EQ(seen,
            (std::set<Step>{Step::resolve, Step::connect, Step::send, Step::receive, Step::pool_job,
                            Step::open_file, Step::write_file, Step::close_file}));
}

TEST_F(Download, WriteThatAcceptsNothingIsWriteZero) {
  ServedReply reply;
  reply.body = pattern(5000);
  server.on("/client/download?platform=linux", reply);
  FailCounter faults;
  // These three settings aim at the first write alone and make it accept zero bytes instead of
  // returning an error. That has to end the download; trying again without progress could go on
  // forever.
  faults.only = Step::write_file;
  faults.fail_at = 0;
  faults.write_zero = true;
  const auto result = download(&faults);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "write zero");
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(listing(dir.path()).empty());
}

TEST_F(Download, FullDiskOnARealFileSystem) {
  const fs::path small = dir / "small";
  fs::create_directory(small);
  // Mounting needs privilege, hence the skip. The body of 1 MiB is 16 times the 64k the file
  // system may hold, so a write must fail.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  ServedReply reply;
  reply.body = pattern(1 << 20);
  server.on("/client/download?platform=linux", reply);
  const auto result = download(nullptr, small);
  // Everything is collected while the tmpfs is mounted, since afterwards the path shows the
  // directory beneath it. The assertions come after the unmount because a failing ASSERT returns
  // at once and would leave the mount behind.
  const bool empty = listing(small).empty();
  struct statvfs after {};
  ::statvfs(small.c_str(), &after);
  ::umount(small.c_str());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No space left on device (os error 28)");
  EXPECT_TRUE(empty);
  // Free blocks equal to total blocks means that no unnamed file still holds space, which an empty
  // listing alone could not show.
  EXPECT_EQ(after.f_bfree, after.f_blocks) << "the partial file's space is given back";
}

}  // namespace
