// The error of server provisioning: download sources, verified download and the
// creation of a new server folder.
#pragma once

#include "varn/platform/io_error.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::http {
class Error;
}

namespace varn::provision {

// The kind of server to create.
enum class ServerSource { Paper, Vanilla };

// "paper" / "vanilla": the form in requests and version lists.
std::string_view source_id(ServerSource source);
// "Paper" / "Vanilla": the form in messages.
std::string_view source_name(ServerSource source);
// The source named exactly by "paper" or "vanilla".
std::optional<ServerSource> parse_source_id(std::string_view text);

class ProvisionError : public std::exception {
 public:
  // MissingLibrary: the https library, loaded with the first request, could not be loaded.
  enum class Kind { Unreachable, UnexpectedResponse, NoSuchVersion, ChecksumMismatch, NotEmpty, Io, MissingLibrary };

  static ProvisionError unreachable(std::string url, std::string cause);
  // The client's error of a request to `url` that failed: Unreachable, or MissingLibrary.
  static ProvisionError request_failed(std::string url, const http::Error& cause);
  static ProvisionError missing_library(std::string cause);
  static ProvisionError unexpected_response(std::string url, std::string detail);
  static ProvisionError no_such_version(ServerSource source, std::string version);
  static ProvisionError checksum_mismatch(std::string expected, std::string got);
  static ProvisionError not_empty(std::filesystem::path folder);
  static ProvisionError io(platform::IoError error);

  Kind kind() const noexcept { return kind_; }
  // The message, built from fixed pieces and the fields.
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  // The messages of the underlying causes, outermost first (the client's error of Unreachable).
  const std::vector<std::string>& causes() const noexcept { return causes_; }

  // Fields; empty when the kind has no such field.
  const std::string& url() const noexcept { return url_; }
  const std::string& detail() const noexcept { return detail_; }
  const std::string& version() const noexcept { return version_; }
  std::optional<ServerSource> source() const noexcept { return source_; }
  const std::string& expected() const noexcept { return expected_; }
  const std::string& got() const noexcept { return got_; }
  const std::filesystem::path& folder() const noexcept { return folder_; }
  const std::optional<platform::IoError>& io_error() const noexcept { return io_; }

 private:
  explicit ProvisionError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string message_;
  std::vector<std::string> causes_;
  std::string url_, detail_, version_, expected_, got_;
  std::optional<ServerSource> source_;
  std::filesystem::path folder_;
  std::optional<platform::IoError> io_;
};

}  // namespace varn::provision
