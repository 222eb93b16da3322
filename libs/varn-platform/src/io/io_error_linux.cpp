/*
 * Builds IoError values from errno numbers, standard error codes or a given text. Operating system
 * errors get their kind and message from the same two helpers, whichever way they arrive.
 */
#include "varn/platform/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace varn::platform {

IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
    // A path that runs through a plain file cannot exist either.
    case ENOTDIR:
      return IoErrorKind::not_found;
    case EACCES:
    case EPERM:
      return IoErrorKind::permission_denied;
    case ENOSPC:
    case EDQUOT:
      return IoErrorKind::storage_full;
    default:
      return IoErrorKind::other;
  }
}

std::string os_error_message(int code) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in buf.
  std::string text = ::strerror_r(code, buf, sizeof buf);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t'))
    text.pop_back();
  // Code 2, for instance, ends in "(os error 2)".
  return text + " (os error " + std::to_string(code) + ")";
}

IoError IoError::from_os(int code) { return IoError(kind_of_errno(code), code, os_error_message(code)); }

IoError IoError::from_error_code(const std::error_code& code) {
  // On Linux both categories number their errors like errno; values of other categories would be
  // misread.
  if (code.category() == std::generic_category() || code.category() == std::system_category())
    return from_os(code.value());
  return IoError(IoErrorKind::other, std::nullopt, code.message());
}

IoError IoError::custom(IoErrorKind kind, std::string message) {
  return IoError(kind, std::nullopt, std::move(message));
}

}  // namespace varn::platform
