#include "patterns.hpp"

namespace varn::supervisor::patterns {

namespace {
// The patterns are fixed and always compile; a failure would be a defect, caught by tests.
const re2::RE2& compiled(const char* pattern) {
  // Leaked on purpose: shared by every thread until the process ends.
  return *new re2::RE2(pattern);
}
}  // namespace

const re2::RE2& spawn_area() {
  static const re2::RE2& re = compiled(R"(Preparing spawn area: (\d{1,3})%)");
  return re;
}

const re2::RE2& done_seconds() {
  static const re2::RE2& re = compiled(R"(Done \(([0-9]+\.[0-9]+)s\)!)");
  return re;
}

const re2::RE2& class_file_version() {
  static const re2::RE2& re = compiled(R"(class file version (\d+)\.\d+)");
  return re;
}

const re2::RE2& class_file_versions_up_to() {
  static const re2::RE2& re = compiled(R"(class file versions up to (\d+)\.\d+)");
  return re;
}

const re2::RE2& reserve_heap() {
  static const re2::RE2& re = compiled(R"(Could not reserve enough space for (\d+)KB object heap)");
  return re;
}

}  // namespace varn::supervisor::patterns
