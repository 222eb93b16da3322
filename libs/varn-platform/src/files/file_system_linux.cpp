/*
 * Identifies the mount a folder lies on and flushes its whole file system, starting from the
 * folder's descriptor so that no path is looked up again.
 */
#include "varn/platform/file_system.hpp"

#include "io/handle_access_linux.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace varn::platform {

Result<MountIdentity, IoError> mount_of(const Folder& folder) {
  struct statx info {};
  if (::statx(detail::fd_of(folder), "", AT_EMPTY_PATH, STATX_MNT_ID, &info) != 0) return IoError::from_os(errno);
  MountIdentity out;
  // Major number above, minor below: device 259:2 becomes 0x10300000002.
  out.device = (static_cast<std::uint64_t>(info.stx_dev_major) << 32) | info.stx_dev_minor;
  // The mask tells whether the kernel filled in the mount id; otherwise out.mount keeps its
  // initial value.
  if (info.stx_mask & STATX_MNT_ID) out.mount = info.stx_mnt_id;
  return out;
}

Result<void, IoError> sync_file_system(const Folder& folder) {
  // syncfs needs a descriptor it can act on; the folder's own may be O_PATH.
  detail::Handle readable(::openat(detail::fd_of(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable) return IoError::from_os(errno);
  if (::syncfs(readable.get()) != 0) return IoError::from_os(errno);
  return {};
}

}  // namespace varn::platform
