// Which change of a record arrived last. Commands run as concurrent tasks, so two changes of
// one record sent one after the other may reach it in either order; each change carries the
// number its call was given on arrival, and one that arrived before the change already made
// is dropped, so what stays is what was sent last.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace varn::desktop {

class ArrivalOrder {
 public:
  // Whether a change of `key` whose call arrived as number `arrival` came before the last
  // change of it that was made. Asked and noted under the lock of what is changed, so that the
  // look and the change are one step; this lock is a leaf, taken while holding that one.
  bool overtaken(const std::string& key, std::uint64_t arrival) {
    std::lock_guard lock(mutex_);
    auto at = latest_.find(key);
    return at != latest_.end() && arrival < at->second;
  }
  // Notes that the change of `key` whose call arrived as number `arrival` was made.
  void made(const std::string& key, std::uint64_t arrival) {
    std::lock_guard lock(mutex_);
    std::uint64_t& latest = latest_[key];
    if (arrival > latest) latest = arrival;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::uint64_t> latest_;
};

}  // namespace varn::desktop
