/*
 * Reads whole files under a byte cap and pins what happens for anything that is not a regular
 * file. A table of planted entries is run twice, once by full path and once relative to an open
 * folder, and both routes must give the same content or the same error kind and message. Further
 * tests hold a file open to look at what the table cannot show: how far a read goes when the file
 * grows after the open, and which flags stay on the descriptor. The wording of caps in messages is
 * tested on its own.
 */
#include "varn/platform/regular_file.hpp"
#include "varn/platform/folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "varn/test_support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace varn::platform;

namespace {

using varn::test_support::TempFolder;

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Binding creates the name in the file system, and it stays after the descriptor is closed, so the
// test finds a socket with nobody listening. The path has to fit in sun_path, since snprintf cuts
// a longer one and the socket would then get another name.
void make_socket(const fs::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << p;
  ::close(fd);
}

// The descriptor this process holds on `path`, found through the system's own listing since
// the file hands none out; -1 when there is none.
int descriptor_open_on(const fs::path& path) {
  // The links under /proc/self/fd hold resolved paths, so a path that itself runs through a link
  // has to be resolved before the two can compare equal.
  const fs::path wanted = fs::canonical(path);
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // The overload taking an error code returns an empty path on failure instead of throwing, so
    // an entry that cannot be read is simply no match.
    if (fs::read_symlink(entry.path(), error) == wanted) return std::stoi(entry.path().filename().string());
  }
  return -1;
}

// One planted entry and its outcome. When content is set the read must succeed and kind and
// message are ignored; when it is empty both of them are compared.
struct Case {
  const char* what;
  std::function<void(const fs::path& dir)> plant;  // creates "f" inside dir
  FollowLinks follow;
  std::uint64_t cap;
  std::optional<std::string> content;  // expected content, or
  IoErrorKind kind;                    // the expected error's kind
  std::string message;                 // and its message
};

}  // namespace

TEST(RegularFile, ReadsOnlyRegularFilesWithinTheirCap) {
  const std::string outside_text = "outside";
  // The cap is inclusive: 5 bytes under a cap of 5 are read, 6 bytes are refused, and an empty
  // file passes a cap of 0. The pipe and /dev/zero rows would hang or run on without end if the
  // entry were opened and read like an ordinary file, so a regression there may show as a stuck
  // test.
  const Case cases[] = {
      {"a regular file",
       [](const fs::path& d) { write_text(d / "f", "hello"); },
       FollowLinks::yes,
       100,
       "hello",
       {},
       ""},
      {"an empty file", [](const fs::path& d) { write_text(d / "f", ""); }, FollowLinks::yes, 0, "", {}, ""},
      {"a file exactly at its cap",
       [](const fs::path& d) { write_text(d / "f", "12345"); },
       FollowLinks::yes,
       5,
       "12345",
       {},
       ""},
      {"a file one byte over its cap", [](const fs::path& d) { write_text(d / "f", "123456"); }, FollowLinks::yes, 5,
       std::nullopt, IoErrorKind::too_large, "larger than the limit of 5 bytes"},
      {"a large file over a MiB cap", [](const fs::path& d) { write_text(d / "f", std::string((1 << 20) + 1, 'x')); },
       FollowLinks::yes, 1 << 20, std::nullopt, IoErrorKind::too_large, "larger than the limit of 1 MiB"},
      {"a named pipe with no writer", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "f").c_str(), 0644), 0); },
       FollowLinks::yes, 100, std::nullopt, IoErrorKind::not_regular_file, "not a regular file (a named pipe)"},
      {"a link to a named pipe",
       [](const fs::path& d) {
         ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0644), 0);
         fs::create_symlink(d / "pipe", d / "f");
       },
       FollowLinks::yes, 100, std::nullopt, IoErrorKind::not_regular_file, "not a regular file (a named pipe)"},
      {"a link to an endless device", [](const fs::path& d) { fs::create_symlink("/dev/zero", d / "f"); },
       FollowLinks::yes, 100, std::nullopt, IoErrorKind::not_regular_file, "not a regular file (a device)"},
      {"a socket", [](const fs::path& d) { make_socket(d / "f"); }, FollowLinks::yes, 100, std::nullopt,
       IoErrorKind::not_regular_file, "not a regular file (a socket)"},
      {"a folder", [](const fs::path& d) { fs::create_directory(d / "f"); }, FollowLinks::yes, 100, std::nullopt,
       IoErrorKind::other, "Is a directory (os error 21)"},
      {"nothing", [](const fs::path&) {}, FollowLinks::yes, 100, std::nullopt, IoErrorKind::not_found,
       "No such file or directory (os error 2)"},
      {"a link to a file, followed",
       [](const fs::path& d) {
         write_text(d / "target", "via link");
         // A relative target is resolved from the folder holding the link, not from the working
         // directory, so the row works wherever the test runs.
         fs::create_symlink("target", d / "f");
       },
       FollowLinks::yes,
       100,
       "via link",
       {},
       ""},
      {"a link to a file, not followed",
       [](const fs::path& d) {
         write_text(d / "target", "via link");
         fs::create_symlink("target", d / "f");
       },
       FollowLinks::no, 100, std::nullopt, IoErrorKind::not_regular_file, "a link, which is not followed here"},
      {"a dangling link, not followed", [](const fs::path& d) { fs::create_symlink("missing", d / "f"); },
       FollowLinks::no, 100, std::nullopt, IoErrorKind::not_regular_file, "a link, which is not followed here"},
      {"a dangling link, followed", [](const fs::path& d) { fs::create_symlink("missing", d / "f"); }, FollowLinks::yes,
       100, std::nullopt, IoErrorKind::not_found, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    for (bool relative : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (relative ? " (relative to an open folder)" : " (by path)"));
      // A fresh folder for each pass, because planting "f" a second time in the same one would
      // fail for links, pipes and folders.
      TempFolder dir;
      c.plant(dir.path());
      // Empty until one of the two routes fills it, so the checks below are shared by both.
      std::optional<varn::Result<std::string, IoError>> got;
      if (relative) {
        auto folder = Folder::open(dir.path());
        ASSERT_TRUE(folder.ok());
        got.emplace(read_regular_file_at(*folder, "f", c.cap, c.follow));
      } else {
        got.emplace(read_regular_file(dir.path() / "f", c.cap, c.follow));
      }
      if (c.content) {
        ASSERT_TRUE(got->ok()) << got->error().message();
        EXPECT_EQ(got->value(), *c.content);
      } else {
        ASSERT_FALSE(got->ok());
        EXPECT_EQ(got->error().kind(), c.kind);
        EXPECT_EQ(got->error().message(), c.message);
      }
    }
  }
}

