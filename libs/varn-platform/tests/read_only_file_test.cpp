#include "varn/platform/read_only_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace fs = std::filesystem;
using varn::platform::ReadOnlyFile;

namespace {
fs::path temp_folder() {
  std::string tmpl = (fs::temp_directory_path() / "varn-rofile-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}
}  // namespace

TEST(ReadOnlyFile, ReadsAFileThatIsDeletedAndRewrittenWhileOpen) {
  fs::path dir = temp_folder();
  fs::path file = dir / "a.jar";
  std::ofstream(file) << "first";
  std::error_code ec;
  ReadOnlyFile f = ReadOnlyFile::open(file, ec);
  ASSERT_FALSE(ec) << ec.message();
  // Others may still write and delete it.
  std::ofstream(file, std::ios::app) << " more";
  fs::remove(file);
  char buf[32] = {};
  ssize_t n = pread(f.descriptor(), buf, sizeof buf - 1, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "first more");
  fs::remove_all(dir);
}

TEST(ReadOnlyFile, ReportsMissingFilesAndRefusesFolders) {
  fs::path dir = temp_folder();
  std::error_code ec;
  ReadOnlyFile missing = ReadOnlyFile::open(dir / "nope", ec);
  EXPECT_FALSE(missing.is_open());
  EXPECT_EQ(ec.value(), ENOENT);
  ReadOnlyFile folder = ReadOnlyFile::open(dir, ec);
  EXPECT_FALSE(folder.is_open());
  EXPECT_EQ(ec.value(), EISDIR);
  fs::remove_all(dir);
}
