/*
 * Builds zip files in memory with zt::build_zip, writes them to a temporary folder and checks what
 * Reader makes of them: names, data, chunks and errors. Faults surface at two stages: opening
 * throws ArchiveError when the archive as a whole cannot be used, while reading an entry throws
 * EntryError with a kind. The fixture takes bytes through file and Reader, and holds the folder
 * and the latest open file.
 */
#include "varn/zip/reader.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "varn/platform/read_only_file.hpp"
#include "varn/test_support/temp_folder.hpp"
#include "zip_builder.hpp"

namespace fs = std::filesystem;
using varn::zip::ArchiveError;
using varn::zip::EntryError;
using varn::zip::Reader;
namespace zt = varn::zip::testing;

namespace {

class ZipReaderTest : public ::testing::Test {
 protected:
  // The counter gives each call its own file, a0.zip, a1.zip and so on, so a second archive does
  // not overwrite the one an earlier Reader came from. A file that cannot be opened throws
  // runtime_error, which open_error() does not catch, so it fails the test instead of passing for
  // an archive error.
  Reader open_bytes(const std::string& bytes) {
    fs::path p = dir_ / ("a" + std::to_string(counter_++) + ".zip");
    zt::write_bytes(p, bytes);
    std::error_code ec;
    file_ = varn::platform::ReadOnlyFile::open(p, ec);
    if (ec) throw std::runtime_error(ec.message());
    return Reader::open(file_);
  }

  std::string open_error(const std::string& bytes) {
    try {
      open_bytes(bytes);
    } catch (const ArchiveError& e) {
      return e.what();
    }
    // No expected text equals this, so an archive that opens by mistake shows plainly in the
    // failed comparison.
    return "(opened)";
  }

  varn::test_support::TempFolder dir_{"varn-zip"};
  int counter_ = 0;
  varn::platform::ReadOnlyFile file_;
};

}  // namespace

TEST_F(ZipReaderTest, ReadsStoredAndDeflatedEntriesFoundByTheirExactStoredNames) {
  std::string big(200'000, 'a');
  // Every seventh byte varies with i % 26: 'a' at 0, 'h' at 7, 'c' at 28. In a run of equal bytes,
  // misplaced data would go unnoticed.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  Reader r = open_bytes(zt::build_zip({
      {.name = "META-INF/MANIFEST.MF", .data = "Main-Class: a.B\n"},
      {.name = "version.json", .data = big, .deflate = true},
      {.name = "caf\xe9.txt", .data = "latin-1 name"},
      {.name = "dir/", .data = ""},
  }));
  EXPECT_EQ(r.names(), (std::vector<std::string>{"META-INF/MANIFEST.MF", "version.json", "caf\xe9.txt", "dir/"}));
  ASSERT_TRUE(r.find("version.json"));
  EXPECT_EQ(r.read_all(*r.find("version.json"), 1 << 20), big);
  EXPECT_EQ(r.read_all(*r.find("META-INF/MANIFEST.MF"), 1 << 20), "Main-Class: a.B\n");
  ASSERT_TRUE(r.find("caf\xe9.txt"));  // raw bytes, not re-encoded from CP437
  EXPECT_FALSE(r.find("meta-inf/manifest.mf"));
  EXPECT_FALSE(r.find("version.json/"));
  EXPECT_FALSE(r.find("dir"));
  EXPECT_EQ(r.entry(*r.find("version.json")).method, 8);

  // Streaming hands out chunks that add up to the whole entry.
  size_t chunks = 0, bytes = 0;
  r.read(*r.find("version.json"), [&](std::span<const std::byte> c) {
    ++chunks;
    bytes += c.size();
  });
  EXPECT_EQ(bytes, big.size());
  EXPECT_GT(chunks, 1u);
}

TEST_F(ZipReaderTest, RefusesFilesThatAreNotArchivesWithTheReaderTexts) {
  EXPECT_EQ(open_error("this is a text file, not a jar\n"), "invalid Zip archive: Could not find EOCD");
  EXPECT_EQ(open_error(""), "invalid Zip archive: Could not find EOCD");
  // A central directory that points past the end of the file.
  std::string cut = zt::build_zip({{.name = "a", .data = "hello"}});
  // The local entry takes 30 + 1 + 5 bytes, so the directory is recorded at offset 36. Ten leading
  // bytes and the 22-byte end record make a file of only 32.
  std::string damaged = cut.substr(0, 10) + cut.substr(cut.size() - 22);
  EXPECT_EQ(open_error(damaged).rfind("invalid Zip archive: ", 0), 0u) << open_error(damaged);
}

