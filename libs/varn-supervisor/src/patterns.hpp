// The fixed regular expressions of the supervisor, each compiled once per process on first use.
#pragma once

#include <re2/re2.h>

namespace varn::supervisor::patterns {

const re2::RE2& spawn_area();
const re2::RE2& done_seconds();
const re2::RE2& class_file_version();
const re2::RE2& class_file_versions_up_to();
const re2::RE2& reserve_heap();

}  // namespace varn::supervisor::patterns
