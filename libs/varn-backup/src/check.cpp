// Checking an archive: its SHA-256, and every entry read to its end, with a pool in groups at
// once. Both a finished backup's check and the one of an archive just written are here.
#include "varn/backup/check.hpp"

#include "create_steps.hpp"

#include "varn/platform/regular_file.hpp"
#include "varn/zip/reader.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace varn::backup {
namespace {

// The SHA-256 of the file from its current position to its end.
BackupResult<std::string> hash_file(platform::ReadOnlyFile& file) {
  struct ContextDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return BackupError::io(platform::IoError::custom(platform::IoErrorKind::other, "sha-256 is not available"));
  }
  std::vector<std::byte> buffer(1 << 20);
  for (;;) {
    auto n = file.read_some(buffer);
    if (!n) return BackupError::io(n.error());
    if (n.value() == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), n.value());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xf];
  }
  return out;
}

BackupResult<zip::Reader> open_reader(const platform::ReadOnlyFile& file) {
  try {
    return zip::Reader::open(file);
  } catch (const zip::ArchiveError& e) {
    if (e.kind() == zip::ArchiveError::Kind::io) {
      return BackupError::io(platform::IoError::custom(platform::IoErrorKind::other, e.what()));
    }
    return BackupError::damaged(e.what());
  }
}

BackupResult<void> read_entry_through(const zip::Reader& reader, std::size_t index) {
  try {
    reader.read(index, [](std::span<const std::byte>) {});
  } catch (const zip::EntryError& e) {
    // Bad data found by reading it through is damage; only a failing read of the file is Io.
    if (e.kind() == zip::EntryError::Kind::io) {
      return BackupError::io(platform::IoError::custom(platform::IoErrorKind::other, e.what()));
    }
    return BackupError::damaged(e.what());
  }
  return {};
}

// Runs tasks 0..count-1, handing them to `post` when there is one; the calling thread runs
// every task no pool thread has started yet, so it never waits on a busy pool, and nothing
// runs once this returns.
void run_tasks(std::size_t count, const std::function<void(std::function<void()>)>& post,
               const std::function<void(std::size_t)>& task) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<bool> claimed;
    std::size_t finished = 0;
  };
  auto shared = std::make_shared<Shared>();
  shared->claimed.assign(count, false);
  auto claim = [shared](std::size_t i) {
    std::lock_guard lock(shared->mutex);
    if (shared->claimed[i]) return false;
    shared->claimed[i] = true;
    return true;
  };
  auto finish = [shared] {
    {
      std::lock_guard lock(shared->mutex);
      ++shared->finished;
    }
    shared->ended.notify_all();
  };
  if (post) {
    for (std::size_t i = 1; i < count; ++i) {
      post([claim, finish, &task, i] {
        if (!claim(i)) return;
        task(i);
        finish();
      });
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (!claim(i)) continue;
    task(i);
    finish();
  }
  std::unique_lock lock(shared->mutex);
  shared->ended.wait(lock, [&] { return shared->finished == count; });
}

using Reopen = std::function<Result<platform::RegularFile, platform::IoError>()>;

// What an open archive reader holds per entry of its central directory (measured: about 290
// bytes for names of some twenty characters, the allocator's overhead included), rounded up.
constexpr std::uint64_t kReaderBytesPerEntry = 320;
// Opening a reader parses the whole central directory, converting each entry's time through the
// C library's local time (which looks at the system's zone file each time): measured at 4 to 8 µs
// an entry, as long as reading about 1 KiB of compressed entry data takes. A group pays for its
// own reader only when it reads at least eight times that per entry of the directory, so that
// the readers cost the threads little more than one reader costs one thread.
constexpr std::uint64_t kGroupBytesPerDirectoryEntry = 8192;

