// Reading a folder's records as the sandbox does: many records to a system call, each item's
// type from its record, the rest of its record only when asked for.
#pragma once

#include "varn/platform/sandbox.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace varn::platform::detail {

EntryType type_of(mode_t mode);
EntryStat stat_of(const struct stat& st);

// The type from the folder record, asking the file system only when the record does not say.
EntryType type_in_folder(int folder, const char* name, unsigned char d_type);

// The folder at a place, opened for reading its records; a link there is not followed.
int open_folder_at(int holder, const std::string& name, bool is_root);

// One read of the folder's next records into `buffer`: the bytes filled, 0 at the end, or -1
// with errno set. An interrupted read is retried.
ssize_t read_records(int folder, char* buffer, std::size_t size);

// The record at `at` in the `filled` bytes of one read ("." and ".." skipped), moving `at` past
// it; false once the bytes are used up. The name is NUL-terminated in the buffer.
bool next_record(const char* records, std::size_t filled, std::size_t& at, std::string_view& name, unsigned char& type);

// Reads a folder's records in large batches.
class FolderReader {
 public:
  explicit FolderReader(int fd) : fd_(fd) {}
  // The next item ("." and ".." skipped); false at the end. A failure sets error().
  bool next(std::string_view& name, unsigned char& type);
  int error() const { return error_; }

 private:
  int fd_;
  alignas(struct dirent64) char buffer_[64 * 1024];
  std::size_t filled_ = 0, at_ = 0;
  int error_ = 0;
};

}  // namespace varn::platform::detail
