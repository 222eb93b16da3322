/*
 * Writes archives with Writer and has them judged by the project's own Reader and by unzip,
 * zipinfo and Python run as separate programs. Most tests go through write_archive(), which fills,
 * finishes and commits the archive; it is at its path only after that, so the checks on the file
 * come afterwards, while checks on refusals sit inside the fill function. FailingOutput stands in
 * for the file where a write has to fail. The last two tests turn to the checking helpers
 * themselves, with a time limit of zero and a deliberately altered header.
 */
#include "varn/zip/writer.hpp"

#include "varn/platform/read_only_file.hpp"
#include "varn/zip/reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>

#include "archive_check.hpp"

namespace fs = std::filesystem;
namespace zt = varn::zip::testing;
using zt::names_of;
using zt::read_entry;
using varn::platform::IoError;
using varn::platform::IoErrorKind;
using varn::platform::IoStatus;
using varn::zip::WriteError;
using varn::zip::Writer;

namespace {

// The fixed seed gives the same bytes on every run. Deflate cannot usefully shrink them, so the
// size asked for is roughly the size that reaches the output.
std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// Writes an archive through `fill` into a file of the folder.
template <class Fill>
fs::path write_archive(const zt::TempFolder& dir, const std::string& file_name, Fill fill,
                       std::uint64_t start_offset = 0) {
  fs::path path = dir / file_name;
  zt::ArchiveFile file(path);
  Writer writer(file.output(), start_offset);
  // A failed ASSERT_ inside a fill function returns from that function only. The archive is still
  // finished and closed below, and the calling test goes on.
  fill(writer);
  // finish() has to come before close(): it completes the archive through the output, and close()
  // then commits the pending file and lets go of it.
  auto finished = writer.finish();
  EXPECT_TRUE(finished.ok()) << (finished.ok() ? "" : finished.error().message());
  EXPECT_TRUE(file.close());
  return path;
}

// An output that fails once `limit` bytes have gone into it.
class FailingOutput final : public varn::zip::Output {
 public:
  explicit FailingOutput(std::uint64_t limit) : limit_(limit) {}
  IoStatus write_at(std::uint64_t offset, std::span<const std::byte> bytes) override {
    // The end of the write counts, not its start, and a write that would cross the limit fails
    // whole. With a limit of 100'000, 50'000 bytes at offset 60'000 are refused, while 40'000
    // bytes there still pass.
    if (offset + bytes.size() > limit_) return IoError::from_os(ENOSPC);
    return std::nullopt;
  }
  // Taking bytes back succeeds at any size, so the only error this output can give comes from
  // write_at().
  IoStatus truncate(std::uint64_t) override { return std::nullopt; }

 private:
  std::uint64_t limit_;
};

}  // namespace

