#include "varn/async/waker.hpp"

#include <asio/redirect_error.hpp>

namespace varn::async {

Waker::Waker(asio::any_io_executor executor) : channel_(std::move(executor), 1) {}

void Waker::notify() { channel_.try_send(asio::error_code{}, 0); }

Task<void> Waker::wait() { co_await channel_.async_receive(asio::use_awaitable); }

Task<bool> Waker::wait_until(Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // A wake-up that loses the race to the timer is dropped: callers poll their sources again.
  auto r = co_await (channel_.async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

}  // namespace varn::async
