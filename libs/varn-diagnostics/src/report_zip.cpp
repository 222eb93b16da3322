#include "varn/diagnostics/report_zip.hpp"

#include "varn/log/log.hpp"
#include "varn/platform/file_io.hpp"
#include "varn/platform/folder.hpp"
#include "varn/platform/safe_write.hpp"
#include "varn/zip/writer.hpp"

namespace varn::diagnostics {
namespace {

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
  const std::filesystem::path parent = destination.has_parent_path() ? destination.parent_path() : ".";
  if (auto error = platform::create_folders(parent)) return ReportError::io(*error);
  auto folder = platform::Folder::open(parent);
  if (!folder) return ReportError::io(folder.error());
  // Nothing appears at the destination until the archive is complete; dropping the pending
  // file on any failure removes its temporary name.
  auto pending = platform::PendingFile::create(*folder, destination.filename().native());
  if (!pending) return ReportError::io(pending.error());
  zip::PendingFileOutput output(*pending);
  zip::Writer writer(output);
  for (const BundleContent& content : bundle.contents) {
    if (auto added = writer.add(content.name, std::string_view(content.bytes)); !added) {
      return from_zip(added.error());
    }
  }
  if (auto finished = writer.finish(); !finished) return from_zip(finished.error());
  if (auto committed = pending->commit(); !committed) return ReportError::io(committed.error());
  log::info("varn_diagnostics", "diagnostic report written",
            {{"path", destination}, {"entries", bundle.contents.size()}});
  return destination;
}

}  // namespace varn::diagnostics
