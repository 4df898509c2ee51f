// extract_zip end to end: which names are written where, what happens to
// what is already on disk, and the exact texts of each failure.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "common/archive_tree.hpp"
#include "common/folding_disk.hpp"
#include "local_state/extraction/writer.hpp"

namespace {

using namespace zip_test;
using testing_support::TempDir;
using testing_support::write_file;

using Tree = std::map<std::string, std::string>;

// One archive name and what extracting it must leave behind. The tree is taken one level above the
// destination, so a name that climbed out of "out" would show up in it; an empty tree means that
// not even "out" was made.
struct NameCase {
  const char* label;
  std::string name;
  Tree expected;  // the tree below the destination's parent afterwards
};

// A refused name is skipped without an error, so extract returns "ok" for accepted and refused
// names alike, and only the tree tells them apart. Depth is counted component by component:
// "a/../../b" goes 1, 0, -1 and is refused, while "deep/a/b/../../../top.txt" goes up to 3 and
// back to 0 and is accepted, leaving the directories it passed through on disk.
TEST(ExtractNames, SafeNameRule) {
  // Kept apart from the per-case directories and alive until the end, so that the check after the
  // loop can still see a file written through the absolute name.
  TempDir scratch;
  // An absolute name that, if ever honoured, lands in our own directory.
  std::string absolute = (scratch / "absolute-target.txt").string();
  // The name with a NUL is built with its length, 12, because a string made from the bare literal
  // would end at "nul" and test an ordinary name.
  const std::vector<NameCase> cases = {
      {"plain", "plain.txt", {{"out", "dir"}, {"out/plain.txt", "file: x"}}},
      {"nested without directory entries",
       "data/levels/one.bin",
       {{"out", "dir"},
        {"out/data", "dir"},
        {"out/data/levels", "dir"},
        {"out/data/levels/one.bin", "file: x"}}},
      {"parent at depth 0", "../escape.txt", {}},
      {"only parent", "..", {}},
      {"absolute", absolute, {}},
      {"climbs out after going in", "a/../../b", {}},
      {"NUL inside", std::string("nul\0name.txt", 12), {}},
      {"up and back is accepted as written",
       "a/../b.txt",
       {{"out", "dir"}, {"out/a", "dir"}, {"out/b.txt", "file: x"}}},
      {"deep climb that stays inside",
       "deep/a/b/../../../top.txt",
       {{"out", "dir"},
        {"out/deep", "dir"},
        {"out/deep/a", "dir"},
        {"out/deep/a/b", "dir"},
        {"out/top.txt", "file: x"}}},
      {"dot components",
       "./x/./y.txt",
       {{"out", "dir"}, {"out/x", "dir"}, {"out/x/y.txt", "file: x"}}},
      {"backslash is an ordinary character",
       "dir\\file",
       {{"out", "dir"}, {"out/dir\\file", "file: x"}}},
      {"backslash dot-dot is a plain name",
       "..\\up.txt",
       {{"out", "dir"}, {"out/..\\up.txt", "file: x"}}},
      {"directory by slash", "bin/", {{"out", "dir"}, {"out/bin", "dir"}}},
      {"directory by backslash", "bin\\", {{"out", "dir"}, {"out/bin\\", "dir"}}},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    write_archive(root / "a.zip", {{.name = c.name, .data = "x"}});
    ASSERT_EQ(extract(root / "a.zip", root / "out"), "ok");
    // The archive sits in the directory about to be compared, so it has to go before the snapshot
    // is taken.
    fs::remove(root / "a.zip");
    EXPECT_EQ(snapshot(root.path()), c.expected);
  }
  EXPECT_FALSE(fs::exists(absolute));
}

// The marker's spellings: its very name, however the path is spelt, is
// the launcher's on every disk; another case of it is the marker only
// where the disk folds case, and elsewhere a file of the build.
struct MarkerCase {
  // The name as stored in the archive, not normalised: "a/../installed_version.json" counts as the
  // marker because of where it leads.
  std::string name;
  // Whether is_usable_name accepts the name when its second argument, whether the disk folds case,
  // is false; the next field is the answer for true.
  bool usable_keeping_case;
  bool usable_folding_case;
};
// Shared by the two tests below, so a new spelling is checked against the bare rule and on real
// disks at once. The disk test works out its expected tree from these names and adds one parent
// level for a name, so a usable name nested two directories deep would need more than that.
const std::vector<MarkerCase> MARKER_CASES = {
    {"installed_version.json", false, false},
    {"./installed_version.json", false, false},
    {"a/../installed_version.json", false, false},
    {"installed_version.json/readme.txt", false, false},
    {"INSTALLED_VERSION.JSON", true, false},
    {"./Installed_Version.JSON", true, false},
    {"Installed_Version.json/readme.txt", true, false},
    {"a/INSTALLED_VERSION.JSON", true, true},
    {"installed_version.json.bak", true, true},
};

// Asks the rule directly, with no disk involved, so both answers are checked even on a machine
// where the disk test has to skip.
TEST(ExtractNames, MarkerSpellingsByWhetherTheDiskFoldsCase) {
  for (const MarkerCase& c : MARKER_CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(launcher::install::extraction::is_usable_name(c.name, false), c.usable_keeping_case);
    EXPECT_EQ(launcher::install::extraction::is_usable_name(c.name, true), c.usable_folding_case);
  }
}

// On both kinds of disk, over an earlier install's marker: the entries
// the rule lets through are written, and the marker is left as it was.
TEST(ExtractNames, MarkerSpellingsOnBothKindsOfDisk) {
  TempDir root;
  std::vector<Entry> entries;
  entries.reserve(MARKER_CASES.size());
  // All spellings go into one archive. On a disk that keeps case apart, "INSTALLED_VERSION.JSON",
  // "Installed_Version.JSON" and the directory "Installed_Version.json" are three different things
  // and can stand side by side.
  for (const MarkerCase& c : MARKER_CASES) entries.push_back({.name = c.name, .data = "shipped"});
  write_archive(root / "a.zip", entries);
  const std::string marker = R"({"version":"1.0"})";
  // Writes the old marker first, then extracts over it. An ASSERT failing in here returns from the
  // lambda only, not from the test.
  const auto unpack_over_marker = [&](const fs::path& game, bool folds) {
    write_file(game / "installed_version.json", marker);
    ASSERT_EQ(extract(root / "a.zip", game), "ok");
    // The marker is expected with its old content; had any spelling of it been let through, it
    // would read "shipped" instead.
    Tree expected = {{"installed_version.json", "file: " + marker}};
    for (const MarkerCase& c : MARKER_CASES) {
      if (!(folds ? c.usable_folding_case : c.usable_keeping_case)) continue;
      // The snapshot lists plain relative paths, so "./Installed_Version.JSON" has to become
      // "Installed_Version.JSON" to match its key.
      const fs::path written = fs::path(c.name).lexically_normal();
      expected[written.string()] = "file: shipped";
      if (written.has_parent_path()) expected[written.parent_path().string()] = "dir";
    }
    EXPECT_EQ(snapshot(game), expected);
  };
  {
    SCOPED_TRACE("a disk that keeps case apart");
    fs::create_directory(root / "game");
    write_file(root / "game" / "probe", "");
    // A file made as "probe" that is also found as "PROBE" means the disk folds case, and the
    // expectations for a case-keeping disk would not hold there.
    if (fs::exists(root / "game" / "PROBE")) GTEST_SKIP() << "the temporary directory folds case";
    // Left in place, the probe would turn up in the snapshot as an unexpected file.
    fs::remove(root / "game" / "probe");
    unpack_over_marker(root / "game", false);
  }
  {
    SCOPED_TRACE("a disk that folds case");
    // Must stay in scope until the extraction and the snapshot are done, since both work on the
    // path it provides.
    testing_support::FoldingDisk disk(root / "disk.img", root / "folding");
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    unpack_over_marker(root / "folding", true);
  }
}

// One archive mixes good and bad names, with a good one last, to show that a skipped entry does
// not end the run.
TEST(ExtractNames, UnsafeEntriesAreSkippedAndTheRestWritten) {
  TempDir root;
  write_archive(root / "a.zip", {{.name = "first.txt", .data = "1"},
                                 {.name = "../escape.txt", .data = "bad"},
                                 {.name = "/tmp/evil-from-zip-test", .data = "bad"},
                                 {.name = "a/../../b", .data = "bad"},
                                 {.name = std::string("n\0ul", 4), .data = "bad"},
                                 {.name = "last.txt", .data = "2"}});
  // Neither "game" nor "out" exists yet, so extract also has to create the missing parent of its
  // destination.
  ASSERT_EQ(extract(root / "a.zip", root / "game" / "out"), "ok");
  // Taken at "game", the level where "../escape.txt" and "a/../../b" would land if they were
  // followed.
  EXPECT_EQ(snapshot(root / "game"),
            (Tree{{"out", "dir"}, {"out/first.txt", "file: 1"}, {"out/last.txt", "file: 2"}}));
  EXPECT_FALSE(fs::exists("/tmp/evil-from-zip-test"));
  // One level further up than a single ".." reaches from the destination.
  EXPECT_FALSE(fs::exists(root / "escape.txt"));
}

// The flag decides how the name's bytes are read. With it they are UTF-8 already; without it they
// are code page 437, where byte 0x82 is "é", so "\x82t\x82.txt" must appear on disk with C3 A9 in
// place of each 0x82.
TEST(ExtractNames, Utf8FlagAndCodePage437) {
  TempDir root;
  write_archive(root / "a.zip",
                {{.name = "caf\xC3\xA9.txt", .data = "utf8", .flags = zip::flag::UTF8_NAME},
                 {.name = "\x82t\x82.txt", .data = "cp437"}});
  ASSERT_EQ(extract(root / "a.zip", root / "out"), "ok");
  EXPECT_EQ(testing_support::read_file(root / "out" / "caf\xC3\xA9.txt"), "utf8");
  EXPECT_EQ(testing_support::read_file(root / "out" / "\xC3\xA9t\xC3\xA9.txt"), "cp437");
}

TEST(ExtractDisk, SymlinkEntryBecomesFileAndStoredModesAreIgnored) {
  TempDir root;
  ::umask(022);
  // A Unix mode is kept in the upper 16 bits of the external attributes, hence the shift; 0120000
  // is the file type of a symbolic link.
  const std::uint32_t symlink_mode = 0120777u << 16;
  const std::uint32_t executable = 0100755u << 16;
  const std::uint32_t private_dir = 040700u << 16;
  write_archive(root / "a.zip",
                {{.name = "link", .data = "../../etc/passwd", .external_attributes = symlink_mode},
                 {.name = "run.sh", .data = "#!/bin/sh\n", .external_attributes = executable},
                 {.name = "secret/", .external_attributes = private_dir}});
  ASSERT_EQ(extract(root / "a.zip", root / "out"), "ok");
  // The link's target is written as the content of an ordinary file, so nothing on disk points
  // outside the destination.
  EXPECT_EQ(snapshot(root / "out"), (Tree{{"link", "file: ../../etc/passwd"},
                                          {"run.sh", "file: #!/bin/sh\n"},
                                          {"secret", "dir"}}));
  // These follow from the umask of 022 set above, not from the archive: 0666 without 022 is 0644
  // for files, and 0777 without 022 is 0755 for directories. The stored modes were 0755 and 0700.
  EXPECT_EQ(fs::status(root / "out" / "run.sh").permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(root / "out" / "secret").permissions(), fs::perms(0755));
}

TEST(ExtractDisk, ReextractOverwritesInPlaceAndKeepsOtherFiles) {
  TempDir root;
  // The old content is longer than the new on purpose: if the file were not cut to its new length,
  // the tail of the old text would remain behind "new".
  write_archive(root / "old.zip",
                {{.name = "bin/game", .data = "old build, longer than the new one"},
                 {.name = "old-only.txt", .data = "stays"}});
  // The directory entry is marked as deflated though it has no data, and it names a directory that
  // is already there; neither may count as an error.
  write_archive(root / "new.zip",
                {{.name = "bin/", .method = 8}, {.name = "bin/game", .data = "new", .method = 8}});
  ASSERT_EQ(extract(root / "old.zip", root / "out"), "ok");
  auto inode = fs::hard_link_count(root / "out" / "bin" / "game");
  ASSERT_EQ(extract(root / "new.zip", root / "out"), "ok");
  ASSERT_EQ(extract(root / "new.zip", root / "out"), "ok");
  EXPECT_EQ(snapshot(root / "out"),
            (Tree{{"bin", "dir"}, {"bin/game", "file: new"}, {"old-only.txt", "file: stays"}}));
  EXPECT_EQ(fs::hard_link_count(root / "out" / "bin" / "game"), inode);
}

// With no entry to write, the destination itself is not created either.
TEST(ExtractDisk, EmptyArchiveTouchesNothing) {
  TempDir root;
  write_archive(root / "empty.zip", {});
  EXPECT_EQ(extract(root / "empty.zip", root / "out"), "ok");
  EXPECT_FALSE(fs::exists(root / "out"));
}

// A path that cannot be written must end in the system's own error text. The text depends on where
// the obstacle is met: with the file "thing" in the way, "thing/inner.txt" gives error 17, but
// "thing/a/b/inner.txt" gives error 20.
TEST(ExtractDisk, ThingsInTheWay) {
  struct Case {
    const char* label;
    // Runs after "out" has been created and before the extraction, and puts the obstacle in place.
    std::function<void(const fs::path& out)> prepare;
    std::string entry;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"directory entry over a file",
       [](const fs::path& out) { testing_support::write_file(out / "thing", "f"); }, "thing/",
       "File exists (os error 17)"},
      {"file entry over a directory",
       [](const fs::path& out) { fs::create_directory(out / "thing"); }, "thing",
       "Is a directory (os error 21)"},
      {"file below a file",
       [](const fs::path& out) { testing_support::write_file(out / "thing", "f"); },
       "thing/inner.txt", "File exists (os error 17)"},
      {"file below a file, deeper",
       [](const fs::path& out) { testing_support::write_file(out / "thing", "f"); },
       "thing/a/b/inner.txt", "Not a directory (os error 20)"},
      {"directory entry below a file",
       [](const fs::path& out) { testing_support::write_file(out / "thing", "f"); }, "thing/sub/",
       "Not a directory (os error 20)"},
      {"a file met after new directories",
       [](const fs::path& out) { testing_support::write_file(out / "thing", "f"); },
       "new/../thing/a/inner.txt", "File exists (os error 17)"},
      {"a link to nothing on the way",
       [](const fs::path& out) { fs::create_symlink(out / "nowhere", out / "gone"); },
       "gone/a/inner.txt", "File exists (os error 17)"},
      {"read-only directory",
       [](const fs::path& out) {
         // Mode 0555 still allows lookups but no new names, which gives error 13. Root is not
         // bound by these bits, so the expected text depends on the effective user.
         fs::create_directory(out / "ro");
         fs::permissions(out / "ro", fs::perms(0555));
       },
       "ro/new.txt", geteuid() == 0 ? "ok" : "Permission denied (os error 13)"},
      {"read-only directory, new levels below it",
       [](const fs::path& out) {
         fs::create_directory(out / "ro");
         fs::permissions(out / "ro", fs::perms(0555));
       },
       "ro/a/b/new.txt", geteuid() == 0 ? "ok" : "Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    fs::create_directory(root / "out");
    c.prepare(root / "out");
    write_archive(root / "a.zip", {{.name = c.entry, .data = "x"}});
    EXPECT_EQ(extract(root / "a.zip", root / "out"), c.expected);
  }
}

// The wrong checksum can only be noticed once the whole entry has been decoded, so "two.txt" stays
// on disk with its full content, while "three.txt" is never reached.
TEST(ExtractDisk, FirstFailureStopsAndKeepsWhatWasWritten) {
  TempDir root;
  write_archive(root / "a.zip", {{.name = "one.txt", .data = "1"},
                                 {.name = "two.txt", .data = "second", .crc = 1234},
                                 {.name = "three.txt", .data = "3"}});
  EXPECT_EQ(extract(root / "a.zip", root / "out"), "Invalid checksum");
  EXPECT_EQ(snapshot(root / "out"), (Tree{{"one.txt", "file: 1"}, {"two.txt", "file: second"}}));
}

// The archive bytes with `edit` applied, written back.
void patch(const fs::path& path, const std::function<void(std::string&)>& edit) {
  // The edits passed in overwrite single bytes and keep the length, so the offsets stored in the
  // archive's records still point where they did.
  std::string bytes = testing_support::read_file(path);
  edit(bytes);
  testing_support::write_file(path, bytes);
}

// The failure texts are compared whole, so rewording a message or changing which check comes first
// shows up here. Most cases damage one thing in an archive that is otherwise sound.
TEST(ExtractErrors, Texts) {
  struct Case {
    const char* label;
    // Gets the path where the archive is expected and may leave anything there: nothing at all, a
    // directory or a damaged archive.
    std::function<void(const fs::path& archive)> make;
    std::string expected;
  };
  const std::string data = text_bytes(20000, 1);
  const std::vector<Case> cases = {
      {"missing file", [](const fs::path&) {}, "No such file or directory (os error 2)"},
      {"empty file", [](const fs::path& a) { testing_support::write_file(a, ""); },
       "invalid Zip archive: Could not find EOCD"},
      {"not a zip",
       [](const fs::path& a) { testing_support::write_file(a, random_bytes(5000, 3)); },
       "invalid Zip archive: Could not find EOCD"},
      {"a directory", [](const fs::path& a) { fs::create_directory(a); },
       "i/o error: Is a directory (os error 21)"},
      {"encrypted",
       [](const fs::path& a) { write_archive(a, {{.name = "x", .data = "x", .flags = 1}}); },
       "unsupported Zip archive: Password required to decrypt file"},
      {"AES marker",
       [](const fs::path& a) {
         // Method 99 marks AES encryption. With the encrypted flag set too, the answer must be
         // about the password and not about an unsupported method.
         write_archive(
             a, {{.name = "x", .data = "x", .method = 99, .flags = 1, .compressed = "0123456789"}});
       },
       "unsupported Zip archive: Password required to decrypt file"},
      {"implode",
       [](const fs::path& a) {
         // The data is given ready-made in "compressed", and one meaningless byte is enough
         // because the method is refused before any decoding.
         write_archive(a, {{.name = "x", .data = "x", .method = 6, .compressed = "?"}});
       },
       "unsupported Zip archive: Compression method not supported"},
      {"stored CRC",
       [&](const fs::path& a) { write_archive(a, {{.name = "x", .data = data, .crc = 7}}); },
       "Invalid checksum"},
      {"deflate CRC",
       [&](const fs::path& a) {
         write_archive(a, {{.name = "x", .data = data, .method = 8, .crc = 7}});
       },
       "Invalid checksum"},
      {"stored bit flip",
       [&](const fs::path& a) {
         write_archive(a, {{.name = "x", .data = data}});
         // The local header takes 30 bytes and the name "x" one more, so offset 40 lies inside the
         // stored data and only the checksum can reveal the change.
         patch(a, [](std::string& b) { b[40] ^= 1; });
       },
       "Invalid checksum"},
      {"deflate garbage",
       [&](const fs::path& a) {
         // A stream of 0xFF bytes opens with block type 3, which deflate reserves, so decoding
         // fails at the very first block.
         write_archive(
             a, {{.name = "x", .data = data, .method = 8, .compressed = std::string(100, '\xFF')}});
       },
       "invalid Zip archive: Corrupt deflate data"},
      {"deflate cut short",
       [&](const fs::path& a) {
         // Random bytes hardly shrink, so the full stream is around 5000 bytes and its first 2000
         // are a valid beginning that simply stops.
         std::string full = deflate_raw(random_bytes(5000, 9));
         write_archive(a, {{.name = "x",
                            .data = random_bytes(5000, 9),
                            .method = 8,
                            .compressed = full.substr(0, 2000)}});
       },
       "invalid Zip archive: deflate data ends early"},
      {"stated size too large",
       [&](const fs::path& a) {
         // The data decodes to 20000 bytes but 20001 are stated; the next case states 19999, so
         // both sides of the limit are tried at a distance of one byte.
         write_archive(a,
                       {{.name = "x", .data = data, .method = 8, .stated_size = data.size() + 1}});
       },
       "invalid Zip archive: Entry is smaller than its stated size"},
      {"stated size too small",
       [&](const fs::path& a) {
         write_archive(a,
                       {{.name = "x", .data = data, .method = 8, .stated_size = data.size() - 1}});
       },
       "invalid Zip archive: Entry is larger than its stated size"},
      {"local signature",
       [](const fs::path& a) {
         write_archive(a, {{.name = "x", .data = "x"}});
         // The first byte of the archive is the "P" of the first local header's signature.
         patch(a, [](std::string& b) { b[0] = 'X'; });
       },
       "invalid Zip archive: Invalid local file header"},
      {"local name differs",
       [](const fs::path& a) {
         // The directory says "safe.txt" and the local header "../bad.txt"; the disagreement is an
         // error, rather than one of the two being preferred.
         write_archive(a, {{.name = "safe.txt", .data = "x", .local_name = "../bad.txt"}});
       },
       "invalid Zip archive: Local file header does not match the central directory"},
      {"local sizes differ",
       [](const fs::path& a) {
         write_archive(a, {{.name = "x", .data = "x"}});
         // Offset 18 is the low byte of the compressed size in the local header, which turns from
         // 1 into 9 while the directory still says 1.
         patch(a, [](std::string& b) { b[18] = 9; });
       },
       "invalid Zip archive: Local file header does not match the central directory"},
      {"central signature",
       [](const fs::path& a) {
         write_archive(a, {{.name = "x", .data = "x"}});
         patch(a, [](std::string& b) { b[b.find("PK\x01\x02")] = 'X'; });
       },
       "invalid Zip archive: Invalid central directory header"},
      {"directory offset past the end",
       [](const fs::path& a) {
         write_archive(a, {{.name = "x", .data = "x"}});
         // Without a comment the end record is the last 22 bytes, and the directory's offset
         // starts 6 bytes from the end. Setting its second byte to 0x70 gives at least 28672, far
         // past the end of this tiny archive.
         patch(a, [](std::string& b) { b[b.size() - 5] = 0x70; });
       },
       "invalid Zip archive: Central directory lies outside the archive"},
      {"entry count too high",
       [](const fs::path& a) {
         write_archive(a, {{.name = "x", .data = "x"}});
         // These are the low bytes of the two entry counts, on this disk and in total. Fifty
         // headers of at least 46 bytes need 2300 bytes, and the directory holds just one.
         patch(a, [](std::string& b) { b[b.size() - 14] = b[b.size() - 12] = 50; });
       },
       "invalid Zip archive: Central directory is too small for its entry count"},
      {"multi-disk",
       [](const fs::path& a) {
         write_archive(a, {{.name = "x", .data = "x"}});
         // The low byte of this disk's own number, which is 0 in a single-part archive.
         patch(a, [](std::string& b) { b[b.size() - 18] = 1; });
       },
       "unsupported Zip archive: Multi-disk archives are not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    c.make(root / "a.zip");
    EXPECT_EQ(extract(root / "a.zip", root / "out"), c.expected);
  }
}

TEST(ExtractErrors, DamagedDirectoryIsFoundBeforeAnythingIsWritten) {
  TempDir root;
  write_archive(root / "a.zip",
                {{.name = "one.txt", .data = "1"}, {.name = "two.txt", .data = "2"}});
  // The last directory header is the one damaged, so "one.txt" is still described correctly. That
  // it is not written either shows that the whole directory is read before the first entry is
  // extracted.
  patch(root / "a.zip", [](std::string& b) { b[b.rfind("PK\x01\x02")] = 'X'; });
  EXPECT_EQ(extract(root / "a.zip", root / "out"),
            "invalid Zip archive: Invalid central directory header");
  EXPECT_FALSE(fs::exists(root / "out"));
}

TEST(ExtractErrors, UnsafeNameDoesNotHideAnEntryError) {
  // The entry is opened before its name is judged.
  TempDir root;
  // By its name alone this entry would be skipped and the result would be "ok"; the encrypted flag
  // is what has to surface.
  write_archive(root / "a.zip", {{.name = "../x", .data = "x", .flags = 1}});
  EXPECT_EQ(extract(root / "a.zip", root / "out"),
            "unsupported Zip archive: Password required to decrypt file");
}

TEST(ExtractArchive, EndRecordBehindComments) {
  struct Case {
    const char* label;
    std::string comment;
  };
  // A comment can be at most 65535 bytes, which puts the start of the end record 65557 bytes
  // before the end of the file. The last comment opens with the end record's signature, so a
  // search from the back meets a false record first: its zero comment length would end it 12 bytes
  // short of the file's end.
  const std::vector<Case> cases = {
      {"short", "built by the build farm"},
      {"longest", std::string(65535, 'c')},
      {"looks like an end record", std::string("PK\x05\x06", 4) + std::string(30, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    write_archive(root / "a.zip", {{.name = "x.txt", .data = "x", .method = 8}}, c.comment);
    ASSERT_EQ(extract(root / "a.zip", root / "out"), "ok");
    EXPECT_EQ(testing_support::read_file(root / "out" / "x.txt"), "x");
  }
}

// With a data descriptor the sizes follow the data, where they cannot help to find its end. The
// stored entry matters most, since stored data, unlike deflate, has no end mark of its own.
TEST(ExtractArchive, DataDescriptorsUseTheDirectorySizes) {
  TempDir root;
  std::string data = text_bytes(100000, 4);
  write_archive(root / "a.zip",
                {{.name = "d.txt", .data = data, .method = 8, .data_descriptor = true},
                 {.name = "s.txt", .data = "stored", .data_descriptor = true}});
  ASSERT_EQ(extract(root / "a.zip", root / "out"), "ok");
  EXPECT_EQ(snapshot(root / "out"), (Tree{{"d.txt", "file: " + data}, {"s.txt", "file: stored"}}));
}

}  // namespace
