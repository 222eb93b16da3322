/*
 * Tells which mount a folder lies on and flushes the file system that holds it, both through the
 * folder's descriptor.
 */
#include "varn/platform/file_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace varn::platform {

Result<MountIdentity, IoError> mount_of(const Folder& folder) {
  struct statx info {};
  if (::statx(folder.descriptor(), "", AT_EMPTY_PATH, STATX_MNT_ID, &info) != 0) return IoError::from_os(errno);
  MountIdentity out;
  // Major number in the upper 32 bits, minor in the lower: device 8:1 becomes 0x800000001.
  out.device = (static_cast<std::uint64_t>(info.stx_dev_major) << 32) | info.stx_dev_minor;
  if (info.stx_mask & STATX_MNT_ID) out.mount = info.stx_mnt_id;
  return out;
}

Result<void, IoError> sync_file_system(const Folder& folder) {
  // syncfs needs a descriptor it can act on; the folder's own may be O_PATH.
  int fd = ::openat(folder.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return IoError::from_os(errno);
  int rc = ::syncfs(fd);
  // Saved at once, since close may overwrite errno.
  int code = errno;
  ::close(fd);
  if (rc != 0) return IoError::from_os(code);
  return {};
}

}  // namespace varn::platform
