// A regular file whose reads never answer, as on a network mount that has stopped answering: a
// FUSE file system of one file, served by a thread of the test that answers everything (its
// size, opening it) but a read. Mounting needs /dev/fuse and the right to mount (the tests run
// as root); a program that mounts it first takes a mount namespace of its own
// (own_mount_namespace in private_mounts.hpp), so no one else on the machine meets the file.
#pragma once

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varn::test_support {

class StalledFile {
 public:
  // Mounts the file system over `file` (made, empty, when missing): `size` bytes that never come.
  explicit StalledFile(std::filesystem::path file, std::uint64_t size = 64) : file_(std::move(file)), size_(size) {
    if (!std::filesystem::exists(file_)) std::ofstream{file_};
    fuse_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse_ < 0) {
      error_ = std::string("/dev/fuse: ") + std::strerror(errno);
      return;
    }
    const std::string options = "fd=" + std::to_string(fuse_) + ",rootmode=100644,user_id=0,group_id=0,allow_other";
    if (::mount("varn-stalled", file_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error_ = std::string("mount: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    server_ = std::thread([this] { serve(); });
  }
  ~StalledFile() {
    if (mounted_) ::umount2(file_.c_str(), MNT_DETACH);
    if (server_.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      server_.join();
    }
    if (stop_ >= 0) ::close(stop_);
    if (fuse_ >= 0) ::close(fuse_);  // reads still waiting fail now
  }
  StalledFile(const StalledFile&) = delete;
  StalledFile& operator=(const StalledFile&) = delete;

  // Empty when the file is in place, else why not.
  const std::string& error() const { return error_; }
  // How many reads have reached the file so far; none is answered.
  std::size_t reads_waiting() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  // Waits until `count` reads have reached the file, or `limit` has passed: whether they have.
  bool wait_for_reads(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    std::unique_lock lock(mutex_);
    return read_arrived_.wait_for(lock, limit, [&] { return reads_ >= count; });
  }

 private:
  void reply(std::uint64_t unique, int error, const void* body = nullptr, std::size_t size = 0) {
    fuse_out_header head{};
    head.len = static_cast<std::uint32_t>(sizeof head + size);
    head.error = -error;
    head.unique = unique;
    std::vector<char> out(sizeof head + size);
    std::memcpy(out.data(), &head, sizeof head);
    if (size) std::memcpy(out.data() + sizeof head, body, size);
    (void)!::write(fuse_, out.data(), out.size());
  }

  void serve() {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      pollfd fds[2] = {{fuse_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      const ssize_t n = ::read(fuse_, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // unmounted
      fuse_in_header in;
      std::memcpy(&in, buffer.data(), sizeof in);
      switch (in.opcode) {
        case FUSE_INIT: {
          fuse_init_out init{};
          init.major = FUSE_KERNEL_VERSION;
          init.minor = FUSE_KERNEL_MINOR_VERSION;
          init.max_write = 4096;
          init.time_gran = 1;
          reply(in.unique, 0, &init, sizeof init);
          break;
        }
        case FUSE_GETATTR: {
          fuse_attr_out attr{};
          attr.attr.ino = FUSE_ROOT_ID;
          attr.attr.size = size_;
          attr.attr.blocks = (size_ + 511) / 512;
          attr.attr.mode = S_IFREG | 0644;
          attr.attr.nlink = 1;
          attr.attr.blksize = 4096;
          reply(in.unique, 0, &attr, sizeof attr);
          break;
        }
        case FUSE_OPEN: {
          fuse_open_out open{};
          open.fh = 1;
          open.open_flags = FOPEN_DIRECT_IO;  // every read reaches us, none is served from a cache
          reply(in.unique, 0, &open, sizeof open);
          break;
        }
        case FUSE_READ: {
          std::lock_guard lock(mutex_);
          ++reads_;  // never answered
          read_arrived_.notify_all();
          break;
        }
        case FUSE_FLUSH:
        case FUSE_RELEASE:
          reply(in.unique, 0);
          break;
        case FUSE_INTERRUPT:
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
          break;  // no answer is expected (an interrupted read stays unanswered)
        default:
          reply(in.unique, ENOSYS);
          break;
      }
    }
  }

  std::filesystem::path file_;
  std::uint64_t size_;
  int fuse_ = -1;
  int stop_ = -1;
  bool mounted_ = false;
  std::string error_;
  mutable std::mutex mutex_;
  mutable std::condition_variable read_arrived_;
  std::size_t reads_ = 0;
  std::thread server_;
};

}  // namespace varn::test_support
