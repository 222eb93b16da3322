/*
 * Checks that a runtime package is unpacked into a staging folder with its files and execute bits,
 * and that bad packages are refused at the right moment. Archives are built on the fly from lists
 * of entries, and the parameterized tests run once as tar.gz and once as zip, so both formats must
 * obey the same rules. Bad names and damaged data have to be found before the staging folder
 * exists, whereas data that outgrows the size limit is stopped during writing.
 */
#include "varn/runtime/archive.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace varn::runtime {
namespace {

using testing::Entry;
using testing::Format;
using testing::TempDir;
namespace fs = std::filesystem;

class UnpackArchive : public ::testing::TestWithParam<Format> {
 protected:
  fs::path write(const std::vector<Entry>& entries) {
    fs::path path = temp.path() / (std::string("package.") + testing::format_name(GetParam()));
    testing::write_archive(path, entries, GetParam());
    return path;
  }
  TempDir temp;
  // Not created by the fixture, so a test can tell from its absence that nothing was written. It
  // relies on temp being declared first.
  fs::path dest = temp.path() / "stage";
};

// The names cover parent steps, absolute and drive paths, backslashes, colons, the device name
// "con" and a trailing dot, which Windows would drop. They are refused on every system, not just
// on Windows. The bad entry comes after a folder and a good file, so an unpacker that checked
// entries while writing would leave "stage/jdk" behind.
TEST_P(UnpackArchive, RefusesTheWholeArchiveBeforeWritingAnything) {
  const char* unsafe[] = {
      "../x",         "/x",          "C:x",          "a:b", "jdk\\..\\..\\x", "\\x", "jdk/bin/java:stream",
      "\\\\?\\C:\\x", "jdk/bin/con", "jdk/trailing."};
  for (const char* name : unsafe) {
    fs::path archive = write({testing::folder("jdk/"), testing::file("jdk/release", "JAVA_VERSION=\"21\"\n"),
                              testing::file(name, "payload"), testing::file("jdk/bin/java", "x", 0755)});
    auto error = unpack_runtime_archive(archive, dest);
    ASSERT_TRUE(error) << name;
    EXPECT_EQ(error->kind(), RuntimeError::Kind::UnsafeArchive) << name;
    EXPECT_EQ(error->message(), "the archive contains an entry that would write outside the runtime folder");
    EXPECT_FALSE(fs::exists(dest)) << name;
    // Where "../x" would land when resolved from the staging folder.
    EXPECT_FALSE(fs::exists(temp.path() / "x")) << name;
  }
}

// Links are skipped without failing the archive. The modes differ on purpose: 0755 keeps execute
// for others, 0700 for the owner alone, and 0640 must not gain it.
TEST_P(UnpackArchive, WritesFoldersAndFilesKeepingExecuteBitsButNoLinks) {
  std::vector<Entry> entries = {
      testing::folder("jdk/"),
      testing::file("jdk/bin/java", "#!/bin/sh\n", 0755),
      testing::file("jdk/bin/keytool", "#!/bin/sh\n", 0700),
      testing::file("jdk/lib/modules", std::string(200'000, 'm'), 0640),
      testing::folder("jdk/legal/empty/"),
      testing::symlink("jdk/legal/LICENSE", "/etc/passwd"),
      testing::symlink("jdk/bin/escape", "../../.."),
  };
  // Hard links are added for tar alone; in the zip run the later check on "java2" simply finds no
  // such entry.
  if (GetParam() == Format::tar_gz) entries.push_back(testing::hardlink("jdk/bin/java2", "jdk/bin/java"));
  ASSERT_FALSE(unpack_runtime_archive(write(entries), dest));

  auto perms = [&](const char* name) { return fs::status(dest / name).permissions(); };
  EXPECT_NE(perms("jdk/bin/java") & fs::perms::owner_exec, fs::perms::none);
  EXPECT_NE(perms("jdk/bin/java") & fs::perms::others_exec, fs::perms::none);
  EXPECT_NE(perms("jdk/bin/keytool") & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(perms("jdk/bin/keytool") & fs::perms::others_exec, fs::perms::none);
  EXPECT_EQ(perms("jdk/lib/modules") & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
            fs::perms::none);
  EXPECT_EQ(fs::file_size(dest / "jdk/lib/modules"), 200'000u);
  EXPECT_TRUE(fs::is_directory(dest / "jdk/legal/empty"));
  for (const char* link : {"jdk/legal/LICENSE", "jdk/bin/escape", "jdk/bin/java2"}) {
    // symlink_status does not follow links, so even a link that points nowhere would count as
    // existing and fail the test.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / link))) << link;
  }
}

// The old file has 1000 bytes and the new one 3. Writing over it without truncating would leave
// "new" followed by 997 old bytes.
TEST_P(UnpackArchive, ReplacesAFileAlreadyAtAnEntrysPlace) {
  fs::create_directories(dest / "jdk");
  std::ofstream(dest / "jdk/release") << std::string(1000, 'o');
  ASSERT_FALSE(unpack_runtime_archive(write({testing::file("jdk/release", "new")}), dest));
  std::ifstream in(dest / "jdk/release");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
}

INSTANTIATE_TEST_SUITE_P(Formats, UnpackArchive, ::testing::Values(Format::tar_gz, Format::zip),
                         [](const auto& param_info) { return param_info.param == Format::zip ? "zip" : "tar_gz"; });

// A 45 MiB package may unpack to 720 MiB. At 1 MiB the product just equals the floor of 16 MiB,
// and at 128 MiB it just reaches the cap of 2048 MiB. The largest 64-bit value must also give the
// cap, although sixteen times it does not fit the type.
TEST(UnpackedSizeLimit, IsSixteenTimesThePackageWithinSixteenMebibytesAndTwoGibibytes) {
  constexpr std::uint64_t kMiB = 1ull << 20;
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 16 * kMiB},
      {1, 16 * kMiB},
      {kMiB, 16 * kMiB},
      {2 * kMiB, 32 * kMiB},
      {45 * kMiB, 720 * kMiB},
      {128 * kMiB, 2048 * kMiB},
      {129 * kMiB, 2048 * kMiB},
      {~0ull, 2048 * kMiB},
  };
  for (const auto& [package, limit] : cases) EXPECT_EQ(unpacked_size_limit(package), limit) << package;
}

// Headers can claim any size: what counts is the data that comes out, and writing stops at the limit.
TEST_P(UnpackArchive, StopsWritingWhereTheDataRunsPastTheLimit) {
  const fs::path archive = write({testing::folder("jdk/"), testing::file("jdk/bin/java", "#!/bin/sh\n", 0755),
                                  testing::file("jdk/lib/huge", std::string(40u << 20, '\0'))});
  // Forty MiB of zeros pack to well under 1 MiB, so the limit is the 16 MiB floor, the 16777216 in
  // the message. If the package grew past 1 MiB, that number would change.
  ASSERT_LT(fs::file_size(archive), 1u << 20);
  auto error = unpack_runtime_archive(archive, dest);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), RuntimeError::Kind::Unpack);
  EXPECT_EQ(error->message(),
            "the downloaded archive could not be unpacked: the archive unpacks to more than "
            "16777216 bytes, far more than a package of its size holds");
  // The file cut off at the limit stays on disk; install_runtime removes the staging folder
  // afterwards.
  EXPECT_LE(fs::file_size(dest / "jdk" / "lib" / "huge"), 16u << 20);
}

// A file that cannot be opened is Io, one that opens but holds no archive is Unpack. An empty file
// belongs to the second group and must not pass as an archive without entries.
TEST(UnpackArchiveFile, ThatIsMissingIsIoAndThatIsNotAnArchiveIsUnpack) {
  TempDir temp;
  auto missing = unpack_runtime_archive(temp.path() / "none.zip", temp.path() / "stage");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind(), RuntimeError::Kind::Io);
  ASSERT_TRUE(missing->io_error());
  EXPECT_EQ(missing->io_error()->kind(), platform::IoErrorKind::not_found);

