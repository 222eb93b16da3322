/*
 * Turns paths typed or picked in the file manager into sandboxed file work and JSON-ready results.
 * Each operation follows one path: the Sandbox resolves the text to a place, the place's type is
 * checked, then the box does the work. A sandbox failure is turned by FilesError::from_sandbox
 * into a FilesError naming the text asked for. The operations keep no state between calls. Import
 * and export also take the DialogChoices, which decide whether a path outside the folder may be
 * used. Export and preview turn failures into a VarnError themselves, while most others leave that
 * to their caller.
 */
#include "cmd/files/operations.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>

#include "core/state.hpp"
#include "core/wording.hpp"
#include "varn/platform/paths.hpp"
#include "varn/platform/unicode.hpp"

namespace varn::desktop::cmd {

namespace fs = std::filesystem;
using platform::EntryType;
using platform::Sandbox;
using platform::SandboxErrorKind;

namespace {

constexpr std::string_view kServerFolderSubject = "the server folder";

// Shared by both refusals in write_server_file, so an entry that is neither file, folder nor link
// gets the same message whether it is named directly or reached through a link.
platform::IoError not_regular_error() {
  return platform::IoError::custom(platform::IoErrorKind::other, "not a regular file");
}

}  // namespace

Result<Sandbox> open_files_sandbox_at(const fs::path& folder) {
  auto box = Sandbox::open(folder);
  if (box) return std::move(box).value();
  const auto& failure = box.error();
  // An open failure that carries a system error is reported as Io under the fixed subject; one
  // without it means the path was resolved but is no folder, so the resolved path is shown
  // instead.
  if (failure.error) return files_user_error(FilesError::io(*failure.error), kServerFolderSubject);
  return files_user_error(FilesError::not_folder(platform::path_display(failure.real_path)), kServerFolderSubject);
}

Result<Sandbox> open_files_sandbox(AppState& state) {
  auto folder = state.require_open_server_dir();
  if (!folder) return std::move(folder).error();
  return open_files_sandbox_at(*folder);
}

// The entries are built from place->parts(), the resolved names, while errors quote the text as
// the caller gave it.
FilesResult<std::vector<FileEntry>> list_server_folder(const Sandbox& box, std::string_view text) {
  auto place = box.existing(text);
  if (!place) return FilesError::from_sandbox(place.error(), text);
  if (!place->stat() || place->stat()->type != EntryType::folder) return FilesError::not_folder(std::string(text));
  auto items = box.list(*place);
  if (!items) return FilesError::from_sandbox(items.error(), text);
  return make_sorted_folder_entries(place->parts(), std::move(items).value());
}

json::Value serialize_text_file(const TextFile& file) {
  json::Value out = json::Value::object();
  out["path"] = file.path;
  out["contents"] = file.contents;
  out["lossy"] = file.lossy;
  return out;
}

// Size is checked twice: first from the stat, which refuses a big file before it is opened, then
// by read_all, which catches growth in between. Exactly TEXT_EDIT_LIMIT bytes is still accepted.
// The content checks follow, binary first and UTF-8 second.
FilesResult<TextFile> read_server_text_file(const Sandbox& box, std::string_view text) {
  auto place = box.existing(text);
  if (!place) return FilesError::from_sandbox(place.error(), text);
  const auto& stat = *place->stat();
  if (stat.type == EntryType::folder) return FilesError::is_folder(std::string(text));
  if (stat.size > TEXT_EDIT_LIMIT) return FilesError::too_large(stat.size, TEXT_EDIT_LIMIT);
  auto file = box.open_file(*place);
  if (!file) return FilesError::from_sandbox(file.error(), text);
  // A file that grew since its size was read is still read no further than the limit.
  auto bytes = file->read_all(TEXT_EDIT_LIMIT);
  if (!bytes) {
    // The size at open may itself be within the limit when the file grew during the read, so the
    // reported size is raised to at least 2,097,153; otherwise the message would call a file too
    // large while showing a size that fits.
    if (bytes.error().kind() == platform::IoErrorKind::too_large)
      return FilesError::too_large(std::max(file->size_at_open(), TEXT_EDIT_LIMIT + 1), TEXT_EDIT_LIMIT);
    return FilesError::io(std::move(bytes).error());
  }
  // Only the first 8192 bytes are searched, and substr cuts the range short for a smaller file. A
  // NUL is well-formed UTF-8, so the validity check below would not catch it.
  const std::string_view head = std::string_view(*bytes).substr(0, TEXT_SNIFF_BYTES);
  if (head.find('\0') != std::string_view::npos) return FilesError::not_text();
  TextFile out;
  out.path = std::string(text);
  out.lossy = !platform::is_valid_utf8(*bytes);
  // The validity test has to come first, because the well-formed branch moves the buffer away
  // instead of copying up to 2 MiB.
  out.contents = out.lossy ? platform::lossy_utf8(*bytes) : std::move(*bytes);
  return out;
}

// Looks at the entry under the name itself before writing: an empty look means a free name and a
// new file, a file is replaced, and a link is resolved in a second step. Folders and special
// entries are refused before anything is written.
FilesResult<void> write_server_file(const Sandbox& box, std::string_view text, std::string_view contents) {
  auto place = box.fresh(text);
  if (!place) return FilesError::from_sandbox(place.error(), text);
  auto now = box.look(*place);
  if (!now) return FilesError::from_sandbox(now.error(), text);
  std::optional<platform::SandboxPlace> through;
  if (*now) {
    switch ((*now)->type) {
      case EntryType::folder:
        return FilesError::is_folder(std::string(text));
      case EntryType::link: {
        // Written through only when the link leads to a file inside; a dangling link is not
        // room for a new file.
        auto target = box.existing(text);
        // Each failure to resolve the link becomes outside, a dangling link included, so the
        // caller is not told that a visible entry does not exist.
        if (!target) return FilesError::outside();
        if (target->stat()->type == EntryType::folder) return FilesError::is_folder(std::string(text));
        if (target->stat()->type != EntryType::file) return FilesError::io(not_regular_error());
        through = std::move(target).value();
        break;
      }
      case EntryType::file:
        break;
      case EntryType::other:
        return FilesError::io(not_regular_error());
    }
  }
  // For a link, *place names the link and *through the file it leads to, so the contents go to
  // that file.
  auto written = box.write_replacing(through ? *through : *place, contents);
  if (!written) return FilesError::from_sandbox(written.error(), text);
  return {};
}

FilesResult<void> create_server_folder_entry(const Sandbox& box, std::string_view text) {
  auto place = box.fresh(text);
  if (!place) return FilesError::from_sandbox(place.error(), text);
  auto now = box.look(*place);
  if (!now) return FilesError::from_sandbox(now.error(), text);
  // An entry of any type takes the name, an existing folder included, so creating the same folder
  // twice fails the second time.
  if (*now) return FilesError::already_exists(std::string(text));
  auto made = box.make_folder(*place);
  if (!made) return FilesError::from_sandbox(made.error(), text);
  return {};
}

FilesResult<void> move_server_entry(const Sandbox& box, std::string_view from, std::string_view to) {
  // The false argument keeps a link at the path from being followed, so the link is what gets
  // moved, not its target. Errors about the source quote `from`, and those about the target or the
  // move quote `to`.
  auto source = box.existing(from, false);
  if (!source) return FilesError::from_sandbox(source.error(), from);
  auto target = box.fresh(to);
  if (!target) return FilesError::from_sandbox(target.error(), to);
  if (source->is_root()) return FilesError::server_folder_itself();
  auto now = box.look(*target);
  if (!now) return FilesError::from_sandbox(now.error(), to);
  // A taken target is refused rather than replaced, unlike in write_server_file and
  // export_server_file.
  if (*now) return FilesError::already_exists(std::string(to));
  auto moved = box.move(*source, *target);
  if (!moved) return FilesError::from_sandbox(moved.error(), to);
  return {};
}

FilesResult<void> delete_server_entry(const Sandbox& box, std::string_view text) {
  auto place = box.existing(text, false);
  if (!place) return FilesError::from_sandbox(place.error(), text);
  // The root resolves like any other place, so without this check a path naming the server folder
  // would reach remove as a folder to delete with everything inside.
  if (place->is_root()) return FilesError::server_folder_itself();
  auto removed = box.remove(*place);
  if (!removed) return FilesError::from_sandbox(removed.error(), text);
  return {};
}

// Settles the target before touching the source: the folder must exist and the name in it must be
// free. Only then is the source opened, by one of two routes, and copied in.
FilesResult<std::string> import_server_file(const Sandbox& box, std::string_view source, std::string_view directory,
                                            const DialogChoices& choices) {
  auto folder = box.existing(directory);
  if (!folder) return FilesError::from_sandbox(folder.error(), directory);
  if (folder->stat()->type != EntryType::folder) return FilesError::not_folder(std::string(directory));
  const fs::path source_path{std::string(source)};
  // The name is taken from the path as written, without following links, so a picked link is
  // imported under its own name. A path ending in a separator, such as "/a/b/", has an empty
  // filename and is refused below.
  const std::string name = source_path.filename().native();
  if (name.empty() || name == "." || name == "..") return FilesError::not_found(std::string(source));
  // The raw name goes to the sandbox so the copy keeps its exact bytes; the repaired one is only
  // for messages, which must be valid UTF-8.
  const std::string shown_name = platform::lossy_utf8(name);
  auto target = box.fresh_in(*folder, name);
  if (!target) return FilesError::from_sandbox(target.error(), shown_name);
  auto now = box.look(*target);
  if (!now) return FilesError::from_sandbox(now.error(), shown_name);
  if (*now) return FilesError::already_exists(shown_name);

  // A source inside the server folder goes through the sandbox like any of its files; one
  // outside it only when this run's open dialog gave exactly that path.
  std::optional<platform::RegularFile> file;
  if (auto inside = box.relative_text_of(source_path)) {
    auto place = box.existing(*inside);
    if (!place) {
      // Outside stays a refusal; every other lookup failure is reported as ENOENT, a missing file.
      if (place.error().kind() == SandboxErrorKind::outside) return FilesError::outside();
      return FilesError::io(platform::IoError::from_os(ENOENT));
    }
    auto opened = box.open_file(*place);
    if (!opened) return FilesError::from_sandbox(opened.error(), source);
    file = std::move(opened).value();
  } else if (choices.answered(DialogKind::open, source)) {
    auto opened = platform::RegularFile::open(source_path, platform::FollowLinks::yes);
    if (!opened) return FilesError::io(std::move(opened).error());
    file = std::move(opened).value();
  } else {
    return FilesError::outside();
  }
  auto copied = box.copy_in(*file, *target);
  if (!copied) return FilesError::from_sandbox(copied.error(), shown_name);
  return relative_display_path(target->parts());
}

// The record flag separates the failures: one in finding the source is returned with false, and
// each later one with true. System errors go through copy_failure, refusals through the refused
// helper, so kind() is tested before io_error() is dereferenced.
varn::Result<void, ExportFailure> export_server_file(const Sandbox& box, std::string_view text,
                                                     std::string_view destination, const DialogChoices& choices) {
  auto place = box.existing(text);
  if (!place) return ExportFailure{files_user_error(FilesError::from_sandbox(place.error(), text), text), false};
  auto copy_failure = [](const platform::IoError& error) {
    return ExportFailure{io_user_error(error, ErrorComponent::files, "export file", "that location"), true};
  };
  auto refused = [&](const FilesError& error) { return ExportFailure{files_user_error(error, text), true}; };
  auto file = box.open_file(*place);
  if (!file) {
    if (file.error().kind() != SandboxErrorKind::io) return refused(FilesError::from_sandbox(file.error(), text));
    return copy_failure(*file.error().io_error());
  }
  const fs::path destination_path{std::string(destination)};
  // A destination inside the server folder is written through the sandbox and needs no dialog
  // answer; only one outside must match a path the save dialog gave.
  if (auto inside = box.relative_text_of(destination_path)) {
    auto to = box.fresh(*inside);
    if (!to) return refused(FilesError::from_sandbox(to.error(), destination));
    auto copied = box.copy_replacing(*file, *to);
    if (!copied) {
      if (copied.error().kind() != SandboxErrorKind::io)
        return refused(FilesError::from_sandbox(copied.error(), destination));
      return copy_failure(*copied.error().io_error());
    }
    return {};
  }
  if (!choices.answered(DialogKind::save, destination)) return refused(FilesError::outside());
  auto copied = platform::copy_to_chosen_path(*file, destination_path);
  if (!copied) return copy_failure(copied.error());
  return {};
}

// Sizes the buffer for the padded text plus one byte, then trims it. For 4 bytes that is 4 * 2 + 1
// = 9, of which 8 are kept; for no bytes the loop is skipped and the result is empty.
std::string encode_base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  // In pieces, since the encoder takes an int length; 3 bytes in give 4 characters out.
  constexpr std::size_t kPiece = 3 * (1 << 20);
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - at);
    // EVP_EncodeBlock also writes a NUL that its return value leaves out. The next piece
    // overwrites it, and the extra byte of the buffer holds the last one. The piece size must stay
    // a multiple of 3, or padding would appear in the middle of the text.
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                                        static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

