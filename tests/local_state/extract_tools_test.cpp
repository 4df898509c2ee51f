// Archives written by the real tools (zip, 7z, bsdtar) for every method
// they write; ours must rebuild the source tree exactly, and agree byte for
// byte with what bsdtar or unzip extract from the same archive.

#include <gtest/gtest.h>

#include <set>

#include "common/archive_tree.hpp"

namespace {

using namespace zip_test;
using testing_support::TempDir;

// Covers what tools treat differently: text that compresses, random bytes that do not, an empty
// file, a name that needs quoting, and an empty directory, which survives only if the archive has
// an entry for it.
void make_source_tree(const fs::path& src) {
  fs::create_directories(src / "bin");
  fs::create_directories(src / "data" / "levels");
  fs::create_directories(src / "data" / "empty-dir");
  testing_support::write_file(src / "readme.txt", text_bytes(5000, 1));
  testing_support::write_file(src / "empty.txt", "");
  testing_support::write_file(src / "bin" / "Korrin", random_bytes(200000, 2));
  testing_support::write_file(src / "data" / "levels" / "one.bin",
                              random_bytes(70000, 3) + text_bytes(70000, 4));
  // Long repeats reach deflate64's longer matches and farther distances.
  std::string repeated = random_bytes(50000, 5);
  // The copies of the random block lie 50000 bytes apart, beyond deflate's window of 32768 but
  // within the 65536 of deflate64.
  testing_support::write_file(src / "data" / "big.txt",
                              text_bytes(400000, 6) + repeated + repeated + repeated);
  testing_support::write_file(src / "spaces and (parens).txt", "odd name");
}

// An archive that cannot be opened gives an empty set, and an entry that cannot be read is left
// out, so either way the caller's check for its method fails instead of passing unnoticed.
std::set<std::uint16_t> methods_in(const fs::path& archive) {
  std::set<std::uint16_t> methods;
  auto file = zip::File::open(archive);
  if (!file) return methods;
  auto opened = zip::Archive::open(std::move(*file));
  if (!opened) return methods;
  for (std::uint64_t i = 0; i < opened->size(); ++i) {
    if (auto entry = opened->entry(i)) methods.insert(entry->method);
  }
  return methods;
}

// The independent program whose result ours is compared with.
enum class Reference { bsdtar, unzip };

// In a UTF-8 locale whatever the caller's: in the C locale bsdtar skips a
// UTF-8 name it cannot convert.
std::string reference_command(Reference reference, const fs::path& archive, const fs::path& into) {
  // bsdtar changes into the target directory and does not create it, so callers have to make it
  // first.
  return reference == Reference::bsdtar
             ? "LC_ALL=C.UTF-8 bsdtar -xf " + quoted(archive) + " -C " + quoted(into)
             : "LC_ALL=C.UTF-8 unzip -q -o " + quoted(archive) + " -d " + quoted(into);
}

struct ToolCase {
  const char* label;
  std::string command;  // run in the source directory; writes ../a.zip
  // The compression method at least one entry must have; it guards against a tool quietly falling
  // back to another one.
  std::uint16_t method;
  Reference reference;
};

TEST(Tools, ArchivesFromRealTools) {
  // The command's "." or "*" relies on running inside the source tree, and "../a.zip" lands beside
  // it, outside what is being packed. Writing to a pipe keeps zip from going back to fill in
  // sizes, which forces data descriptors.
  const std::vector<ToolCase> cases = {
      {"zip deflate", "zip -q -r -X ../a.zip .", 8, Reference::bsdtar},
      {"zip stored", "zip -q -r -X -0 ../a.zip .", 0, Reference::bsdtar},
      {"zip bzip2", "zip -q -r -X -Z bzip2 ../a.zip .", 12, Reference::unzip},
      {"zip forced Zip64", "zip -q -r -X -fz ../a.zip .", 8, Reference::bsdtar},
      {"zip to a pipe (data descriptors)", "zip -q -r -X - . > ../a.zip", 8, Reference::unzip},
      {"7z deflate", "7z a -bd -tzip -mm=Deflate ../a.zip . > /dev/null", 8, Reference::bsdtar},
      {"7z deflate64", "7z a -bd -tzip -mm=Deflate64 -mx=9 ../a.zip . > /dev/null", 9,
       Reference::unzip},
      {"7z bzip2", "7z a -bd -tzip -mm=BZip2 ../a.zip . > /dev/null", 12, Reference::bsdtar},
      {"7z LZMA", "7z a -bd -tzip -mm=LZMA ../a.zip . > /dev/null", 14, Reference::bsdtar},
      {"7z stored", "7z a -bd -tzip -mm=Copy ../a.zip . > /dev/null", 0, Reference::unzip},
      {"bsdtar deflate", "bsdtar --format zip -cf ../a.zip *", 8, Reference::unzip},
      {"bsdtar stored", "bsdtar --format zip --options zip:compression=store -cf ../a.zip *", 0,
       Reference::unzip},
      {"bsdtar Zip64", "bsdtar --format zip --options zip:zip64 -cf ../a.zip *", 8,
       Reference::unzip},
  };
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    make_source_tree(root / "src");
    ASSERT_TRUE(run("cd " + quoted(root / "src") + " && " + c.command)) << c.command;
    // Only asks that the method occurs, because tools tend to store empty files and directories
    // even when told to compress.
    ASSERT_TRUE(methods_in(root / "a.zip").contains(c.method));

    ASSERT_EQ(extract(root / "a.zip", root / "ours"), "ok");
    // Compared with the source first: agreement with the other program alone would not show a
    // mistake that both made.
    EXPECT_EQ(snapshot(root / "ours"), snapshot(root / "src"));

    fs::create_directory(root / "theirs");
    std::string reference = reference_command(c.reference, root / "a.zip", root / "theirs");
    ASSERT_TRUE(run(reference)) << reference;
    // Both sides come from the same archive, so a difference here lies in the extraction and not
    // in how the tool packed the files.
    EXPECT_EQ(snapshot(root / "ours"), snapshot(root / "theirs"));
  }
}

