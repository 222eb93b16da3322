// Writing a report bundle as a zip archive at the path the user chose. The archive is
// written to a temporary sibling, forced to disk and renamed over the destination, so a
// failure leaves no partial report and keeps an earlier file of that name as it was.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "varn/diagnostics/report.hpp"
#include "varn/platform/io_error.hpp"
#include "varn/result.hpp"

namespace varn::diagnostics {

class ReportError {
 public:
  // The system refused creating the folders or writing the file.
  static ReportError io(platform::IoError error) { return ReportError(std::move(error)); }
  // The archive writer refused an entry (a duplicate name) or could not finish.
  static ReportError archive(std::string message) { return ReportError(std::move(message)); }

  bool is_io() const noexcept { return std::holds_alternative<platform::IoError>(value_); }
  // Only for is_io().
  const platform::IoError& io_error() const { return std::get<platform::IoError>(value_); }
  // The archive writer's text, or the system's message for an I/O error.
  const std::string& message() const;

 private:
  explicit ReportError(platform::IoError e) : value_(std::move(e)) {}
  explicit ReportError(std::string m) : value_(std::move(m)) {}
  std::variant<platform::IoError, std::string> value_;
};

// Every entry in bundle order, Deflate level 6, dated 1980-01-01 00:00, mode 0644, no
// folder entries. Gives the destination. Logs "diagnostic report written" on success.
Result<std::filesystem::path, ReportError> write_report_zip(const ReportBundle& bundle,
                                                            const std::filesystem::path& destination);

}  // namespace varn::diagnostics