// Reads every entry to its end. With a pool, groups of entries are read at once, each through
// a handle of its own; the failure reported is the one of the first entry that fails.
BackupResult<void> check_entries(const Reopen& reopen, const zip::ParallelOptions& threads) {
  auto file = reopen();
  if (!file) return BackupError::io(file.error());
  auto reader = open_reader(file.value());
  if (!reader) return reader.error();
  std::size_t count = reader.value().entry_count();
  auto read_all = [&]() -> BackupResult<void> {
    for (std::size_t i = 0; i < count; ++i) {
      if (auto read = read_entry_through(reader.value(), i); !read) return read.error();
    }
    return {};
  };
  if (!threads.post || count < 2) return read_all();
  std::uint64_t total = 0;
  std::vector<std::uint64_t> sizes(count);
  for (std::size_t i = 0; i < count; ++i) total += sizes[i] = reader.value().entry(i).compressed_size + 1;
  // Contiguous groups of about equal compressed size. Each group reads through a reader of its
  // own, which holds the whole central directory: no more groups than the byte budget holds
  // directories, however many entries the archive has, nor than pay for their directories, nor
  // than there are threads (each opening converts every entry's time under the C library's lock).
  unsigned parallelism = threads.parallelism ? threads.parallelism : std::max(1u, std::thread::hardware_concurrency());
  std::uint64_t directory_bytes = std::max<std::uint64_t>(1, count * kReaderBytesPerEntry);
  std::uint64_t worth = total / (count * kGroupBytesPerDirectoryEntry);
  std::uint64_t group_count = std::clamp<std::uint64_t>(std::min(threads.budget_bytes / directory_bytes, worth), 1,
                                                        std::uint64_t{parallelism});
  if (group_count == 1) return read_all();
  std::uint64_t share = total / group_count + 1;
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  std::size_t begin = 0;
  std::uint64_t filled = 0;
  for (std::size_t i = 0; i < count; ++i) {
    filled += sizes[i];
    if (filled >= share || i + 1 == count) {
      groups.emplace_back(begin, i + 1);
      begin = i + 1;
      filled = 0;
    }
  }
  std::mutex mutex;
  std::optional<std::pair<std::size_t, BackupError>> first;
  auto note = [&](std::size_t index, BackupError error) {
    std::lock_guard lock(mutex);
    if (!first || index < first->first) first.emplace(index, std::move(error));
  };
  // Opened one at a time: the C library's lock is taken for every entry of a directory, and
  // threads that meet on it at each entry sleep and wake thousands of times.
  std::mutex opening;
  run_tasks(groups.size(), threads.post, [&](std::size_t g) {
    auto own = g == 0 ? Result<platform::RegularFile, platform::IoError>(std::move(file.value())) : reopen();
    if (!own) return note(groups[g].first, BackupError::io(own.error()));
    auto group_reader = g == 0 ? std::move(reader) : [&] {
      std::lock_guard lock(opening);
      return open_reader(own.value());
    }();
    if (!group_reader) return note(groups[g].first, group_reader.error());
    for (std::size_t i = groups[g].first; i < groups[g].second; ++i) {
      if (auto read = read_entry_through(group_reader.value(), i); !read) return note(i, read.error());
    }
  });
  if (first) return first->second;
  return {};
}

}  // namespace

BackupResult<std::string> hash_file_sha256(const std::filesystem::path& path) {
  auto file = platform::RegularFile::open(path, platform::FollowLinks::no);
  if (!file) return BackupError::io(file.error());
  return hash_file(file.value());
}

BackupResult<void> check_archive(const std::filesystem::path& path) { return check_archive(path, {}); }

BackupResult<void> check_archive(const std::filesystem::path& path, const zip::ParallelOptions& threads) {
  return check_entries([&] { return platform::RegularFile::open(path, platform::FollowLinks::no); }, threads);
}

BackupResult<void> verify_backup_archive(const Backup& backup) { return verify_backup_archive(backup, {}); }

BackupResult<void> verify_backup_archive(const Backup& backup, const zip::ParallelOptions& threads) {
  if (!threads.post) {
    auto digest = hash_file_sha256(backup.archive_path);
    if (!digest) return digest.error();
    if (digest.value() != backup.sha256) return BackupError::checksum_mismatch();
    return check_archive(backup.archive_path, threads);
  }
  // With a pool the hash and the read-back run at once; the hash's verdict still comes first.
  std::optional<BackupResult<std::string>> digest;
  std::optional<BackupResult<void>> checked;
  run_tasks(2, threads.post, [&](std::size_t task) {
    if (task == 0) {
      checked = check_archive(backup.archive_path, threads);
    } else {
      digest = hash_file_sha256(backup.archive_path);
    }
  });
  if (!*digest) return digest->error();
  if (digest->value() != backup.sha256) return BackupError::checksum_mismatch();
  return *checked;
}

namespace detail {

BackupResult<Checked> check_written_archive(const Creation& run, const platform::PendingFile& pending) {
  auto size = pending.size();
  if (auto fault = run.fault(BackupStep::archive_measured)) size = *fault;
  if (!size) return BackupError::io(size.error());
  auto reopen = [&] {
    return platform::RegularFile::open_at(run.backups, std::filesystem::path(pending.temporary_name()),
                                          platform::FollowLinks::no);
  };
  auto written = reopen();
  if (!written) return BackupError::io(written.error());
  // The hash, the read-back and forcing the data to disk (so the sync before the rename finds
  // little left to do) run at once when there is a pool.
  std::optional<BackupResult<std::string>> hashed;
  std::optional<BackupResult<void>> checked;
  Result<void, platform::IoError> synced;
  run_tasks(3, run.request.threads.post, [&](std::size_t task) {
    if (task == 0) {
      checked = check_entries(reopen, run.request.threads);
    } else if (task == 1) {
      hashed = hash_file(written.value());
    } else {
      synced = pending.sync();
    }
  });
  if (auto fault = run.fault(BackupStep::archive_hashed)) hashed = BackupError::io(*fault);
  if (!*hashed) return hashed->error();
  if (auto fault = run.fault(BackupStep::archive_checked)) checked = BackupError::io(*fault);
  if (!*checked) return checked->error();
  // A failed sync is reported once only: the sync before the rename might not see it again.
  if (!synced) return BackupError::io(synced.error());
  return Checked{size.value(), std::move(hashed->value())};
}

}  // namespace detail

}  // namespace varn::backup
