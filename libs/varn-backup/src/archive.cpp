// The archive written from the walk's list: each file read no further than the walk saw it, the
// ones that cannot be read or stored left out and named.
#include "create_steps.hpp"
#include "saturating.hpp"

#include "varn/log/log.hpp"
#include "varn/platform/folder_tree.hpp"
#include "varn/platform/regular_file.hpp"
#include "varn/platform/unicode.hpp"
#include "varn/zip/writer.hpp"

#include <algorithm>
#include <memory>

namespace varn::backup::detail {
namespace {

// Turns the walk's list into a zip held in a pending file in the backups folder. write_archive
// creates that file and hands it to write_files, where zip::write_entries asks WalkEntries for
// entries by index and gets a FileData for each file it can open. The done callback there keeps
// the counts, the progress and the names of skipped files in the report. name_links_left_out must
// come after it, since it sorts and cuts the list that the callback fills.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  // There is at least one piece, even for an empty path, which open relies on when it takes
  // back(). "a/b" gives "a" and "b"; "a" gives just "a".
  for (std::size_t start = 0;;) {
    std::size_t end = path.find('/', start);
    out.emplace_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// A file read no further than the size the walk saw: a live log growing meanwhile (past 4 GiB,
// say) cannot outgrow the entry begun for it.
class FileData final : public zip::EntryData {
 public:
  FileData(platform::RegularFile file, std::uint64_t size) : file_(std::move(file)), left_(size) {}
  Result<std::size_t, platform::IoError> read(std::span<std::byte> buffer) override {
    if (left_ == 0) return std::size_t{0};
    // The cast cannot lose bits, as left_ is smaller than a buffer size here. With 100 bytes left
    // and a 64 KiB buffer, 100 are asked for, and the next call returns 0 as the end.
    if (buffer.size() > left_) buffer = buffer.first(static_cast<std::size_t>(left_));
    auto n = file_.read_some(buffer);
    if (n) left_ -= n.value();
    return n;
  }

 private:
  platform::RegularFile file_;
  std::uint64_t left_;
};

// The walk's files as the archive's entries, in the walk's order.
class WalkEntries final : public zip::EntryList {
 public:
  // Both are held by reference, so the folder and the walk must outlive this list.
  WalkEntries(const platform::Folder& root, const Walk& walk) : root_(root), walk_(walk) {}
  std::size_t size() const override { return walk_.items.size(); }
  std::string_view name(std::size_t index) const override { return walk_.name(walk_.items[index]); }
  std::uint64_t size_hint(std::size_t index) const override { return walk_.items[index].size; }

  Result<std::unique_ptr<zip::EntryData>, platform::IoError> open(std::size_t index) const override {
    const Item& item = walk_.items[index];
    if (item.unstorable == Unstorable::refused_name) {
      return platform::IoError::custom(platform::IoErrorKind::invalid_data,
                                       "its name cannot be stored in an archive on this system");
    }
    if (item.unstorable == Unstorable::same_name) {
      return platform::IoError::custom(platform::IoErrorKind::invalid_data,
                                       "another file has the same name once converted to UTF-8");
    }
    // "world/region/a.dat" becomes the folders "world" and "region" and the file name "a.dat"; a
    // file at the top leaves no folders, and is opened in the root itself.
    std::vector<std::string> folders = split_path(walk_.path(item));
    std::string file_name = std::move(folders.back());
    folders.pop_back();
    auto folder = platform::open_beneath(root_, folders);
    if (!folder) return folder.error();
    auto file = platform::RegularFile::open_at(folder.value(), std::filesystem::path(file_name),
                                               platform::FollowLinks::no);
    if (!file) return file.error();
    // The limit is the same size that size_hint gives for this index.
    return std::unique_ptr<zip::EntryData>(std::make_unique<FileData>(std::move(file.value()), item.size));
  }

 private:
  const platform::Folder& root_;
  const Walk& walk_;
};

BackupError from_write_error(const zip::WriteError& error) {
  // An io failure that carries no error of its own falls through and is reported as damage, with
  // its message.
  if (error.kind() == zip::WriteError::Kind::io && error.io_error()) return BackupError::io(*error.io_error());
  return BackupError::damaged(error.message());
}

// Every entry, then the central directory and the end records.
std::optional<BackupError> write_files(const Creation& run, const Walk& files, platform::PendingFile& pending,
                                       std::uint64_t& archived, BackupReport& report) {
  const std::vector<Item>& items = files.items;
  WalkEntries sources(run.root, files);
  zip::PendingFileOutput output(pending);
  zip::Writer writer(output);
  std::uint64_t bytes_done = 0;
  auto done = [&](std::size_t index, const zip::EntryOutcome& outcome) {
    // A skipped file's bytes count too, while archived does not: with 2 of 10 files skipped, the
    // file count ends at 8 of 10. Those bytes show at the next file written, as a skip emits
    // nothing.
    bytes_done = saturating_add(bytes_done, items[index].size);
    if (outcome.written) {
      ++archived;
      run.emit(BackupPhase::archiving, archived, items.size(), bytes_done, files.bytes);
      return;
    }
    ++report.skipped_files;
    // Only the names are limited; skipped_files goes on counting past the limit, and the log has
    // each full name.
    if (report.skipped_paths.size() < kLeftOutPathsKept) {
      report.skipped_paths.emplace_back(platform::utf8_prefix(sources.name(index), kMaxLeftOutPathBytes));
    }
    log::warn(kCreateTarget, "skipping a file that could not be read",
              {{"path", std::string(sources.name(index))},
               {"error", outcome.skipped ? outcome.skipped->message() : std::string("unknown")}});
  };
  auto status = zip::write_entries(writer, sources, run.request.threads, done);
  // The archive is finished only once the entries went through; after a failure it stays without
  // its end records.
  if (status) {
    if (auto fault = run.fault(BackupStep::archive_written)) return BackupError::io(*fault);
    status = writer.finish();
  }
  if (!status) return from_write_error(status.error());
  return std::nullopt;
}

// The links are left out too, named among the files in archive order.
void name_links_left_out(const Walk& files, BackupReport& report) {
  report.skipped_links = files.links;
  for (const std::string& link : files.first_links) {
    report.skipped_paths.emplace_back(platform::utf8_prefix(link, kMaxLeftOutPathBytes));
  }
  // Links were added past the limit, so the sort must precede the cut: cutting first would drop
  // links for being added last, whatever their place in the order.
  std::stable_sort(report.skipped_paths.begin(), report.skipped_paths.end(), name_before);
  if (report.skipped_paths.size() > kLeftOutPathsKept) report.skipped_paths.resize(kLeftOutPathsKept);
}

}  // namespace

Archiving write_archive(const Creation& run, const Walk& files, const std::string& archive_name, BackupReport& report) {
  Archiving out;
  auto created = platform::PendingFile::create(run.backups, archive_name);
  // A fault here replaces the file just created, so the run takes the same path as a failed
  // creation.
  if (auto fault = run.fault(BackupStep::archive_created)) created = *fault;
  if (!created) {
    out.failure = BackupError::io(created.error());
  } else {
    out.pending.emplace(std::move(created.value()));
    out.failure = write_files(run, files, *out.pending, out.archived, report);
  }
  // Done after a failure as well, so the report names the links even when no archive results.
  name_links_left_out(files, report);
  return out;
}

}  // namespace varn::backup::detail