  for (std::string content : {std::string("this is no archive at all, just text"), std::string()}) {
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // it is unpacked, and opening it truncates what the previous round wrote.
    std::ofstream(temp.path() / "bad.zip") << content;
    auto bad = unpack_runtime_archive(temp.path() / "bad.zip", temp.path() / "stage");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->kind(), RuntimeError::Kind::Unpack) << content;
    EXPECT_TRUE(bad->message().starts_with("the downloaded archive could not be unpacked: ")) << bad->message();
  }
  EXPECT_FALSE(fs::exists(temp.path() / "stage"));
}

TEST(UnpackArchiveFile, ADamagedCompressedStreamIsFoundBeforeAnythingIsWritten) {
  TempDir temp;
  fs::path archive = temp.path() / "jre.tar.gz";
  testing::write_archive(archive, {testing::file("jdk/lib/modules", std::string(500'000, 'x') + "tail")},
                         Format::tar_gz);
  // Keep the gzip header, damage the deflate data after it.
  std::string bytes;
  {
    std::ifstream in(archive, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // XOR with a value other than zero changes each byte it touches, so the second half is sure to
  // differ from what was written.
  for (std::size_t i = bytes.size() / 2; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
  auto error = unpack_runtime_archive(archive, temp.path() / "stage");
  ASSERT_TRUE(error);
  // The first pass reads through every entry, so the damage is found before anything is written.
  EXPECT_EQ(error->kind(), RuntimeError::Kind::Unpack) << error->message();
  EXPECT_FALSE(fs::exists(temp.path() / "stage"));
}

}  // namespace
}  // namespace varn::runtime
