/*
 * Runs the shared unpacker with the rules for a runtime package and turns its outcome into a
 * RuntimeStatus. unpack_runtime_archive measures the package first, because the limit on unpacked
 * data is derived from that size. When unpacking fails, runtime_error chooses the error kind from
 * the step the fault names.
 */
#include "varn/runtime/archive.hpp"

#include "varn/log/log.hpp"
#include "varn/unpack/unpack.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace varn::runtime {
namespace {

constexpr std::string_view kLogTarget = "varn_runtime";

// The reader's own words win; the fallback keeps the message from ending blank.
std::string reader_text(const unpack::Fault& fault, std::string_view fallback) {
  return fault.reader_text.empty() ? std::string(fallback) : fault.reader_text;
}

// `limit` is only used to word the too_large message, so it must be the value the unpacker was
// given.
RuntimeError runtime_error(const unpack::Fault& fault, std::uint64_t limit) {
  using unpack::Step;
  switch (fault.step) {
    case Step::opening:
      return RuntimeError::io(platform::IoError::from_error_code(fault.code));
    case Step::missing_library:
      return RuntimeError::missing_library(reader_text(fault, "the archive library could not be loaded"));
    case Step::starting:
      return RuntimeError::unpack(reader_text(fault, "out of memory"));
    case Step::not_an_archive:
      return RuntimeError::unpack(reader_text(fault, "not a readable archive"));
    case Step::unreadable_entry:
      return RuntimeError::unpack(reader_text(fault, "unreadable entry"));
    case Step::nameless_entry:
      return RuntimeError::unpack("an entry has no readable name");
    case Step::unsafe_name:
    case Step::other_entry:  // never: other entries are skipped
      return RuntimeError::unsafe_archive();
    case Step::changed:
      return RuntimeError::unpack("the archive changed while it was unpacked");
    // Damaged data inside an entry is reported as Io with invalid_data, unlike an unreadable
    // archive or entry, which is Unpack.
    case Step::damaged_entry:
      return RuntimeError::io(
          platform::IoError::custom(platform::IoErrorKind::invalid_data, reader_text(fault, "damaged archive entry")));
    case Step::too_large:
      return RuntimeError::unpack("the archive unpacks to more than " + std::to_string(limit) +
                                  " bytes, far more than a package of its size holds");
    case Step::making_runnable:
      return RuntimeError::io(platform::IoError::from_error_code(fault.code));
    case Step::creating_folder:
    case Step::creating_file:
    case Step::writing_file:
      break;
  }
  // Reached by the three steps that break above, and it needs fault.io to be set. A new step that
  // fills only fault.code has to return inside the switch.
  return RuntimeError::io(*fault.io);
}

}  // namespace

std::uint64_t unpacked_size_limit(std::uint64_t package_bytes) {
  constexpr std::uint64_t kRatio = 16;
  constexpr std::uint64_t kFloor = 16ull << 20;  // a tiny package's headers alone outweigh it
  constexpr std::uint64_t kCeiling = 2ull << 30;
  // Tested before multiplying, so the product cannot overflow. From 128 MiB (2 GiB / 16) the
  // ceiling applies; 50 MiB gives 800 MiB; 512 KiB would give 8 MiB and is raised to 16 MiB.
  if (package_bytes >= kCeiling / kRatio) return kCeiling;
  return std::max(package_bytes * kRatio, kFloor);
}

RuntimeStatus unpack_runtime_archive(const std::filesystem::path& archive_path,
                                     const std::filesystem::path& destination) {
  std::error_code size_error;
  const std::uint64_t package_bytes = std::filesystem::file_size(archive_path, size_error);
  // A missing package ends here as Io, before the unpacker is called.
  if (size_error) return RuntimeError::io(platform::IoError::from_error_code(size_error));
  unpack::Rules rules;
  rules.zip_too = true;
  rules.skip_other_entries = true;  // a runtime's links are not needed to run it
  rules.max_bytes = unpacked_size_limit(package_bytes);
  auto unpacked = unpack::unpack_package(archive_path, destination, rules);
  if (!unpacked) return runtime_error(unpacked.error(), rules.max_bytes);
  // Skipped entries do not fail the install; they leave only a debug line each.
  for (const std::string& name : unpacked->skipped)
    log::debug(kLogTarget, "archive entry not created", {{"name", name}});
  return std::nullopt;
}

}  // namespace varn::runtime