TEST_F(ZipReaderTest, ReportsEachKindOfUnreadableEntry) {
  struct Case {
    zt::Entry entry;
    EntryError::Kind kind;
  };
  const Case cases[] = {
      {{.name = "x", .data = "stored data", .crc = 0x12345678u}, EntryError::Kind::crc_mismatch},
      {{.name = "x", .data = std::string(5000, 'z'), .deflate = true, .crc = 1u}, EntryError::Kind::crc_mismatch},
      {{.name = "x", .data = "secret", .flags = 1}, EntryError::Kind::encrypted},
      {{.name = "x", .data = "bz", .method = std::uint16_t{12}}, EntryError::Kind::unsupported_method},
      {{.name = "x", .data = "hello world", .method = std::uint16_t{8}, .raw = std::string("\xff\xff\xff\xff\xff")},
       EntryError::Kind::damaged},
  };
  for (const Case& c : cases) {
    // Opening stands outside the try: each of these faults must leave the archive openable and
    // appear only when the entry is read.
    Reader r = open_bytes(zt::build_zip({c.entry}));
    try {
      r.read_all(0, 1 << 20);
      ADD_FAILURE() << "read succeeded for kind " << static_cast<int>(c.kind);
    } catch (const EntryError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
  }
}

TEST_F(ZipReaderTest, NeverDeliversMoreThanTheCapEvenWhenTheDirectoryUnderstatesTheSize) {
  std::string data(3 << 20, 'q');
  Reader honest = open_bytes(zt::build_zip({{.name = "big", .data = data, .deflate = true}}));
  try {
    honest.read_all(0, 1 << 20);
    ADD_FAILURE();
  } catch (const EntryError& e) {
    EXPECT_EQ(e.kind(), EntryError::Kind::too_large);
    EXPECT_STREQ(e.what(), "entry is larger than 1048576 bytes");
  }

  // Deflate data of 3 MiB recorded as 10 bytes.
  zt::Entry lying{.name = "big", .data = "0123456789", .raw = zt::raw_deflate(data)};
  // With deflate left false the builder would record method 0. The compressed size comes from raw
  // and is true; the uncompressed size comes from data and is not.
  lying.method = 8;
  Reader r = open_bytes(zt::build_zip({lying}));
  std::uint64_t delivered = 0;
  EXPECT_THROW(r.read(
                   0, [&](std::span<const std::byte> c) { delivered += c.size(); }, 1 << 20),
               EntryError);
  EXPECT_LE(delivered, 1u << 20);
}

TEST_F(ZipReaderTest, OpensFromTheStartWhateverTheDescriptorsPosition) {
  fs::path p = dir_ / "pos.zip";
  zt::write_zip(p, {{.name = "a", .data = "alpha"}});
  std::error_code ec;
  auto f = varn::platform::ReadOnlyFile::open(p, ec);
  ASSERT_FALSE(ec);
  std::byte skipped[7];
  ASSERT_EQ(f.read_some(skipped).value(), 7u);
  Reader r = Reader::open(f);
  EXPECT_EQ(r.read_all(0, 100), "alpha");
  f.close();  // the reader keeps a handle of its own
  EXPECT_EQ(r.read_all(0, 100), "alpha");
}

TEST_F(ZipReaderTest, FindsTheCentralDirectoryThroughZip64EndRecords) {
  // The classic end record then holds 0xffff and 0xffffffff, so the count of 2 and the directory's
  // place must come from the Zip64 record.
  Reader r = open_bytes(zt::build_zip(
      {{.name = "version.json", .data = "{\"id\":\"1.21\"}", .deflate = true}, {.name = "b", .data = "bee"}}, true));
  EXPECT_EQ(r.entry_count(), 2u);
  ASSERT_TRUE(r.find("b"));
  EXPECT_EQ(r.read_all(*r.find("b"), 100), "bee");
  EXPECT_EQ(r.read_all(*r.find("version.json"), 100), "{\"id\":\"1.21\"}");
}
