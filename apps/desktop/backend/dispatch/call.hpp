// One front-end call as the dispatcher and the commands see it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/error.hpp"
#include "app/handle.hpp"
#include "varn/json/text.hpp"

namespace varn::desktop {

// Settles the front-end's pending call exactly once; later settles are ignored.
// Safe to call from any thread (the shell marshals the answer to its own thread).
class Reply {
 public:
  using Settle = std::function<void(bool ok, json::Value value)>;

  Reply() = default;
  explicit Reply(Settle settle) : state_(std::make_shared<Shared>(std::move(settle))) {}

  void resolve(json::Value value) const { settle(true, std::move(value)); }
  void reject(json::Value value) const { settle(false, std::move(value)); }
  void reject(const VarnError& error) const { reject(serialize_error(error)); }
  // A shell-level refusal: plain text, not a VarnError.
  void reject_text(std::string text) const { reject(json::Value(std::move(text))); }
  bool settled() const { return !state_ || state_->done.load(); }

 private:
  struct Shared {
    explicit Shared(Settle s) : settle(std::move(s)) {}
    Settle settle;
    std::atomic<bool> done{false};
  };
  void settle(bool ok, json::Value value) const {
    if (!state_ || state_->done.exchange(true)) return;
    state_->settle(ok, std::move(value));
  }
  std::shared_ptr<Shared> state_;
};

struct Call {
  std::string name;
  json::Value args;  // the argument object, camelCase keys
  std::shared_ptr<AppHandle> app;
  Reply reply;
};

}  // namespace varn::desktop
