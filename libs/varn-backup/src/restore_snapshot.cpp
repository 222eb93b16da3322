// The safety snapshot of a restore: the server folder as it is, made as any backup is, then
// found listed as it was made. The names it holds tell which live files it could not take.
#include "create_steps.hpp"
#include "restore_steps.hpp"

#include "varn/backup/folder.hpp"
#include "varn/platform/folder_tree.hpp"
#include "varn/platform/new_file.hpp"

#include <algorithm>
#include <span>

namespace varn::backup::detail {
namespace {

// The snapshot's creation has hashed its archive from the file written, read every entry back
// and forced it to disk; reading it all again would prove nothing more. What is left to know is
// that the list of backups finds it under its id, as it was made.
BackupResult<void> check_snapshot_listed(const std::filesystem::path& backups_folder, const Backup& snapshot) {
  auto found = find_backup(backups_folder, snapshot.id);
  if (!found) return found.error();
  if (found.value().sha256 != snapshot.sha256) return BackupError::checksum_mismatch();
  auto file = platform::RegularFile::open(found.value().archive_path, platform::FollowLinks::no);
  if (!file) return BackupError::io(file.error());
  auto size = file.value().size();
  if (!size) return BackupError::io(size.error());
  if (size.value() != snapshot.sizeBytes) return BackupError::checksum_mismatch();
  return {};
}

// Each name of the spool is its length, four bytes with the lowest first, then its bytes.
constexpr std::size_t kLengthBytes = 4;
// Names are written and read in pieces of about this size.
constexpr std::size_t kSpoolPiece = 64 << 10;

void append_name(std::string& out, std::string_view name) {
  const auto size = static_cast<std::uint32_t>(name.size());
  for (std::size_t i = 0; i < kLengthBytes; ++i) out += static_cast<char>((size >> (8 * i)) & 0xff);
  out += name;
}

}  // namespace

// The spool is made under a name no archive can put at the staging folder's top level, opened
// for reading and then unlinked at once: the two descriptors keep it until they are closed. A
// run ended before the unlinking leaves it in the staging folder, which is garbage anyway.
BackupResult<HeldNames> HeldNames::spool(const zip::Reader& snapshot, const platform::Folder& staging) {
  const std::string name(STAGING_FOLDER_NAME);
  auto written = platform::NewFile::create_at(staging, name);
  if (!written) return BackupError::io(written.error());
  auto read = platform::RegularFile::open_at(staging, name, platform::FollowLinks::no);
  auto unlinked = platform::remove_file_at(staging, name);
  if (!read) return BackupError::io(read.error());
  if (!unlinked) return BackupError::io(unlinked.error());
  std::string piece;
  std::string previous;
  try {
    for (std::size_t i = 0; i < snapshot.entry_count(); ++i) {
      std::string entry = snapshot.entry(i).name;
      // The reader asks about paths in that order: a name out of it would be missed.
      if (i > 0 && !name_before(previous, entry)) {
        return BackupError::io(platform::IoError::custom(
            platform::IoErrorKind::invalid_data, "the safety snapshot's entries are not in the order backups write"));
      }
      append_name(piece, entry);
      previous = std::move(entry);
      if (piece.size() >= kSpoolPiece) {
        if (auto wrote = written.value().write_all(std::string_view(piece)); !wrote)
          return BackupError::io(wrote.error());
        piece.clear();
      }
    }
  } catch (const zip::EntryError& e) {
    return BackupError::damaged(e.what());
  }
  if (auto wrote = written.value().write_all(std::string_view(piece)); !wrote) return BackupError::io(wrote.error());
  if (auto closed = written.value().close(); !closed) return BackupError::io(closed.error());
  return HeldNames(std::move(read.value()));
}

// At least `bytes` bytes not yet taken in the buffer; false when the spool ends first.
Result<bool, platform::IoError> HeldNames::fill(std::size_t bytes) {
  while (buffer_.size() - at_ < bytes) {
    buffer_.erase(0, at_);
    at_ = 0;
    const std::size_t had = buffer_.size();
    buffer_.resize(had + std::max(kSpoolPiece, bytes));
    auto got = file_.read_some(std::as_writable_bytes(std::span(buffer_).subspan(had)));
    buffer_.resize(had + (got ? got.value() : 0));
    if (!got) return got.error();
    if (got.value() == 0) return false;
  }
  return true;
}

Result<bool, platform::IoError> HeldNames::next() {
  auto length = fill(kLengthBytes);
  if (!length || !length.value()) return length;
  std::uint32_t size = 0;
  for (std::size_t i = 0; i < kLengthBytes; ++i)
    size |= std::uint32_t(static_cast<unsigned char>(buffer_[at_ + i])) << (8 * i);
  at_ += kLengthBytes;
  auto name = fill(size);
  if (!name) return name;
  if (!name.value())
    return platform::IoError::custom(platform::IoErrorKind::invalid_data, "the spooled names end early");
  current_.assign(buffer_, at_, size);
  at_ += size;
  return true;
}

Result<bool, platform::IoError> HeldNames::holds(std::string_view path) {
  if (!started_) {
    started_ = true;
    auto first = next();
    if (!first) return first.error();
    ended_ = !first.value();
  }
  while (!ended_ && name_before(current_, path)) {
    auto more = next();
    if (!more) return more.error();
    ended_ = !more.value();
  }
  return !ended_ && current_ == path;
}

namespace {

// The names the safety snapshot holds, spooled.
BackupResult<HeldNames> names_held_by(const Backup& snapshot, const platform::Folder& staging) {
  auto file = platform::RegularFile::open(snapshot.archive_path, platform::FollowLinks::no);
  if (!file) return BackupError::io(file.error());
  auto reader = read_archive(file.value());
  if (!reader) return reader.error();
  return HeldNames::spool(reader.value(), staging);
}

}  // namespace

BackupResult<Backup> take_safety_snapshot(const std::filesystem::path& server_folder,
                                          const std::filesystem::path& backups_folder, const Backup& backup,
                                          const BackupSource& source, ConsistencyControl& control,
                                          const RestoreProgressFn& progress, const RestoreOptions& options) {
  BackupRequest request;
  request.server_folder = server_folder;
  request.backups_folder = backups_folder;
  request.label = "Before restoring " + backup.label;
  request.source = source;
  request.control = &control;
  request.reason = BackupReason::SafetySnapshot;
  request.threads = options.threads;
  request.clock = options.clock;
  request.free_space = options.free_space;
  request.fault = options.snapshot_fault;
  auto forward_snapshot_progress = [&](const BackupProgress& p) {
    if (progress) progress(RestoreStep::takingSafetySnapshot, p);
  };
  auto snapshot = create_backup_archive(request, forward_snapshot_progress);
  if (!snapshot) return BackupError::snapshot_failed(fmt_backup_error(snapshot.error()));
  return snapshot;
}

BackupResult<HeldNames> check_safety_snapshot(const std::filesystem::path& backups_folder, const Backup& snapshot,
                                              const platform::Folder& staging, const RestoreOptions& options) {
  auto verified = check_snapshot_listed(backups_folder, snapshot);
  std::optional<HeldNames> held;
  if (verified) {
    auto spooled = names_held_by(snapshot, staging);
    if (spooled) {
      held.emplace(std::move(spooled.value()));
    } else {
      verified = spooled.error();
    }
  }
  if (verified) {
    if (auto fault = fault_at(options, RestorePoint::snapshot_checked)) verified = BackupError::io(*fault);
  }
  if (!verified) {
    return BackupError::snapshot_failed("the snapshot was written but did not verify: " +
                                        fmt_backup_error(verified.error()));
  }
  return std::move(*held);
}

}  // namespace varn::backup::detail
