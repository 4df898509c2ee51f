// An unnamed file is made only where the disk has room for all of the
// entry and the staging margin besides: what is made with less would only
// be given up again.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "common/run_as.hpp"
#include "common/temp_dir.hpp"
#include "local_state/extraction/plan.hpp"
#include "local_state/extraction/staged.hpp"

namespace {

using namespace launcher::install::extraction;
using namespace std::string_literals;
namespace fs = std::filesystem;

TEST(ExtractStagedRoom, MadeOnlyWithRoomForTheEntryAndTheMargin) {
  constexpr std::uint64_t MIB = 1u << 20;
  testing_support::TempDir root;
  fs::create_directory(root.path() / "disk");
  auto run = testing_support::run_as(::geteuid(), ::getegid(), {}, [&] {
    const fs::path disk = root.path() / "disk";
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=300m") != 0) {
      return "\x01"s + "cannot mount a tmpfs here";
    }
    const std::string top = disk.string() + "/";
    const std::uint64_t free = 300 * MIB - STAGING_ROOM;
    std::string seen;
    seen += StagedFile::make(top, "fits", free - MIB) ? "made" : "refused";
    seen += StagedFile::make(top, "too large", free + MIB) ? ", made" : ", refused";
    return seen;
  });
  if (!run.skip_reason.empty()) GTEST_SKIP() << run.skip_reason;
  EXPECT_EQ(run.output, "made, refused");
}

}  // namespace
