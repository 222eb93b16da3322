/*
 * Pins the exact text users read, with one table of operating system error codes run through
 * io_user_error and one of byte counts run through format_byte_size, so any change of wording or
 * rounding has to be made here as well.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <limits>

#include "core/wording.hpp"

using namespace varn::desktop;
using varn::platform::IoError;

TEST(IoUserError, WordsEachKindOfFailureWithTheSubjectAndItsActions) {
  struct Case {
    int code;
    ErrorKind kind;
    const char* title;
    const char* explanation;
    std::vector<Remedy> actions;
  };
  // The subject is inserted exactly as passed, which is why the ENOENT explanation starts with a
  // small letter.
  const Case cases[] = {
      {ENOENT,
       ErrorKind::notFound,
       "VARN couldn't find that file",
       "the server's settings file is no longer where VARN expected it. It may have been moved, renamed or deleted.",
       {Remedy::openServerFolder, Remedy::showDetails}},
      {EACCES,
       ErrorKind::permissionDenied,
       "VARN isn't allowed to open that file",
       "Windows refused access to the server's settings file. This usually means the Minecraft server still has it "
       "open, or the folder belongs to a different Windows account.",
       {Remedy::stopServer, Remedy::retry, Remedy::showDetails}},
      {ENOSPC,
       ErrorKind::diskSpace,
       "The disk is full",
       "There is no room left on the drive to write the server's settings file.",
       {Remedy::freeDiskSpace, Remedy::showDetails}},
      // A file held by another process is "other", as is everything else.
      {ETXTBSY,
       ErrorKind::internal,
       "Something went wrong",
       "VARN couldn't finish working with the server's settings file.",
       {Remedy::showDetails}},
  };
  for (const auto& c : cases) {
    // Names the failing code in the output, since all cases share the same expectations.
    SCOPED_TRACE(c.code);
    auto e = io_user_error(IoError::from_os(c.code), ErrorComponent::files, "save server.properties",
                           "the server's settings file");
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.component, ErrorComponent::files);
    EXPECT_EQ(e.operation, "save server.properties");
    EXPECT_EQ(e.title, c.title);
    EXPECT_EQ(e.explanation, c.explanation);
    // Only the remedies are compared, but their order counts: a reordered list fails.
    std::vector<Remedy> got;
    for (const auto& a : e.actions) got.push_back(a.remedy);
    EXPECT_EQ(got, c.actions);
    EXPECT_EQ(e.technical, IoError::from_os(c.code).message());
    // The raw code must stay readable in the technical text; ENOENT, 2 on Linux, gives "(os error
    // 2)".
    EXPECT_NE(e.technical->find("(os error " + std::to_string(c.code) + ")"), std::string::npos);
    EXPECT_TRUE(e.context.empty());
  }
}

TEST(ByteSize, RendersCountsInPowersOf1024WithTiesToEven) {
  // The unit is picked before rounding, so 1,048,575 stays in KB and reads "1024 KB". Ties go to
  // the even digit: 2560 is 2.5 KB and gives 2, while 3584 is 3.5 KB and gives 4. From GB up the
  // same holds for one decimal, so 1.25 becomes 1.2 and 1.75 becomes 1.8. TB is the last unit, so
  // the largest count, just under 2^64, shows as 2^24 TB.
  const std::pair<std::uint64_t, const char*> table[] = {
      {0, "0 bytes"},
      {1, "1 bytes"},
      {1023, "1023 bytes"},
      {1024, "1 KB"},
      {1535, "1 KB"},
      {1536, "2 KB"},
      {2560, "2 KB"},
      {3584, "4 KB"},
      {1'048'575, "1024 KB"},
      {1'048'576, "1 MB"},
      {1'073'741'823, "1024 MB"},
      {1'073'741'824, "1.0 GB"},
      {1'342'177'280, "1.2 GB"},
      {1'879'048'192, "1.8 GB"},
      {1'099'511'627'775, "1024.0 GB"},
      {1'099'511'627'776, "1.0 TB"},
      {std::numeric_limits<std::uint64_t>::max(), "16777216.0 TB"},
  };
  for (const auto& [n, text] : table) EXPECT_EQ(format_byte_size(n), text) << n;
}
