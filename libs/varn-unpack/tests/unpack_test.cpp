/*
 * Runs unpack_package on packages written on the spot and checks both its answer and the disk. A
 * table drives the main test: each case names the entries, the format, the rules and the expected
 * stop, and gets a temporary folder of its own, with the package beside the destination. The
 * second test covers input that fails before any entry is read.
 */
#include "varn/unpack/unpack.hpp"

#include "varn/test_support/temp_folder.hpp"
#include "varn/unpack_test/package_writer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

namespace varn::unpack {
namespace {

namespace fs = std::filesystem;
namespace t = varn::unpack_test;

Rules tolerant() {
  Rules rules;
  rules.zip_too = true;
  rules.skip_other_entries = true;
  return rules;
}

// Sets only the limit; zip packages and links are refused as with plain Rules{}.
Rules limited(std::uint64_t max_bytes) {
  Rules rules;
  rules.max_bytes = max_bytes;
  return rules;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every rule of the unpacker, for both of its users' settings: what a package gives or where
// it stops, and what is on disk afterwards.
TEST(UnpackPackage, EachPackageUnpacksOrStopsWhereTheRulesSay) {
  struct Case {
    const char* what;
    std::vector<t::Entry> entries;
    t::Format format;
    Rules rules;
    std::optional<Step> stops;  // none: unpacked
    std::string entry;          // the entry at fault, or the one left out
    // True for cases that stop in the first pass, before the destination is made. Cases that
    // unpack, or that run out of budget midway, set it to false.
    bool writes_nothing = true;
  };
  // The files hold 10 and 18 bytes, 28 in all, which the limit cases below count on. There is no
  // entry for jdk/bin, so the unpacker has to make that folder itself.
  const std::vector<t::Entry> runtime = {t::folder("jdk/"), t::file("jdk/bin/java", "#!/bin/sh\n", 0755),
                                         t::file("jdk/release", "JAVA_VERSION=\"21\"\n")};
  // The extra entry comes last, so a refusal shows that the good entries before it were not
  // written either.
  auto with = [&](t::Entry extra) {
    auto entries = runtime;
    entries.push_back(std::move(extra));
    return entries;
  };
  // In the last two cases a limit of 28 is used up exactly and passes, while 27 leaves 17 bytes
  // after the first file, one too few for jdk/release.
  const Case cases[] = {
      {"folders and files", runtime, t::Format::tar_gz, Rules{}, std::nullopt, "", false},
      {"a zip package where zip is allowed", runtime, t::Format::zip, tolerant(), std::nullopt, "", false},
      {"a zip package where only tar is", runtime, t::Format::zip, Rules{}, Step::not_an_archive, ""},
      {"a way up, last", with(t::file("../x", "x")), t::Format::tar_gz, tolerant(), Step::unsafe_name, "../x"},
      {"a root", with(t::file("/x", "x")), t::Format::tar_gz, tolerant(), Step::unsafe_name, "/x"},
      {"a drive", with(t::file("C:x", "x")), t::Format::tar_gz, tolerant(), Step::unsafe_name, "C:x"},
      {"a name Windows cannot make", with(t::file("jdk/bin/con", "x")), t::Format::tar_gz, tolerant(),
       Step::unsafe_name, "jdk/bin/con"},
      {"a link where links refuse", with(t::symlink("jdk/lib/link", "/etc/passwd")), t::Format::tar_gz, Rules{},
       Step::other_entry, "jdk/lib/link"},
      {"a hard link where links refuse", with(t::hardlink("jdk/bin/java2", "jdk/bin/java")), t::Format::tar_gz, Rules{},
       Step::other_entry, "jdk/bin/java2"},
      {"a link where links are left out", with(t::symlink("jdk/lib/link", "/etc/passwd")), t::Format::tar_gz,
       tolerant(), std::nullopt, "jdk/lib/link", false},
      {"a hard link where links are left out", with(t::hardlink("jdk/bin/java2", "jdk/bin/java")), t::Format::tar_gz,
       tolerant(), std::nullopt, "jdk/bin/java2", false},
      {"data just within the limit", runtime, t::Format::tar_gz, limited(10 + 18), std::nullopt, "", false},
      {"data one byte past the limit", runtime, t::Format::tar_gz, limited(10 + 17), Step::too_large, "jdk/release",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempFolder temp("varn-unpack");
    const fs::path package = temp / (std::string("package.") + t::format_name(c.format));
    t::write_archive(package, c.entries, c.format);
    const fs::path dest = temp / "stage";
    auto unpacked = unpack_package(package, dest, c.rules);
    if (c.stops) {
      // A failed ASSERT leaves the test function, so error() below is reached only when there is
      // an error; the cases after it do not run then.
      ASSERT_FALSE(unpacked.ok());
      EXPECT_EQ(unpacked.error().step, *c.stops);
      EXPECT_EQ(unpacked.error().entry, c.entry);
    } else {
      ASSERT_TRUE(unpacked.ok()) << static_cast<int>(unpacked.error().step);
      EXPECT_EQ(unpacked->skipped, c.entry.empty() ? std::vector<std::string>{} : std::vector{c.entry});
      EXPECT_EQ(contents(dest / "jdk/release"), "JAVA_VERSION=\"21\"\n");
      // The 0755 of jdk/bin/java must arrive down to the last execute bit, and the 0644 of
      // jdk/release must gain none.
      EXPECT_NE(fs::status(dest / "jdk/bin/java").permissions() & fs::perms::others_exec, fs::perms::none);
      EXPECT_EQ(fs::status(dest / "jdk/release").permissions() & fs::perms::owner_exec, fs::perms::none);
      if (!c.entry.empty()) {
        // symlink_status looks at the link itself, so a link would be noticed whatever its target.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest / c.entry)));
      }
    }
    if (c.writes_nothing) {
      EXPECT_FALSE(fs::exists(dest));
    }
    // This is where "../x" would land, seen from the destination `stage`.
    EXPECT_FALSE(fs::exists(temp / "x"));
  }
}

TEST(UnpackPackage, AMissingFileOrOneThatIsNoPackageStopsAtOpening) {
  test_support::TempFolder temp("varn-unpack");
  auto missing = unpack_package(temp / "none.tar.gz", temp / "stage", Rules{});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().step, Step::opening);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // unpacker opens the file.
  std::ofstream(temp / "text.tar.gz") << "not a package at all";
  // Even with zip allowed, neither format recognises plain text.
  auto text = unpack_package(temp / "text.tar.gz", temp / "stage", tolerant());
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().step, Step::not_an_archive);
  EXPECT_FALSE(fs::exists(temp / "stage"));
}

}  // namespace
}  // namespace varn::unpack