// Our own writer's archives, for the methods no tool here writes and for
// names. bsdtar reads a backslash as a separator, so unzip judges that one.
TEST(Tools, PeersAgreeOnWriterArchives) {
  // The same text is used for the XZ, Zstandard and LZMA cases; it is long enough that decoding
  // has to produce a good deal of output.
  const std::string text = text_bytes(300000, 9);
  struct Case {
    const char* label;
    // What our writer packs. There is no source tree in this test, so the other program's result
    // is the only yardstick.
    std::vector<Entry> entries;
    Reference reference;
  };
  const std::vector<Case> cases = {
      {"XZ",
       {{.name = "x/", .method = 0}, {.name = "x/data.txt", .data = text, .method = 95}},
       Reference::bsdtar},
      {"Zstandard", {{.name = "z/data.txt", .data = text, .method = 93}}, Reference::bsdtar},
      {"LZMA without directory entries",
       {{.name = "deep/er/file.bin", .data = text, .method = 14}},
       Reference::bsdtar},
      {"UTF-8 names",
       {{.name = "caf\xC3\xA9/\xE2\x82\xAC.txt",
         .data = "euro",
         .method = 8,
         .flags = zip::flag::UTF8_NAME}},
       Reference::bsdtar},
      {"backslash in a name",
       {{.name = "dir\\file", .data = "not a subdirectory", .method = 8}},
       Reference::unzip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    write_archive(root / "a.zip", c.entries);
    ASSERT_EQ(extract(root / "a.zip", root / "ours"), "ok");
    // Needed before the reference command runs, as bsdtar expects its target to exist.
    fs::create_directory(root / "theirs");
    ASSERT_TRUE(run(reference_command(c.reference, root / "a.zip", root / "theirs")));
    EXPECT_EQ(snapshot(root / "ours"), snapshot(root / "theirs"));
  }
}

}  // namespace
