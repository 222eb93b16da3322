/*
 * Checks how system error numbers become IoError values: related codes share a kind, EISDIR and
 * EIO fall under other, and the raw number stays readable through os_code(). It then compares
 * message texts, which for system errors carry the number at the end.
 */
#include "varn/platform/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace varn::platform {
namespace {

TEST(IoErrors, SortTheSystemCodesIntoKindsAndEndTheirMessageWithTheCode) {
  struct Case {
    int code;
    IoErrorKind kind;
  };
  const Case cases[] = {
      {ENOENT, IoErrorKind::not_found},
      {ENOTDIR, IoErrorKind::not_found},
      {EACCES, IoErrorKind::permission_denied},
      {EPERM, IoErrorKind::permission_denied},
      {ENOSPC, IoErrorKind::storage_full},
      {EDQUOT, IoErrorKind::storage_full},
      {EISDIR, IoErrorKind::other},
      {EIO, IoErrorKind::other},
  };
  for (const auto& c : cases) {
    IoError e = IoError::from_os(c.code);
    EXPECT_EQ(e.kind(), c.kind) << c.code;
    EXPECT_EQ(e.os_code(), c.code);
  }
  EXPECT_EQ(IoError::from_os(ENOENT).message(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::from_error_code(std::make_error_code(std::errc::permission_denied)).message(),
            "Permission denied (os error 13)");
  // An error the program makes itself has no system number, so the text stays exactly as given and
  // os_code() is empty.
  IoError own = IoError::custom(IoErrorKind::invalid_data, "path contains invalid UTF-8 characters");
  EXPECT_EQ(own.message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(own.os_code(), std::nullopt);
}

}  // namespace
}  // namespace varn::platform
