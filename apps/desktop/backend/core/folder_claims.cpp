/*
 * Keeps the claimed keys in a set; a claim waits until its key has left it.
 */
#include "core/folder_claims.hpp"

namespace varn::desktop {

FolderClaims::Claim FolderClaims::claim(std::string key) {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return !held_.contains(key); });
  held_.insert(key);
  return Claim(this, std::move(key));
}

void FolderClaims::release(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    held_.erase(key);
  }
  // Wakes all waiters, since they may want different keys; each checks its own again.
  freed_.notify_all();
}

}  // namespace varn::desktop
