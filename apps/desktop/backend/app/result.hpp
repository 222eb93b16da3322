// A value or the VarnError that prevented it.
#pragma once

#include <utility>
#include <variant>

#include "app/error.hpp"

namespace varn::desktop {

// Holds either a value or a VarnError in one variant: index 0 is success, index 1 failure. Check
// ok() first, because asking for the other side throws std::bad_variant_access. The implicit
// constructors let a function return either one directly, and the rvalue accessors move the
// content out.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(VarnError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  VarnError& error() & { return std::get<1>(v_); }
  const VarnError& error() const& { return std::get<1>(v_); }
  VarnError&& error() && { return std::get<1>(std::move(v_)); }
  T* operator->() { return &value(); }
  T& operator*() & { return value(); }

 private:
  std::variant<T, VarnError> v_;
};

}  // namespace varn::desktop
