// Whether a directory folds case, told on both kinds of disk, with and
// without names of its own to look up.

#include <gtest/gtest.h>

#include "common/folding_disk.hpp"
#include "common/temp_dir.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

// Each kind of disk: a directory with names, one with none, one with a
// name in both cases side by side where the disk allows it, one holding
// names without letters, and one not made yet.
void expect_everywhere(const fs::path& top, bool folds) {
  fs::create_directories(top / "named");
  write_file(top / "named" / "Level.bin", "");
  fs::create_directories(top / "empty");
  fs::create_directories(top / "digits");
  write_file(top / "digits" / "1", "");
  for (const char* dir : {"named", "empty", "digits", "not-yet/made"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(support::folds_case(top / dir), folds);
  }
  if (!folds) {
    write_file(top / "named" / "LEVEL.BIN", "");
    EXPECT_FALSE(support::folds_case(top / "named")) << "both cases side by side";
  }
}

TEST(FoldsCase, TellsBothKindsOfDisk) {
  TempDir tmp;
  write_file(tmp / "probe", "");
  if (fs::exists(tmp / "PROBE")) GTEST_SKIP() << "the temporary directory folds case";
  {
    SCOPED_TRACE("a disk that keeps case apart");
    expect_everywhere(tmp / "keeps", false);
  }
  {
    SCOPED_TRACE("a disk that folds case");
    testing_support::FoldingDisk disk(tmp / "disk.img", tmp / "folding");
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    // Empty at the top of its disk, it tells nothing: the careful answer.
    EXPECT_TRUE(support::folds_case(tmp / "folding"));
    expect_everywhere(tmp / "folding", true);
  }
}

}  // namespace
