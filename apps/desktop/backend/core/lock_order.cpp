/*
 * Keeps a list of the state locks each thread holds and checks a new one against it; Locked calls
 * acquire before locking the mutex, so a bad order aborts instead of deadlocking.
 */
#include "core/lock_order.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace varn::desktop {
namespace {

thread_local std::vector<StateLock> held_locks;

}  // namespace

const char* state_lock_name(StateLock lock) {
  switch (lock) {
    case StateLock::open_server:
      return "open_server";
    case StateLock::settings:
      return "settings";
    case StateLock::supervisor:
      return "supervisor";
    case StateLock::recent_errors:
      return "recent_errors";
  }
  return "?";
}

namespace lock_order {

bool allowed(StateLock held, StateLock next) {
  return held == StateLock::open_server && (next == StateLock::settings || next == StateLock::supervisor);
}

void acquire(StateLock lock, bool check) {
  if (!check) return;
  // Each held lock must allow the new one: with open_server and settings held, supervisor passes
  // the first and fails on the second.
  for (StateLock h : held_locks) {
    if (!allowed(h, lock)) {
      std::fprintf(stderr, "AppState lock order broken: taking %s while holding %s\n", state_lock_name(lock),
                   state_lock_name(h));
      std::abort();
    }
  }
  held_locks.push_back(lock);
}

void release(StateLock lock, bool check) {
  if (!check) return;
  auto it = std::find(held_locks.rbegin(), held_locks.rend(), lock);
  // The base of a reverse iterator lies one past its element, so stepping on once gives the
  // forward iterator erase needs.
  if (it != held_locks.rend()) held_locks.erase(std::next(it).base());
}

}  // namespace lock_order
}  // namespace varn::desktop
