// Runs one task on a runtime from the test's own thread and gives its result.
#pragma once

#include <asio/use_future.hpp>

#include "varn/async/runtime.hpp"

namespace varn::async::testing {

template <class T>
T run(Runtime& rt, Task<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

}  // namespace varn::async::testing
