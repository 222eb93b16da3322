// The one way a command body fails with a VarnError: throw it to the dispatcher, which
// answers the call with it.
//
//   std::filesystem::path folder = or_reject(call.app->state().require_open_server_dir());
//   if (!confirmed) reject(record_error(state, needs_confirmation_error()));
//
// Pass the error through record_error first when the command records its failures.
#pragma once

#include <utility>

#include "core/error.hpp"
#include "core/result.hpp"

namespace varn::desktop {

// What reject throws; the dispatcher's task catches it and rejects the call with `error`.
struct Rejection {
  VarnError error;
};

[[noreturn]] inline void reject(VarnError error) { throw Rejection{std::move(error)}; }

// The value, or a rejection with the error.
template <class T>
T or_reject(Result<T> result) {
  if (!result) reject(std::move(result).error());
  return std::move(result).value();
}

inline void or_reject(Result<void> result) {
  if (!result) reject(std::move(result).error());
}

}  // namespace varn::desktop