// Follows the same two size checks as read_server_text_file, with IMAGE_PREVIEW_LIMIT. The limit
// applies to the raw bytes; the Base64 answer is about a third longer.
Result<std::string> preview_server_image(const Sandbox& box, std::string_view text) {
  auto place = box.existing(text);
  if (!place) return files_user_error(FilesError::from_sandbox(place.error(), text), text);
  auto read_failure = [&](const platform::IoError& error) {
    return io_user_error(error, ErrorComponent::files, "preview image", text);
  };
  auto too_big = [](std::uint64_t size) { return image_too_big_error(size, IMAGE_PREVIEW_LIMIT); };
  if (place->stat()->size > IMAGE_PREVIEW_LIMIT) return too_big(place->stat()->size);
  auto file = box.open_file(*place);
  if (!file) {
    if (file.error().kind() != SandboxErrorKind::io)
      return files_user_error(FilesError::from_sandbox(file.error(), text), text);
    return read_failure(*file.error().io_error());
  }
  auto bytes = file->read_all(IMAGE_PREVIEW_LIMIT);
  if (!bytes) {
    if (bytes.error().kind() == platform::IoErrorKind::too_large)
      return too_big(std::max(file->size_at_open(), IMAGE_PREVIEW_LIMIT + 1));
    return read_failure(bytes.error());
  }
  return encode_base64(*bytes);
}

