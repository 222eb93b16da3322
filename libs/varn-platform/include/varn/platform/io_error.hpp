// Failures of file-system and other operating-system calls, sorted into the few kinds
// callers word differently. The message of an operating-system error is the system's
// text for the code followed by " (os error N)".
#pragma once

#include <optional>
#include <string>
#include <system_error>

namespace varn::platform {

enum class IoErrorKind {
  not_found,          // ENOENT, ENOTDIR
  permission_denied,  // EACCES, EPERM
  storage_full,       // ENOSPC, EDQUOT
  invalid_data,       // never from the system: content that cannot be written or read
  not_regular_file,   // never from the system: a named pipe, device, socket or unfollowed link
  too_large,          // never from the system: a file beyond the cap of its read
  other,
};

IoErrorKind kind_of_errno(int code);

// "No such file or directory (os error 2)".
std::string os_error_message(int code);

class IoError {
 public:
  // An error the system reported with an errno value.
  static IoError from_os(int code);
  // An error from std::filesystem or another std::error_code source.
  static IoError from_error_code(const std::error_code& code);
  // An error of our own, with its own message (no os error suffix).
  static IoError custom(IoErrorKind kind, std::string message);

  IoErrorKind kind() const noexcept { return kind_; }
  // The errno value when the system reported the error.
  std::optional<int> os_code() const noexcept { return os_code_; }
  const std::string& message() const noexcept { return message_; }

 private:
  IoError(IoErrorKind kind, std::optional<int> code, std::string message)
      : kind_(kind), os_code_(code), message_(std::move(message)) {}
  IoErrorKind kind_;
  std::optional<int> os_code_;
  std::string message_;
};

}  // namespace varn::platform
