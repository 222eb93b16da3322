// One front-end call as the dispatcher and the commands see it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/handle.hpp"
#include "varn/json/text.hpp"

namespace varn::desktop {

// Settles the front-end's pending call exactly once; later settles are ignored.
// Safe to call from any thread (the shell marshals the answer to its own thread).
class Reply {
 public:
  using Settle = std::function<void(bool ok, json::Value value)>;
  // Takes an answer that is JSON text already. A host without one is given the text parsed.
  using SettleText = std::function<void(json::Text json_text)>;

  Reply() = default;
  explicit Reply(Settle settle, SettleText settle_text = nullptr)
      : state_(std::make_shared<Shared>(std::move(settle), std::move(settle_text))) {}

  void resolve(json::Value value) const { settle(true, std::move(value)); }
  // An answer written as compact JSON text (json::append_* writes it): a big one goes out
  // without a value built only to be written, and without being checked again.
  void resolve_text(json::Text json_text) const {
    if (!state_ || state_->done.exchange(true)) return;
    if (state_->settle_text) {
      state_->settle_text(std::move(json_text));
    } else {
      state_->settle(true, json::parse(json_text));
    }
  }
  // Text from anywhere else is checked first (json::Text::checked).
  void resolve_text(std::string_view json_text) const { resolve_text(json::Text::checked(json_text)); }
  void reject(json::Value value) const { settle(false, std::move(value)); }
  void reject(const VarnError& error) const { reject(serialize_error(error)); }
  // A shell-level refusal: plain text, not a VarnError.
  void reject_text(std::string text) const { reject(json::Value(std::move(text))); }
  bool settled() const { return !state_ || state_->done.load(); }

 private:
  struct Shared {
    Shared(Settle s, SettleText t) : settle(std::move(s)), settle_text(std::move(t)) {}
    Settle settle;
    SettleText settle_text;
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
  // Given by the dispatcher as the call is handed to it: a later call has a larger number.
  std::uint64_t arrival = 0;
};

}  // namespace varn::desktop
