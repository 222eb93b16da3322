// The one backup case that must be slow: sizes and offsets past 4 GiB are only written for an
// entry that big, so 4 GiB are compressed once and decompressed twice. It is a program of its
// own, labelled long, so that a run can see and schedule it apart from the quick ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "archive_check.hpp"
#include "support/backup_fixture.hpp"
#include "varn/backup/create.hpp"

namespace fs = std::filesystem;
namespace bt = varn::backup::testing;
namespace zt = varn::zip::testing;
using ::testing::HasSubstr;

namespace {

struct Server : bt::ServerFolder {
  Server() : ServerFolder(1'700'000'000'042) {}

  varn::backup::BackupResult<varn::backup::Backup> create(const varn::backup::BackupRequest& r) {
    varn::backup::BackupReport report;
    return varn::backup::create_backup_archive(
        r, [](const varn::backup::BackupProgress&) {}, report);
  }
};

}  // namespace

// A minute or more on two cores: 4 GiB are read and compressed once, and
// decompressed twice, by unzip and by the read-back every creation makes.
TEST(BackupCreation, AFileOf4GiBOrMoreGetsZip64SizesAndReadsBackEverywhere) {
  Server s;
  fs::path huge = s.folder / "world" / "huge.dat";
  bt::write_file(huge, "");
  constexpr std::uintmax_t size = (4ull << 30) + 1;
  fs::resize_file(huge, size);  // sparse: nothing is written to disk
  bt::write_file(s.folder / "small.txt", "after the big one");
  auto made = s.create(s.request());
  ASSERT_TRUE(made.ok()) << varn::backup::fmt_backup_error(made.error());
  EXPECT_EQ(made->fileCount, 2u);
  EXPECT_EQ(made->uncompressedBytes, size + 17);
  // One independent reader decompresses all 4 GiB and checks the CRC and the sizes; Python's reads
  // the central directory and every local header without decompressing. Our own reader has
  // already checked it the way a verification does: a creation succeeds only once the archive
  // it wrote reads back through that same check.
  EXPECT_TRUE(zt::unzip_accepts(made->archive_path));
  EXPECT_TRUE(zt::python_accepts_headers(made->archive_path));
  auto entries = zt::python_entries(made->archive_path);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_THAT(entries[1], HasSubstr("|" + std::to_string(size) + "|"));
  EXPECT_THAT(entries[1], ::testing::EndsWith("|45"));
}
