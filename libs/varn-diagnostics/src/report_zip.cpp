#include "varn/diagnostics/report_zip.hpp"

#include <algorithm>
#include <cstring>

#include "varn/log/log.hpp"
#include "varn/platform/file_io.hpp"
#include "varn/platform/safe_write.hpp"
#include "varn/zip/writer.hpp"

namespace varn::diagnostics {
namespace {

// The archive in memory: the writer completes headers after their data, so it writes by offset.
class MemoryOutput final : public zip::Output {
 public:
  platform::IoStatus write_at(std::uint64_t offset, std::span<const std::byte> bytes) override {
    const auto end = static_cast<std::size_t>(offset) + bytes.size();
    if (bytes_.size() < end) bytes_.resize(end);
    std::memcpy(bytes_.data() + offset, bytes.data(), bytes.size());
    return std::nullopt;
  }
  platform::IoStatus truncate(std::uint64_t size) override {
    bytes_.resize(static_cast<std::size_t>(size));
    return std::nullopt;
  }
  std::string_view bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

ReportError from_zip(const zip::WriteError& error) {
  if (error.io_error()) return ReportError::io(*error.io_error());
  return ReportError::archive(error.message());
}

}  // namespace

const std::string& ReportError::message() const {
  if (is_io()) return io_error().message();
  return std::get<std::string>(value_);
}

Result<std::filesystem::path, ReportError> write_report_zip(const ReportBundle& bundle,
                                                           const std::filesystem::path& destination) {
  MemoryOutput archive;
  zip::Writer writer(archive);
  for (const BundleContent& content : bundle.contents) {
    if (auto added = writer.add(content.name, std::string_view(content.bytes)); !added) {
      return from_zip(added.error());
    }
  }
  if (auto finished = writer.finish(); !finished) return from_zip(finished.error());

  const std::filesystem::path parent = destination.has_parent_path() ? destination.parent_path() : ".";
  if (auto error = platform::create_folders(parent)) return ReportError::io(*error);
  if (auto written = platform::write_file_in_folder(parent, destination.filename().native(), archive.bytes()); !written) {
    return ReportError::io(written.error());
  }
  log::info("varn_diagnostics", "diagnostic report written",
            {{"path", destination}, {"entries", bundle.contents.size()}});
  return destination;
}

}  // namespace varn::diagnostics
