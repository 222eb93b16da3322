// A value or the VarnError that prevented it.
#pragma once

#include "core/error.hpp"
#include "varn/result.hpp"

namespace varn::desktop {

template <class T>
using Result = varn::Result<T, VarnError>;

}  // namespace varn::desktop