TEST(RegularFile, StopsReadingAFileThatGrowsPastItsCapAtOneByteOver) {
  TempFolder dir;
  write_text(dir.path() / "log", "small");
  auto file = RegularFile::open(dir.path() / "log", FollowLinks::no);
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(file->size_at_open(), 5u);
  // Opening the stream truncates the same file rather than making a new one, so the handle opened
  // above sees the new 10000 bytes. The size noted at open, 5, is well under the cap and cannot be
  // what stops the read.
  write_text(dir.path() / "log", std::string(10000, 'y'));  // truncated and rewritten after the open
  auto read = file->read_all(1000);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind(), IoErrorKind::too_large);
  // Read no further than one byte over: the rest of the file is still to come.
  std::vector<std::byte> rest(20000);
  auto left = file->read_some(rest);
  ASSERT_TRUE(left.ok());
  // One byte past the cap of 1000 is enough to know the file is too large, so 1001 bytes are
  // consumed and 8999 remain. The buffer of 20000 has room for more, so the count is not limited
  // by it.
  EXPECT_EQ(left.value(), 10000u - 1001u);
}

TEST(RegularFile, LeavesTheDescriptorBlockingForTheReadsAfterTheOpen) {
  TempFolder dir;
  write_text(dir.path() / "f", "x");
  auto file = RegularFile::open(dir.path() / "f", FollowLinks::yes);
  ASSERT_TRUE(file.ok());
  const int descriptor = descriptor_open_on(dir.path() / "f");
  ASSERT_GE(descriptor, 0);
  // Opening a pipe without a writer returns at once only with O_NONBLOCK. If an open uses that
  // flag, it has to be cleared again before the file is handed out.
  EXPECT_EQ(::fcntl(descriptor, F_GETFL) & O_NONBLOCK, 0);
}

TEST(RegularFile, DescribesCapsInTheLargestWholeUnit) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 bytes"},       {1, "1 byte"},      {1000, "1000 bytes"},  {1024, "1 KiB"},
      {1536, "1536 bytes"}, {4 << 20, "4 MiB"}, {1ull << 30, "1 GiB"}, {(1 << 20) + 1024, "1025 KiB"},
  };
  // A unit is used only when it divides the cap exactly: 1536 is one and a half KiB and stays in
  // bytes, while 1 MiB plus 1024 bytes is no whole MiB but is 1025 KiB.
  for (auto [bytes, text] : cases) EXPECT_EQ(describe_byte_cap(bytes), text) << bytes;
}
