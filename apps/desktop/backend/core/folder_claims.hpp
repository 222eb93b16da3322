// Folders claimed by one piece of work at a time (a server being created in it): a second
// claim of the same folder waits until the first is let go. The key is the folder's
// directory key, so two spellings of one folder meet. A claim blocks its thread: take it
// on the blocking pool, never on an async worker.
//
//   FolderClaims::Claim claim = state.creation_claims().claim(settings::make_directory_key(dir));
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace varn::desktop {

class FolderClaims {
 public:
  class Claim {
   public:
    Claim(Claim&& other) noexcept : owner_(other.owner_), key_(std::move(other.key_)) { other.owner_ = nullptr; }
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    ~Claim() {
      if (owner_) owner_->release(key_);
    }

   private:
    friend class FolderClaims;
    Claim(FolderClaims* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    FolderClaims* owner_;
    std::string key_;
  };

  FolderClaims() = default;
  FolderClaims(const FolderClaims&) = delete;
  FolderClaims& operator=(const FolderClaims&) = delete;

  // Waits while another claim holds `key`, then holds it until the claim goes.
  Claim claim(std::string key);

 private:
  void release(const std::string& key);

  std::mutex mutex_;
  std::condition_variable freed_;
  std::set<std::string> held_;
};

}  // namespace varn::desktop