TEST(ZipWriter, WritesEntriesThatEveryIndependentReaderReadsBack) {
  zt::TempFolder dir;
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + " of the server log\n";
  std::string random = noise(300'000, 7);
  fs::path archive = write_archive(dir, "a.zip", [&](Writer& w) {
    EXPECT_TRUE(w.add("logs/latest.log", text).ok());
    EXPECT_TRUE(w.add("world/region/r.0.0.mca", random).ok());
    // An entry without data must still come out as a complete one that the outside tools accept.
    EXPECT_TRUE(w.add("empty.txt", std::string_view()).ok());
    EXPECT_TRUE(w.add("pl\xC3\xA4ne/caf\xC3\xA9.json", "{}").ok());
  });
  EXPECT_TRUE(zt::unzip_accepts(archive));
  EXPECT_TRUE(zt::python_accepts(archive));
  EXPECT_EQ(read_entry(archive, "logs/latest.log"), text);
  EXPECT_EQ(read_entry(archive, "world/region/r.0.0.mca"), random);
  EXPECT_EQ(read_entry(archive, "empty.txt"), "");
  EXPECT_EQ(read_entry(archive, "pl\xC3\xA4ne/caf\xC3\xA9.json"), "{}");
  EXPECT_THAT(names_of(archive), ::testing::ElementsAre("logs/latest.log", "world/region/r.0.0.mca", "empty.txt",
                                                        "pl\xC3\xA4ne/caf\xC3\xA9.json"));
}

TEST(ZipWriter, EveryEntryIsADeflatedUnixFile0644From1980WithTheUtf8FlagOnlyOnNonAsciiNames) {
  zt::TempFolder dir;
  fs::path archive = write_archive(dir, "a.zip", [&](Writer& w) {
    EXPECT_TRUE(w.add("plain.txt", "abc").ok());
    EXPECT_TRUE(w.add("\xC3\xA9t\xC3\xA9.txt", "abc").ok());
  });
  // name|flags|system|mode|date|method|size|compressed|version needed
  auto entries = zt::python_entries(archive);
  // python_entries() adds a line of its own when the tool fails or does not finish, so printing
  // the lines shows the cause of a wrong count.
  ASSERT_EQ(entries.size(), 2u) << ::testing::PrintToString(entries);
  // In order: no flags, system 3 for Unix, mode, the earliest date the DOS format can hold, method
  // 8 for Deflate and size 3. The compressed size is left out of the match because it depends on
  // the compressor.
  EXPECT_THAT(entries[0], ::testing::StartsWith("plain.txt|0|3|100644|1980-01-01 00:00:00|8|3|"));
  // 2048 is bit 11 of the flags, which marks the name as UTF-8. It is the only field besides the
  // name that differs from the plain entry.
  EXPECT_THAT(entries[1], ::testing::StartsWith("\xC3\xA9t\xC3\xA9.txt|2048|3|100644|1980-01-01 00:00:00|8|3|"));
  EXPECT_THAT(entries[0], ::testing::EndsWith("|20"));

  std::string info = zt::zipinfo_verbose(archive);
  EXPECT_THAT(info, ::testing::HasSubstr("file system or operating system of origin:      Unix"));
  EXPECT_THAT(info, ::testing::HasSubstr("compression method:                             deflated"));
  EXPECT_THAT(info, ::testing::HasSubstr("file last modified on (DOS date/time):          1980 Jan 1 00:00:00"));
  EXPECT_THAT(info, ::testing::HasSubstr("Unix file attributes (100644 octal):            -rw-r--r--"));
  // No extended header means that no data descriptor follows the data, in keeping with the flags
  // of 0 above.
  EXPECT_THAT(info, ::testing::HasSubstr("extended local header:                          no"));
  EXPECT_THAT(info, ::testing::HasSubstr("length of extra field:                          0 bytes"));
  EXPECT_THAT(info, ::testing::Not(::testing::HasSubstr("extra field contains")));
  EXPECT_THAT(info, ::testing::HasSubstr("There is no zipfile comment."));
}

TEST(ZipWriter, RefusesASecondEntryOfTheSameNameAndUnsafeOrFolderNames) {
  zt::TempFolder dir;
  fs::path archive = write_archive(dir, "a.zip", [&](Writer& w) {
    EXPECT_TRUE(w.add("a.txt", "1").ok());
    // The refusal must not harm the writer or the first entry: later adds succeed, and a.txt still
    // reads back as "1" at the end.
    auto again = w.add("a.txt", "2");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind(), WriteError::Kind::duplicate_name);
    EXPECT_EQ(again.error().message(), "duplicate entry name: a.txt");
    for (std::string name : {"", "/abs", "../up", "a/../b", "dir/", "./a", "a//b", "C:/x", "\\lead", "..\\up"}) {
      auto refused = w.begin_entry(name, 0);
      ASSERT_FALSE(refused.ok()) << name;
      EXPECT_EQ(refused.error().kind(), WriteError::Kind::unsafe_name) << name;
    }
    // Names of Linux files that Windows could not make are stored as they are.
    for (std::string name : {"a\\b", "C:x", "aux.txt", "trailing.", "world/con", "x:stream"}) {
      EXPECT_TRUE(w.add(name, name).ok()) << name;
    }
    // A name differing in case is another name.
    EXPECT_TRUE(w.add("A.txt", "3").ok());
  });
  EXPECT_THAT(names_of(archive),
              ::testing::ElementsAre("a.txt", "a\\b", "C:x", "aux.txt", "trailing.", "world/con", "x:stream", "A.txt"));
  EXPECT_EQ(read_entry(archive, "a\\b"), "a\\b");
  EXPECT_EQ(read_entry(archive, "a.txt"), "1");
  EXPECT_TRUE(zt::unzip_accepts(archive));
}

