#include "varn/backup/lib.hpp"

#include "backups_folder.hpp"
#include "restore_swap.hpp"

#include "varn/log/log.hpp"
#include "varn/platform/folder.hpp"
#include "varn/platform/folder_listing.hpp"
#include "varn/platform/folder_tree.hpp"
#include "varn/platform/paths.hpp"
#include "varn/platform/regular_file.hpp"
#include "varn/platform/safe_write.hpp"
#include "varn/platform/unicode.hpp"
#include "varn/zip/entry_name.hpp"
#include "varn/zip/reader.hpp"
#include "varn/zip/writer.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace varn::backup {
namespace {

constexpr std::string_view kTarget = "varn_backup";
constexpr std::array<std::string_view, 4> kPhaseNames = {"examining", "savingWorld", "archiving", "verifying"};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Why a file's name cannot go into the archive.
enum class Unstorable : std::uint8_t { no, refused_name, same_name };

// One file of the server folder to archive; its path and name are held by the walk's text.
struct Item {
  std::uint64_t size = 0;     // as the listing reported it
  std::uint64_t path_at = 0;  // the components as stored on disk, from the server folder down, joined with "/"
  std::uint64_t name_at = 0;  // the entry name: UTF-8 components joined with "/" (the path itself when the same)
  std::uint32_t path_size = 0;
  std::uint32_t name_size = 0;
  Unstorable unstorable = Unstorable::no;
};

// Component by component, each name by its UTF-8 bytes: the names compared with "/" below
// every other byte (no name holds a NUL).
bool name_before(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned x = a[i] == '/' ? 0u : static_cast<unsigned char>(a[i]);
    unsigned y = b[i] == '/' ? 0u : static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// The files a walk found: records of a few words and one text for every path and name, since
// a folder of 300,000 files would otherwise hold several strings and vectors per file.
struct Walk {
  std::vector<Item> items;
  std::string text;
  // The links it passed by, never followed, and the first few of their paths in archive order.
  std::uint64_t links = 0;
  std::vector<std::string> first_links;

  void note_link(std::string name) {
    ++links;
    auto at = std::upper_bound(first_links.begin(), first_links.end(), name, name_before);
    if (at - first_links.begin() >= static_cast<std::ptrdiff_t>(kLeftOutPathsKept)) return;
    first_links.insert(at, std::move(name));
    if (first_links.size() > kLeftOutPathsKept) first_links.pop_back();
  }

  std::string_view path(const Item& item) const { return std::string_view(text).substr(item.path_at, item.path_size); }
  std::string_view name(const Item& item) const { return std::string_view(text).substr(item.name_at, item.name_size); }
};

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    std::size_t end = path.find('/', start);
    out.emplace_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The walk: a last-in first-out stack of folders, links never followed, nothing but regular
// files taken. A folder that cannot be opened or listed contributes nothing.
Walk walk(const platform::Folder& root) {
  Walk out;
  std::vector<std::vector<std::string>> stack;
  stack.emplace_back();
  platform::FolderChain chain(root);
  while (!stack.empty()) {
    std::vector<std::string> at = std::move(stack.back());
    stack.pop_back();
    auto folder = chain.at(at, at.size());
    if (!folder) continue;
    auto listing = platform::list_folder(*folder.value());
    if (!listing) continue;
    std::string path_prefix;
    std::string name_prefix;
    for (const std::string& c : at) {
      path_prefix += c;
      path_prefix += '/';
      name_prefix += platform::lossy_utf8(c);
      name_prefix += '/';
    }
    for (platform::ListedEntry& entry : listing.value()) {
      if (at.empty() && (is_excluded_top_level_name(entry.name) || is_restore_folder_name(entry.name))) continue;
      switch (entry.kind) {
        case platform::ListedKind::link: {
          std::string name = name_prefix + platform::lossy_utf8(entry.name);
          log::debug(kTarget, "skipping a symbolic link", {{"path", name}});
          out.note_link(std::move(name));
          break;
        }
        case platform::ListedKind::folder: {
          std::vector<std::string> path = at;
          path.push_back(std::move(entry.name));
          stack.push_back(std::move(path));
          break;
        }
        case platform::ListedKind::regular_file: {
          std::string name = name_prefix + platform::lossy_utf8(entry.name);
          Item item;
          item.size = entry.size;
          item.path_at = out.text.size();
          item.path_size = static_cast<std::uint32_t>(path_prefix.size() + entry.name.size());
          out.text += path_prefix;
          out.text += entry.name;
          item.name_at = item.path_at;
          item.name_size = static_cast<std::uint32_t>(name.size());
          if (out.path(item) != name) {
            item.name_at = out.text.size();
            out.text += name;
          }
          out.items.push_back(item);
          break;
        }
        case platform::ListedKind::other:
          // A named pipe, device or socket: reading it could block for ever.
          log::debug(kTarget, "skipping an entry that is not a regular file",
                     {{"path", name_prefix + platform::lossy_utf8(entry.name)}});
          break;
      }
    }
  }
  return out;
}

void sort_walk(Walk& walk) {
  std::sort(walk.items.begin(), walk.items.end(),
            [&](const Item& a, const Item& b) { return name_before(walk.name(a), walk.name(b)); });
}

// Names the platform's file-name rule refuses (on Linux only names a Windows reader would take
// for a root, a drive or a way up) and names that two files share once converted to UTF-8 are
// left out, so every archive made here can be restored whole.
void mark_unstorable(Walk& walk) {
  for (std::size_t i = 0; i < walk.items.size(); ++i) {
    Item& item = walk.items[i];
    if (!zip::is_plain_entry_name(walk.name(item))) {
      item.unstorable = Unstorable::refused_name;
    } else if (i > 0 && walk.name(walk.items[i - 1]) == walk.name(item)) {
      item.unstorable = Unstorable::same_name;
    }
  }
}

// A file read no further than the size the walk saw: a live log growing meanwhile (past 4 GiB,
// say) cannot outgrow the entry begun for it.
class FileData final : public zip::EntryData {
 public:
  FileData(platform::RegularFile file, std::uint64_t size) : file_(std::move(file)), left_(size) {}
  Result<std::size_t, platform::IoError> read(std::span<std::byte> buffer) override {
    if (left_ == 0) return std::size_t{0};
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
    std::vector<std::string> folders = split_path(walk_.path(item));
    std::string file_name = std::move(folders.back());
    folders.pop_back();
    auto folder = platform::open_beneath(root_, folders);
    if (!folder) return folder.error();
    auto file = platform::RegularFile::open_at(folder.value(), std::filesystem::path(file_name),
                                               platform::FollowLinks::no);
    if (!file) return file.error();
    return std::unique_ptr<zip::EntryData>(std::make_unique<FileData>(std::move(file.value()), item.size));
  }

 private:
  const platform::Folder& root_;
  const Walk& walk_;
};

BackupError from_write_error(const zip::WriteError& error) {
  if (error.kind() == zip::WriteError::Kind::io && error.io_error()) return BackupError::io(*error.io_error());
  return BackupError::damaged(error.message());
}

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

std::optional<platform::IoError> fault_at(const BackupRequest& request, BackupStep step) {
  return request.fault ? request.fault(step) : std::nullopt;
}

// The first id none of whose three files exists yet: a later millisecond when one does.
BackupResult<std::uint64_t> fresh_creation_time(const platform::Folder& backups, std::uint64_t created_ms) {
  for (int attempt = 0; attempt < 10'000; ++attempt, ++created_ms) {
    std::string id = backup_id(created_ms);
    bool taken = false;
    for (const char* extension : {".zip", ".json", ".part"}) {
      auto kind = platform::entry_kind_at(backups, id + extension);
      if (!kind || kind.value().has_value()) taken = true;
    }
    if (!taken) return created_ms;
  }
  return BackupError::io(platform::IoError::custom(platform::IoErrorKind::other, "no free backup id"));
}

}  // namespace

bool is_excluded_top_level_name(std::string_view name) {
  std::string lower = platform::to_lower(platform::lossy_utf8(name));
  return std::find(EXCLUDED_TOP_LEVEL_NAMES.begin(), EXCLUDED_TOP_LEVEL_NAMES.end(), lower) !=
         EXCLUDED_TOP_LEVEL_NAMES.end();
}

bool is_restore_folder_name(std::string_view name) {
  return name == STAGING_FOLDER_NAME || name == REPLACED_FOLDER_NAME || name == DISCARDED_FOLDER_NAME ||
         name == SWAP_RECORD_NAME;
}

std::string_view backup_phase_name(BackupPhase phase) { return kPhaseNames[static_cast<std::size_t>(phase)]; }

json::Value serialize_backup_progress(const BackupProgress& p) {
  json::Value out = json::Value::object();
  out["phase"] = std::string(backup_phase_name(p.phase));
  out["done"] = p.done;
  out["total"] = p.total;
  out["bytesDone"] = p.bytesDone;
  out["bytesTotal"] = p.bytesTotal;
  return out;
}

std::string backup_id(std::uint64_t created_ms) {
  std::string millis = std::to_string(created_ms % 1000);
  return "backup-" + std::to_string(created_ms / 1000) + "-" + std::string(3 - millis.size(), '0') + millis;
}

std::uint64_t space_needed_for_backup(std::uint64_t total) {
  double scaled = std::trunc(static_cast<double>(total) * 0.9);
  std::uint64_t part = scaled >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(scaled);
  return saturating_add(part, SPACE_MARGIN_BYTES);
}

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

BackupResult<Backup> create_backup_archive(const BackupRequest& request, const BackupProgressFn& progress) {
  BackupReport report;
  return create_backup_archive(request, progress, report);
}

BackupResult<Backup> create_backup_archive(const BackupRequest& request, const BackupProgressFn& progress,
                                           BackupReport& report) {
  report = BackupReport{};
  auto emit = [&](BackupPhase phase, std::uint64_t done = 0, std::uint64_t total = 0, std::uint64_t bytes_done = 0,
                  std::uint64_t bytes_total = 0) {
    if (progress) progress(BackupProgress{phase, done, total, bytes_done, bytes_total});
  };

  auto root = platform::Folder::open(request.server_folder);
  if (!root) return BackupError::not_a_server_directory(request.server_folder);
  // Part-way through a swap the folder is neither state: settled first, or not backed up.
  if (has_interrupted_restore(request.server_folder, request.backups_folder)) {
    return BackupError::io(detail::unsettled_swap_error());
  }
  auto backups = platform::open_or_make_folder(request.backups_folder);
  if (!backups) return detail::backups_folder_error(request.backups_folder, backups.error());

  emit(BackupPhase::examining);
  Walk files = walk(root.value());
  sort_walk(files);
  mark_unstorable(files);
  const std::vector<Item>& items = files.items;
  std::uint64_t total = 0;
  for (const Item& item : items) total += item.size;

  const platform::FreeSpaceQuery& query = request.free_space;
  std::optional<std::uint64_t> available = query ? query(request.backups_folder)
                                                 : platform::query_free_space(request.backups_folder);
  std::uint64_t needed = space_needed_for_backup(total);
  if (available && *available < needed) return BackupError::not_enough_space(needed, *available);

  const platform::Clock& clock = request.clock ? *request.clock : platform::system_clock();
  auto created_ms = fresh_creation_time(backups.value(), platform::now_unix_ms(clock));
  if (!created_ms) return created_ms.error();
  std::string id = backup_id(created_ms.value());
  std::string archive_name = id + ".zip";

  emit(BackupPhase::savingWorld);
  NoServerControl no_server;
  ConsistencyControl& control = request.control ? *request.control : no_server;
  FlushGuard guard = begin_flush(control);

  // Archiving, with world saving off: the guard is released right after, whatever happened.
  std::optional<platform::PendingFile> pending;
  std::optional<BackupError> failure;
  std::uint64_t archived = 0;
  {
    auto created = platform::PendingFile::create(backups.value(), archive_name);
    if (auto fault = fault_at(request, BackupStep::archive_created)) created = *fault;
    if (!created) {
      failure = BackupError::io(created.error());
    } else {
      pending.emplace(std::move(created.value()));
      WalkEntries sources(root.value(), files);
      zip::PendingFileOutput output(*pending);
      zip::Writer writer(output);
      std::uint64_t bytes_done = 0;
      auto done = [&](std::size_t index, const zip::EntryOutcome& outcome) {
        bytes_done = saturating_add(bytes_done, items[index].size);
        if (outcome.written) {
          ++archived;
          emit(BackupPhase::archiving, archived, items.size(), bytes_done, total);
          return;
        }
        ++report.skipped_files;
        if (report.skipped_paths.size() < kLeftOutPathsKept) {
          report.skipped_paths.emplace_back(platform::utf8_prefix(sources.name(index), kMaxLeftOutPathBytes));
        }
        log::warn(kTarget, "skipping a file that could not be read",
                  {{"path", std::string(sources.name(index))},
                   {"error", outcome.skipped ? outcome.skipped->message() : std::string("unknown")}});
      };
      auto status = zip::write_entries(writer, sources, request.threads, done);
      if (status) {
        if (auto fault = fault_at(request, BackupStep::archive_written)) {
          failure = BackupError::io(*fault);
        } else {
          status = writer.finish();
        }
      }
      if (!status) failure = from_write_error(status.error());
    }
  }
  report.resume_error = release_flush_guard(guard);
  // The links are left out too, named among the files in archive order.
  report.skipped_links = files.links;
  for (const std::string& link : files.first_links) {
    report.skipped_paths.emplace_back(platform::utf8_prefix(link, kMaxLeftOutPathBytes));
  }
  std::stable_sort(report.skipped_paths.begin(), report.skipped_paths.end(), name_before);
  if (report.skipped_paths.size() > kLeftOutPathsKept) report.skipped_paths.resize(kLeftOutPathsKept);
  if (failure) return *failure;  // the pending archive removes itself
  // The walk's list is done with; the read-back's reader holds a directory of as many entries.
  files = Walk{};

  emit(BackupPhase::verifying);
  auto size = pending->size();
  if (auto fault = fault_at(request, BackupStep::archive_measured)) size = *fault;
  if (!size) return BackupError::io(size.error());

  std::string digest;
  {
    auto written = platform::RegularFile::open_at(backups.value(), std::filesystem::path(pending->temporary_name()),
                                                  platform::FollowLinks::no);
    if (!written) return BackupError::io(written.error());
    // The hash, the read-back and forcing the data to disk (so the sync before the rename finds
    // little left to do) run at once when there is a pool.
    std::optional<BackupResult<std::string>> hashed;
    std::optional<BackupResult<void>> checked;
    Result<void, platform::IoError> synced;
    run_tasks(3, request.threads.post, [&](std::size_t task) {
      if (task == 0) {
        checked = check_entries(
            [&] {
              return platform::RegularFile::open_at(backups.value(), std::filesystem::path(pending->temporary_name()),
                                                    platform::FollowLinks::no);
            },
            request.threads);
      } else if (task == 1) {
        hashed = hash_file(written.value());
      } else {
        synced = pending->sync();
      }
    });
    if (auto fault = fault_at(request, BackupStep::archive_hashed)) hashed = BackupError::io(*fault);
    if (!*hashed) return hashed->error();
    digest = std::move(hashed->value());
    if (auto fault = fault_at(request, BackupStep::archive_checked)) checked = BackupError::io(*fault);
    if (!*checked) return checked->error();
    // A failed sync is reported once only: the sync before the rename might not see it again.
    if (!synced) return BackupError::io(synced.error());
  }

  Backup backup;
  backup.schema = BACKUP_SCHEMA_VERSION;
  backup.id = id;
  backup.label = std::string(platform::utf8_prefix(request.label, kMaxLabelBytes));
  backup.createdMs = created_ms.value();
  backup.sizeBytes = size.value();
  backup.fileCount = archived;
  backup.uncompressedBytes = total;
  backup.sha256 = digest;
  backup.reason = request.reason;
  backup.consistency = guard.consistency();
  backup.serverId = request.source.server_id;
  backup.serverName = request.source.server_name;
  backup.minecraftVersion = request.source.minecraft_version;
  backup.platform = request.source.platform;
  backup.varnVersion = request.source.app_version;
  backup.leftOutCount = saturating_add(report.skipped_files, report.skipped_links);
  backup.leftOutPaths = report.skipped_paths;
  backup.leftOutLinks = report.skipped_links;
  backup.archive_path = request.backups_folder / archive_name;

  // The manifest is on disk under its temporary name before the archive takes its own: a run
  // that ends between the two renames leaves what the sweep needs to finish it.
  auto text = write_manifest(backup);
  if (!text) return BackupError::damaged(text.error().message);
  const std::string manifest_name = id + ".json";
  auto manifest = platform::PendingFile::create(backups.value(), manifest_name);
  Result<void, platform::IoError> manifest_written;
  if (manifest) {
    manifest_written = manifest.value().write_all(std::string_view(text.value()));
  } else {
    manifest_written = manifest.error();
  }
  if (manifest_written) manifest_written = manifest.value().sync();
  if (auto fault = fault_at(request, BackupStep::manifest_written)) manifest_written = *fault;
  if (!manifest_written) return BackupError::io(manifest_written.error());

  // Forced to disk, renamed into place, the folder synced.
  Result<void, platform::IoError> renamed;
  if (auto fault = fault_at(request, BackupStep::archive_renamed)) {
    renamed = *fault;
  } else {
    renamed = pending->commit();
  }
  if (!renamed) {
    // A failed sync of the folder comes after the rename: the archive is in place all the same.
    auto placed = platform::entry_kind_at(backups.value(), archive_name);
    if (!placed || placed.value() != platform::ListedKind::regular_file) return BackupError::io(renamed.error());
    log::warn(kTarget, "the backups folder could not be synced", {{"error", renamed.error().message()}});
  }
  pending.reset();

  Result<void, platform::IoError> described;
  if (auto fault = fault_at(request, BackupStep::manifest_renamed)) {
    described = *fault;
  } else {
    described = manifest.value().commit();
  }
  if (!described) {
    auto placed = platform::entry_kind_at(backups.value(), manifest_name);
    if (!placed || placed.value() != platform::ListedKind::regular_file) {
      // An archive no manifest describes would never be listed, pruned or swept.
      (void)platform::remove_file_at(backups.value(), archive_name);
      return BackupError::io(described.error());
    }
    log::warn(kTarget, "the backups folder could not be synced", {{"error", described.error().message()}});
  }

  log::info(kTarget, "backup created",
            {{"backup", backup.id},
             {"server", backup.serverId},
             {"files", backup.fileCount},
             {"bytes", backup.sizeBytes},
             {"consistency", std::string(fmt_consistency(backup.consistency))}});
  return backup;
}

}  // namespace varn::backup