json::Value serialize_disk_usage(const DiskUsage& usage) {
  json::Value out = json::Value::object();
  out["worldName"] = usage.world_name;
  out["worldBytes"] = usage.world_bytes;
  out["totalBytes"] = usage.total_bytes;
  out["backupsBytes"] = usage.backups_bytes;
  out["freeBytes"] = usage.free_bytes;
  return out;
}

namespace {

// The real names of the folder at `text`, links resolved as a walk from it would start; none
// when it cannot be measured (refused, missing, outside, or not a folder).
std::optional<std::vector<std::string>> measured_folder(const Sandbox& box, std::string_view text) {
  auto place = box.existing(text);
  if (!place || !place->stat() || place->stat()->type != EntryType::folder) return std::nullopt;
  return place->parts();
}

// Compares whole names from the root down: with top {"world"}, the folder {"world", "region"} is
// below it and {"world_nether"} is not. The size test must come first, since std::equal reads as
// many names from folder_parts as top has. No top means nothing is below it.
bool below(const std::vector<std::string>& folder_parts, const std::optional<std::vector<std::string>>& top) {
  return top && folder_parts.size() >= top->size() && std::equal(top->begin(), top->end(), folder_parts.begin());
}

}  // namespace

DiskUsage measure_disk_usage(const Sandbox& box, std::string world_name,
                             const std::function<std::optional<std::uint64_t>()>& free_space) {
  DiskUsage usage;
  // One walk of the whole folder: each file adds to every total it lies under, the world and
  // the backups found by their real names. A world that is a link to a folder inside is
  // measured at its target, which the walk meets by its own name.
  const auto world = measured_folder(box, world_name);
  const auto backups = measured_folder(box, "backups");
  std::uint64_t whole = 0;
  if (auto root = box.existing("")) {
    box.walk(*root, [&](const platform::WalkItem& item) {
      if (item.type() == EntryType::folder) return platform::WalkStep::go_on;
      const auto stat = item.stat();
      // An entry whose stat cannot be read adds nothing, and the walk carries on.
      if (!stat) return platform::WalkStep::go_on;
      whole += stat->size;
      if (below(item.folder_parts(), world)) usage.world_bytes += stat->size;
      if (below(item.folder_parts(), backups)) usage.backups_bytes += stat->size;
      return platform::WalkStep::go_on;
    });
  }
  usage.world_name = std::move(world_name);
  // This cannot wrap below zero, because each size added to backups_bytes was added to whole
  // first. With 1000 bytes in all and 300 in backups the total is 700, the world still included.
  usage.total_bytes = whole - usage.backups_bytes;  // the backups are part of the whole
  usage.free_bytes = free_space().value_or(0);
  return usage;
}

std::vector<FileEntry> search_server_folder(const Sandbox& box, std::string_view query, std::size_t limit) {
  std::vector<FileEntry> results;
  const std::string needle = lower_case_name(platform::trim_white_space(query));
  // The result limit is tested only after an entry is added, so a limit of 0 has to be handled
  // here or one result would slip through. An empty needle would match every name.
  if (needle.empty() || limit == 0) return results;
  auto root = box.existing("");
  if (!root) return results;
  std::size_t read = 0;
  box.walk(*root, [&](const platform::WalkItem& item) {
    // The item that brings the count to the limit is counted but not looked at.
    if (++read >= SEARCH_ENTRY_LIMIT) return platform::WalkStep::stop;
    const std::string name = platform::lossy_utf8(item.name());
    if (lower_case_name(name).find(needle) == std::string::npos) return platform::WalkStep::go_on;
    auto stat = item.stat();
    if (!stat) return platform::WalkStep::go_on;  // gone since it was listed
    results.push_back(make_file_entry_at(item.relative_path(), item.name(), *stat));
    return results.size() >= limit ? platform::WalkStep::stop : platform::WalkStep::go_on;
  });
  return results;
}

}  // namespace varn::desktop::cmd