TEST(ZipWriter, AnEntryTakenBackLeavesNoTraceAndItsNameFree) {
  zt::TempFolder dir;
  std::string big = noise(600'000, 3);  // larger than the writer's buffer, so part is on disk
  fs::path archive = write_archive(dir, "a.zip", [&](Writer& w) {
    EXPECT_TRUE(w.add("first.txt", "first").ok());
    ASSERT_TRUE(w.begin_entry("taken-back.bin", big.size()).ok());
    // The noise is no Deflate stream, but that does not matter, since the entry is abandoned
    // before anything could read it.
    ASSERT_TRUE(w.write_compressed(std::span(reinterpret_cast<const std::byte*>(big.data()), big.size())).ok());
    ASSERT_TRUE(w.abandon_entry().ok());
    EXPECT_TRUE(w.add("taken-back.bin", "again").ok());
  });
  EXPECT_THAT(names_of(archive), ::testing::ElementsAre("first.txt", "taken-back.bin"));
  EXPECT_EQ(read_entry(archive, "taken-back.bin"), "again");
  // The two entries left hold ten bytes of text between them. If the abandoned 600'000 bytes were
  // still in the file, its size would give them away.
  EXPECT_LT(fs::file_size(archive), 1000u);
  EXPECT_TRUE(zt::unzip_accepts(archive));
  EXPECT_TRUE(zt::python_accepts(archive));
}

TEST(ZipWriter, EntriesPast4GiBInTheFileGetZip64OffsetsAndEndRecords) {
  zt::TempFolder dir;
  // A sparse 4 GiB prefix: the archive's entries start past 4 GiB without writing 4 GiB.
  constexpr std::uint64_t prefix = (4ull << 30) + 123;
  fs::path archive = write_archive(
      dir, "far.zip",
      [&](Writer& w) {
        EXPECT_TRUE(w.add("one.txt", "one").ok());
        EXPECT_TRUE(w.add("two.txt", std::string(10'000, 'x')).ok());
      },
      prefix);
  EXPECT_GT(fs::file_size(archive), prefix);
  EXPECT_TRUE(zt::unzip_accepts(archive));
  EXPECT_TRUE(zt::python_accepts(archive));
  EXPECT_EQ(read_entry(archive, "two.txt"), std::string(10'000, 'x'));
  std::string info = zt::zipinfo_verbose(archive);
  // 4 GiB is 4294967296, and the prefix adds 123. That is where the first entry's local header
  // starts, one that no 32-bit field can hold.
  EXPECT_THAT(info, ::testing::HasSubstr("offset of local header from start of archive:   4294967419"));
  // Eight bytes are room for the offset alone. The sizes of these entries fit their 32-bit fields
  // and need no Zip64 copy.
  EXPECT_THAT(info, ::testing::HasSubstr("A subfield with ID 0x0001 (PKWARE 64-bit sizes) and 8 data bytes"));
}

TEST(ZipWriter, MoreThan65535EntriesGetZip64EndRecords) {
  zt::TempFolder dir;
  constexpr int count = 70'000;
  fs::path archive = write_archive(dir, "many.zip", [&](Writer& w) {
    std::byte packed[] = {std::byte{0x03}, std::byte{0x00}};  // an empty Deflate stream
    for (int i = 0; i < count; ++i) {
      std::string name = "f/" + std::to_string(i);
      // Handing over a ready-made stream spares 70'000 runs of the compressor. The CRC and the
      // size of empty data are both 0, which is what end_entry() is given.
      ASSERT_TRUE(w.begin_entry(name, 0).ok());
      ASSERT_TRUE(w.write_compressed(packed).ok());
      ASSERT_TRUE(w.end_entry(0, 0).ok());
    }
  });
  auto names = names_of(archive);
  // A count cut to 16 bits would come out as 70'000 - 65'536 = 4'464.
  ASSERT_EQ(names.size(), static_cast<std::size_t>(count));
  EXPECT_EQ(names.back(), "f/69999");
  EXPECT_TRUE(zt::unzip_accepts(archive));
  EXPECT_TRUE(zt::python_accepts(archive));
}

TEST(ZipWriter, NamesOfManyMegabytesStayWholeAndUniqueWithEntriesTakenBackAmongThem) {
  zt::TempFolder dir;
  constexpr int count = 40'000;  // some 2.5 MB of names
  auto name_of = [](int i) {
    // Starting from 1'000'000 keeps the number at seven digits, so the names all have the same
    // length and differ only in those digits.
    return "world/a-folder-with-a-rather-long-name/" + std::to_string(1'000'000 + i) + ".dat";
  };
  std::vector<std::string> expected;
  fs::path archive = write_archive(dir, "names.zip", [&](Writer& w) {
    std::byte packed[] = {std::byte{0x03}, std::byte{0x00}};  // an empty Deflate stream
    for (int i = 0; i < count; ++i) {
      // This happens at 0, 997, 1994 and so on, 41 times in all and with the same name each time.
      // From the second round on, begin_entry() succeeds only if abandoning really freed the name.
      if (i % 997 == 0) {
        ASSERT_TRUE(w.begin_entry("taken-back/" + std::string(5000, 'x'), 0).ok());
        ASSERT_TRUE(w.abandon_entry().ok());
      }
      ASSERT_TRUE(w.begin_entry(name_of(i), 0).ok());
      ASSERT_TRUE(w.write_compressed(packed).ok());
      ASSERT_TRUE(w.end_entry(0, 0).ok());
      expected.push_back(name_of(i));
    }
    // The first and last names, one from the middle, and the pair on either side of an abandoned
    // entry, where a wrongly removed name would be likeliest to show.
    for (int i : {0, 996, 997, 20'000, count - 1}) {
      auto again = w.begin_entry(name_of(i), 0);
      ASSERT_FALSE(again.ok()) << i;
      EXPECT_EQ(again.error().kind(), WriteError::Kind::duplicate_name) << i;
    }
  });
  EXPECT_EQ(names_of(archive), expected);
  EXPECT_TRUE(zt::unzip_accepts(archive));
}

TEST(ZipWriter, AnOutputFailureIsAnIoErrorAndStaysTheAnswer) {
  FailingOutput output(100'000);
  Writer writer(output);
  // Four times the output's limit and not compressible, so the failure has to come up while the
  // entry is being written.
  std::string random = noise(400'000, 9);
  auto first = writer.add("big.bin", random);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().kind(), WriteError::Kind::io);
  ASSERT_TRUE(first.error().io_error().has_value());
  EXPECT_EQ(first.error().io_error()->kind(), IoErrorKind::storage_full);
  // No further entry is tried. finish() must report the failure too, since an archive with a hole
  // in it must not pass for a finished one.
  auto later = writer.finish();
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().kind(), WriteError::Kind::io);
}

TEST(ZipWriter, AnEntryBegunWithoutZip64SizesThatPasses4GiBIsRefusedAndTakenBack) {
  zt::TempFolder dir;
  fs::path archive = write_archive(dir, "a.zip", [&](Writer& w) {
    EXPECT_TRUE(w.add("before.txt", "b").ok());
    ASSERT_TRUE(w.begin_entry("grew.bin", 10).ok());
    std::byte packed[] = {std::byte{0x03}, std::byte{0x00}};
    ASSERT_TRUE(w.write_compressed(packed).ok());
    // The size given at the end is one more than 32 bits can hold, against the 10 announced at the
    // start. Stating it is enough; no 4 GiB of data are written.
    auto ended = w.end_entry(0, 0x100000000ull);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().kind(), WriteError::Kind::too_large);
  });
  // The test never calls abandon_entry(), so it is the refusing end_entry() that has to remove
  // grew.bin.
  EXPECT_THAT(names_of(archive), ::testing::ElementsAre("before.txt"));
  EXPECT_TRUE(zt::unzip_accepts(archive));
}

// A checking tool that runs out of time has not judged the archive: the check fails as a time-out
// of the tool, never as a rejection.
TEST(ArchiveChecks, AToolThatRunsOutOfTimeFailsAsATimeOutAndNotAsARejectedArchive) {
  zt::TempFolder dir;
  fs::path archive = write_archive(dir, "plain.zip", [](Writer& w) { EXPECT_TRUE(w.add("a.txt", "a").ok()); });
  using Check = ::testing::AssertionResult (*)(const fs::path&, std::chrono::milliseconds);
  // A function pointer carries no default arguments, so the time limit is passed in both calls.
  // The first call shows that the archive is good, which leaves the limit as the only reason for
  // the second to fail.
  for (Check check : {Check{zt::unzip_accepts}, Check{zt::python_accepts}, Check{zt::python_accepts_headers}}) {
    EXPECT_TRUE(check(archive, zt::kToolTimeLimit));
    auto unfinished = check(archive, std::chrono::milliseconds(0));
    EXPECT_FALSE(unfinished);
    EXPECT_THAT(unfinished.message(), ::testing::HasSubstr("timed out after 0 ms before it reached a verdict"));
    EXPECT_THAT(unfinished.message(), ::testing::Not(::testing::HasSubstr("rejects")));
  }
}

TEST(ArchiveChecks, TheLocalHeaderCheckFindsLocalZip64SizesThatDifferFromTheCentralDirectory) {
  zt::TempFolder dir;
  fs::path archive = write_archive(dir, "hinted.zip", [](Writer& w) {
    std::byte packed[] = {std::byte{0x03}, std::byte{0x00}};  // an empty Deflate stream
    // The hint makes the writer put Zip64 sizes in the local header although the entry is tiny.
    // Without them there would be no such record to alter below.
    ASSERT_TRUE(w.begin_entry("hinted.bin", varn::zip::kZip64SizeHint).ok());
    ASSERT_TRUE(w.write_compressed(packed).ok());
    ASSERT_TRUE(w.end_entry(0, 0).ok());
  });
  // Accepted before the change, so the later rejection can be put down to the one altered byte.
  EXPECT_TRUE(zt::python_accepts_headers(archive));
  {
    // The low byte of the local Zip64 record's compressed size: past the 30-byte header, the
    // name, the record's id and length and its uncompressed size.
    std::fstream file(archive, std::ios::in | std::ios::out | std::ios::binary);
    // 30 + 10 for "hinted.bin" + 4 + 8 is offset 52. The byte there goes from 2, the length of the
    // packed stream, to 7.
    file.seekp(30 + 10 + 4 + 8);
    file.put('\x07');
  }
  // The stream was closed at the end of the block, so the changed byte is in the file before
  // Python opens it.
  auto rejected = zt::python_accepts_headers(archive);
  EXPECT_FALSE(rejected);
  EXPECT_THAT(rejected.message(), ::testing::HasSubstr("hinted.bin: local Zip64 sizes 0/7, central 0/2"));
}
