// The unnamed file an entry is decoded into ahead of the writer: it links
// itself in only while the disk has the room one worker would have had,
// and vanishes when dropped.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "common/archive_tree.hpp"
#include "common/run_as.hpp"
#include "local_state/extraction/staged.hpp"
#include "local_state/extraction/writer.hpp"
#include "support/files.hpp"

namespace {

using namespace launcher::install::extraction;
using testing_support::TempDir;
namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(ExtractStaged, LinksOnlyWithRoomAndVanishesOtherwise) {
  // On a tmpfs of its own: room for the file and the staging margin at
  // first, then less once something else takes the disk, as another
  // program might while the file waits for its turn.
  TempDir root;
  fs::create_directory(root / "disk");
  auto run = testing_support::run_as(::geteuid(), ::getegid(), {}, [&] {
    const fs::path disk = root / "disk";
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=300m") != 0) {
      return "\x01"s + "cannot mount a tmpfs here";
    }
    const std::string top = disk.string() + "/";
    const std::string data(1u << 20, 'x');
    std::string seen;
    {
      auto staged = StagedFile::make(top, "dir/kept", data.size());
      if (!staged) return "not made"s;
      if (!support::write_all(staged->fd(), data)) {
        return "not written"s;
      }
      zip_test::run("fallocate -l 100m " + zip_test::quoted(disk / "other"));
      Writer writer(top, false);
      seen += writer.link(*staged, "dir/kept") == Writer::Linked::no_room ? "no room" : "linked";
      seen += fs::exists(disk / "dir" / "kept") ? ", there" : ", not there";
      fs::remove(disk / "other");
      seen += writer.link(*staged, "dir/kept") == Writer::Linked::yes ? "; linked" : "; refused";
      seen += testing_support::read_file(disk / "dir" / "kept") == data ? ", whole" : ", not whole";
    }
    {
      auto dropped = StagedFile::make(top, "dir/dropped", 1);
      if (!dropped) return "not made"s;
    }
    seen += fs::exists(disk / "dir" / "dropped") ? "; a dropped one is there" : "";
    seen += StagedFile::make(top, "dir/kept", 1) ? "; made over an existing file" : "";
    return seen;
  });
  if (!run.skip_reason.empty()) GTEST_SKIP() << run.skip_reason;
  EXPECT_EQ(run.output, "no room, not there; linked, whole");
}

}  // namespace
