// What a folder holds: one folder's items with their records, read by a few threads at once
// when the folder is big, and a whole tree's items by walking it.
#include "varn/platform/sandbox.hpp"

#include "io/handle_access_linux.hpp"
#include "sandbox_linux.hpp"
#include "sandbox_reader_linux.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace varn::platform {
namespace {

using detail::FolderReader;
using detail::Handle;
using detail::open_folder_at;
using detail::stat_of;
using detail::type_in_folder;
using detail::within;

// One listing shared by the threads that read it: each takes the next batch of records from
// the folder under the lock, then reads the records of that batch's items outside it, so the
// folder's reading and the record look-ups go on at the same time.
class ParallelListing {
 public:
  explicit ParallelListing(int folder) : folder_(folder) {}

  // Takes and handles batches until the folder is read to its end or fails, or `most` were taken.
  void run(std::size_t most = SIZE_MAX) {
    auto buffer = std::make_unique_for_overwrite<char[]>(kBuffer);
    for (std::size_t taken = 0; taken < most && step(buffer.get()); ++taken) {
    }
  }
  bool finished() {
    std::lock_guard lock(mutex_);
    return done_;
  }

  // The items in the system's order (ENOENT ones, removed meanwhile, left out), or the first
  // failure of a read or of a record.
  SandboxResult<std::vector<FolderItem>> take() {
    if (error_ != 0) return SandboxError::io(IoError::from_os(error_));
    std::size_t count = 0;
    for (const auto& batch : batches_) count += batch.items.size();
    std::vector<FolderItem> out;
    out.reserve(count);
    for (auto& batch : batches_) {
      if (batch.error != 0) return SandboxError::io(IoError::from_os(batch.error));
      for (auto& item : batch.items)
        if (item.stat.type != kGone) out.push_back(std::move(item));
    }
    return out;
  }

 private:
  static constexpr std::size_t kBuffer = 64 * 1024;
  // Marks an item whose record could not be read because it was removed meanwhile.
  static constexpr auto kGone = static_cast<EntryType>(-1);
  struct Batch {
    std::vector<FolderItem> items;
    int error = 0;
  };

  bool step(char* buffer) {
    Batch* batch;
    ssize_t n;
    {
      std::lock_guard lock(mutex_);
      if (done_) return false;
      n = detail::read_records(folder_, buffer, kBuffer);
      if (n <= 0) {
        if (n < 0) error_ = errno;
        done_ = true;
        return false;
      }
      batch = &batches_.emplace_back();  // a deque: earlier batches stay where they are
    }
    std::size_t at = 0;
    std::string_view name;
    unsigned char type;
    while (detail::next_record(buffer, static_cast<std::size_t>(n), at, name, type)) {
      struct stat st {};
      if (::fstatat(folder_, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        batch->error = errno;
        return true;
      }
      batch->items.push_back(FolderItem{std::string(name), stat_of(st)});
    }
    return true;
  }

  int folder_;
  std::mutex mutex_;
  bool done_ = false;
  int error_ = 0;
  std::deque<Batch> batches_;
};

}  // namespace

SandboxResult<std::vector<FolderItem>> Sandbox::list(const SandboxPlace& place) const {
  before_use();
  Handle folder(open_folder_at(detail::fd_of(place.folder_), place.name_, place.is_root()));
  if (!folder) return SandboxError::io(IoError::from_os(errno));
  if (!within(root_parts_, folder.get())) return SandboxError::outside();

  // A folder of a batch or two is read by this thread alone; a bigger one by a few threads,
  // since each record is one system call and the calls do not wait on each other.
  ParallelListing listing(folder.get());
  listing.run(2);
  if (!listing.finished()) {
    const std::size_t helpers = std::min<std::size_t>(3, std::max(1u, std::thread::hardware_concurrency()) - 1);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back([&] { listing.run(); });
    listing.run();
    for (auto& thread : threads) thread.join();
  }
  return listing.take();
}

std::optional<EntryStat> WalkItem::stat() const {
  struct stat st {};
  if (::fstatat(folder_->get(), name_.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return stat_of(st);
}

std::string WalkItem::relative_path() const {
  std::string out;
  for (const auto& part : *folder_parts_) {
    out += part;
    out += '/';
  }
  out += name_;
  return out;
}

void Sandbox::walk(const SandboxPlace& place, const std::function<WalkStep(const WalkItem&)>& visit) const {
  before_use();
  // A pending folder keeps its parent open until it is opened itself, so at most about one
  // handle per level of the tree is open at a time.
  struct Node {
    std::shared_ptr<Node> parent;
    std::string name;
    std::vector<std::string> parts;
    Handle fd;
  };
  auto start = std::make_shared<Node>();
  start->fd = Handle(open_folder_at(detail::fd_of(place.folder_), place.name_, place.is_root()));
  if (!start->fd || !within(root_parts_, start->fd.get())) return;
  start->parts = place.parts_;
  std::vector<std::shared_ptr<Node>> stack{start};
  start.reset();
  auto reader_memory = std::make_unique<std::optional<FolderReader>>();
  auto& reader = *reader_memory;

  while (!stack.empty()) {
    std::shared_ptr<Node> node = std::move(stack.back());
    stack.pop_back();
    if (!node->fd) {
      node->fd = Handle(open_folder_at(node->parent->fd.get(), node->name, false));
      node->parent.reset();
      if (!node->fd || !within(root_parts_, node->fd.get())) continue;
    }
    reader.emplace(node->fd.get());
    std::string_view name;
    unsigned char d_type;
    while (reader->next(name, d_type)) {
      const EntryType type = type_in_folder(node->fd.get(), name.data(), d_type);
      const WalkItem item(node->fd, &node->parts, name, type);
      if (visit(item) == WalkStep::stop) return;
      if (type == EntryType::folder) {
        auto child = std::make_shared<Node>();
        child->parent = node;
        child->name = std::string(name);
        child->parts = node->parts;
        child->parts.push_back(child->name);
        stack.push_back(std::move(child));
      }
    }
  }
}

}  // namespace varn::platform
