// Unpacking a downloaded package: a gzip-compressed tar file (or, where the rules allow it, a
// zip file), read by libarchive. Folders and regular files are created; a file keeps the
// execute bits it has in the package and nothing else. Every name goes through varn-zip's
// entry-name rule on the Windows rule (a package holds only names every system can make), and
// every name is checked before anything is written: an unsafe name refuses the whole package
// with nothing written. The second pass, which writes, must meet the same entries.
#pragma once

#include "varn/platform/io_error.hpp"
#include "varn/result.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace varn::unpack {

struct Rules {
  bool zip_too = false;  // zip packages as well as gzip-compressed tar
  // Links and every other kind of entry are left out (and named in Unpacked) instead of
  // refusing the package.
  bool skip_other_entries = false;
  // The most the entries' data may come to, counted on data actually written (the sizes the
  // headers declare may lie); writing stops there.
  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
};

struct Unpacked {
  std::vector<std::string> skipped;  // the entries left out, in package order
};

// Where unpacking stopped. Each caller words it in its own error.
enum class Step {
  opening,           // the package could not be opened: `code`
  missing_library,   // the archive library (libarchive, loaded with the first package) could not be loaded,
                     // or lacks a function: `reader_text`
  starting,          // no reader could be made: out of memory
  not_an_archive,    // not a package the reader knows: `reader_text`
  unreadable_entry,  // an entry's header could not be read: `reader_text`
  nameless_entry,    // an entry has no readable name
  unsafe_name,       // `entry`
  other_entry,       // `entry` is neither a file nor a folder
  changed,           // the second pass met other entries than the first
  creating_folder,   // `io`
  creating_file,     // `io`
  damaged_entry,     // an entry's data could not be read: `reader_text`
  too_large,         // the data runs past Rules::max_bytes
  writing_file,      // `io`
  making_runnable,   // the execute bits could not be set: `code`
};

struct Fault {
  Step step;
  std::string entry;        // the entry's name, where one is at fault
  std::string reader_text;  // the reader's own message; empty when it gave none
  std::optional<platform::IoError> io;
  std::error_code code;
};

// Unpacks `package` into `destination`. After a failure while writing, what was written stays.
Result<Unpacked, Fault> unpack_package(const std::filesystem::path& package, const std::filesystem::path& destination,
                                       const Rules& rules);

}  // namespace varn::unpack
