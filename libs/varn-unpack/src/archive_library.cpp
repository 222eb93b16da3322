/*
 * Opens libarchive at run time and fills a table of function pointers that the unpacker calls
 * through. load() opens the library and looks up every function by name, and archive_library()
 * keeps the first complete table in a static and hands out a pointer to it. A failed load stores
 * nothing.
 */
#include "archive_library.hpp"

#include <mutex>
#include <optional>

#include "varn/platform/loaded_library.hpp"

namespace varn::unpack::detail {
namespace {

// The name of libarchive's interface since version 3.
constexpr const char* kLibrary = "libarchive.so.13";

// `missing` keeps the first name the library lacks.
template <class Function>
void bind(const platform::LoadedLibrary& library, const char* name, Function& slot, std::string& missing) {
  slot = library.function<Function>(name);
  if (!slot && missing.empty()) missing = name;
}

Result<Archive, std::string> load() {
  auto library = platform::LoadedLibrary::open(kLibrary);
  if (!library) return std::move(library).error();
  const platform::LoadedLibrary& l = *library;
  Archive a{};
  std::string missing;
  bind(l, "archive_read_new", a.read_new, missing);
  bind(l, "archive_read_free", a.read_free, missing);
  bind(l, "archive_read_support_filter_gzip", a.read_support_filter_gzip, missing);
  bind(l, "archive_read_support_format_tar", a.read_support_format_tar, missing);
  bind(l, "archive_read_support_format_zip_seekable", a.read_support_format_zip_seekable, missing);
  bind(l, "archive_read_set_read_callback", a.read_set_read_callback, missing);
  bind(l, "archive_read_set_skip_callback", a.read_set_skip_callback, missing);
  bind(l, "archive_read_set_seek_callback", a.read_set_seek_callback, missing);
  bind(l, "archive_read_set_callback_data", a.read_set_callback_data, missing);
  bind(l, "archive_read_open1", a.read_open1, missing);
  bind(l, "archive_read_next_header", a.read_next_header, missing);
  bind(l, "archive_read_data", a.read_data, missing);
  bind(l, "archive_set_error", a.set_error, missing);
  bind(l, "archive_error_string", a.error_string, missing);
  bind(l, "archive_entry_pathname_utf8", a.entry_pathname_utf8, missing);
  bind(l, "archive_entry_pathname", a.entry_pathname, missing);
  bind(l, "archive_entry_hardlink", a.entry_hardlink, missing);
  bind(l, "archive_entry_filetype", a.entry_filetype, missing);
  bind(l, "archive_entry_perm", a.entry_perm, missing);
  // One null slot fails the whole load, so a caller may call through any member of the table
  // without checking it first.
  if (!missing.empty()) return std::string(kLibrary) + " has no " + missing;
  return a;
}

}  // namespace

Result<const Archive*, std::string> archive_library() {
  static std::mutex mutex;
  static std::optional<Archive> loaded;
  // The lock is held through the load itself, so of two callers arriving together one loads and
  // the other waits, then finds the table filled.
  std::lock_guard lock(mutex);
  if (!loaded) {
    auto library = load();
    if (!library) return std::move(library).error();
    loaded = *library;
  }
  // The pointer stays good after the lock is released: `loaded` is static and is not assigned
  // again once it holds a table.
  return &*loaded;
}

}  // namespace varn::unpack::detail
