#include "varn/update/updater.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <system_error>

#include "varn/platform/file_io.hpp"
#include "varn/platform/output_file.hpp"
#include "varn/platform/read_only_file.hpp"
#include "varn/zip/entry_name.hpp"

namespace fs = std::filesystem;

namespace varn::update {
namespace {

using Kind = UpdateError::Kind;

constexpr std::size_t kAnnouncementBytes = 1024 * 1024;

UpdateError io_error(std::string what, const platform::IoError& error) {
  return UpdateError(Kind::io, std::move(what) + ": " + error.message());
}

UpdateError io_error(std::string what, const std::error_code& error) {
  return UpdateError(Kind::io, std::move(what) + ": " + error.message());
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

struct ReaderDeleter {
  void operator()(archive* reader) const { archive_read_free(reader); }
};

std::string reader_message(archive* reader, std::string_view fallback) {
  const char* text = archive_error_string(reader);
  return text && *text ? std::string(text) : std::string(fallback);
}

// Unpacks a gzip-compressed tar package into `destination`: folders and regular files only
// (a file keeps its execute bits), every name through the shared entry-name rule. Any other
// kind of entry, or an unsafe name, refuses the whole package.
UpdateResult<void> unpack(const fs::path& package, const fs::path& destination) {
  std::error_code opened;
  platform::ReadOnlyFile file = platform::ReadOnlyFile::open(package, opened);
  if (!file.is_open()) return io_error("the package could not be opened", opened);
  std::unique_ptr<archive, ReaderDeleter> holder(archive_read_new());
  archive* reader = holder.get();
  if (!reader) return UpdateError(Kind::unpack, "out of memory");
  archive_read_support_filter_gzip(reader);
  archive_read_support_format_tar(reader);
  if (archive_read_open_fd(reader, file.descriptor(), 64 * 1024) != ARCHIVE_OK)
    return UpdateError(Kind::unpack, reader_message(reader, "the package is not a readable archive"));
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return UpdateError(Kind::unpack, reader_message(reader, "unreadable entry"));
    const char* raw_name = archive_entry_pathname_utf8(entry);
    if (!raw_name) raw_name = archive_entry_pathname(entry);
    if (!raw_name) return UpdateError(Kind::unpack, "an entry has no readable name");
    const std::string name(raw_name);
    // A downloaded package holds only names every system can make: the strictest rule.
    auto place = zip::entry_place(destination, name, platform::NameRule::windows);
    if (!place) return UpdateError(Kind::unsafe_package, "unsafe entry name \"" + name + "\"");
    const bool folder = archive_entry_filetype(entry) == AE_IFDIR ||
                        zip::is_folder_entry_name(name, platform::NameRule::windows);
    if (folder) {
      if (auto error = platform::create_folders(*place)) return io_error("a folder could not be created", *error);
      continue;
    }
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr)
      return UpdateError(Kind::unsafe_package, "entry \"" + name + "\" is neither a file nor a folder");
    if (auto error = platform::create_folders(place->parent_path()))
      return io_error("a folder could not be created", *error);
    platform::OutputFile out;
    if (auto error = platform::OutputFile::create(*place, out)) return io_error("a file could not be created", *error);
    for (;;) {
      const la_ssize_t count = archive_read_data(reader, buffer.data(), buffer.size());
      if (count < 0) return UpdateError(Kind::unpack, reader_message(reader, "damaged entry"));
      if (count == 0) break;
      if (auto error = out.write_all(std::span<const char>(buffer.data(), static_cast<std::size_t>(count))))
        return io_error("a file could not be written", *error);
    }
    if (auto error = out.close()) return io_error("a file could not be written", *error);
    const auto mode = archive_entry_perm(entry);
    fs::perms bits = fs::perms::none;
    if (mode & 0100) bits |= fs::perms::owner_exec;
    if (mode & 0010) bits |= fs::perms::group_exec;
    if (mode & 0001) bits |= fs::perms::others_exec;
    if (bits != fs::perms::none) {
      std::error_code error;
      fs::permissions(*place, bits, fs::perm_options::add, error);
      if (error) return io_error("a file could not be made runnable", error);
    }
  }
  return {};
}

std::string duration_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " seconds";
  return std::to_string(ms.count()) + " ms";
}

}  // namespace

UpdateResult<Updater> Updater::create(UpdaterSettings settings) {
  auto key = parse_public_key(settings.public_key);
  if (!key) return key.error();
  bool secure = false;
  for (const auto& endpoint : settings.endpoints) secure = secure || endpoint.starts_with("https://");
  if (!secure) return UpdateError(Kind::insecure_address, "no update endpoint is an https address");
  auto current = parse_version(settings.current_version);
  if (!current)
    return UpdateError(Kind::bad_announcement,
                       "the running version \"" + settings.current_version + "\" is not a version number");
  return Updater(std::move(settings), key.value(), std::move(*current));
}

std::string Updater::address_of(const std::string& endpoint) const {
  std::string address = endpoint;
  replace_all(address, "{{target}}", settings_.target);
  replace_all(address, "{{arch}}", settings_.arch);
  replace_all(address, "{{current_version}}", settings_.current_version);
  return address;
}

UpdateResult<std::optional<Release>> Updater::check() const {
  std::optional<UpdateError> last;
  const auto give_up_at = std::chrono::steady_clock::now() + settings_.check_time_limit;
  for (const auto& endpoint : settings_.endpoints) {
    if (!endpoint.starts_with("https://")) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up_at -
                                                                            std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      last = UpdateError(Kind::unreachable,
                         "the update check took longer than " + duration_text(settings_.check_time_limit));
      break;
    }
    http::Options options = settings_.http;
    options.total_timeout = options.total_timeout ? std::min(*options.total_timeout, left) : left;
    std::string body;
    try {
      http::Response response = http::get(address_of(endpoint), options);
      if (response.status() == 204) return std::optional<Release>();
      if (response.status() != 200) {
        last = UpdateError(Kind::unreachable, "the update server answered " + std::to_string(response.status()));
        continue;
      }
      body = response.read_text(kAnnouncementBytes);
    } catch (const http::Error& e) {
      if (e.kind() == http::ErrorKind::timeout && std::chrono::steady_clock::now() >= give_up_at) {
        last = UpdateError(Kind::unreachable,
                           "the update check took longer than " + duration_text(settings_.check_time_limit));
        break;
      }
      last = UpdateError(Kind::unreachable, e.what());
      continue;
    }
    auto release = parse_announcement(body, settings_.target + "-" + settings_.arch);
    if (!release) return release.error();
    if (*parse_version(release.value().version) <= current_) return std::optional<Release>();
    return std::optional<Release>(std::move(release.value()));
  }
  if (last) return *last;
  return UpdateError(Kind::insecure_address, "no update endpoint is an https address");
}

UpdateResult<VerifiedPackage> Updater::download(const Release& release, const ChunkCallback& on_chunk) const {
  if (!release.url.starts_with("https://"))
    return UpdateError(Kind::insecure_address, "the package address is not https: " + release.url);
  auto announced = parse_version(release.version);
  if (!announced) return UpdateError(Kind::bad_announcement, "the announced version is not a version number");
  if (release.size && *release.size > settings_.max_package_bytes)
    return UpdateError(Kind::wrong_size, "the announced package is larger than " +
                                             std::to_string(settings_.max_package_bytes) + " bytes");
  if (auto error = platform::create_folders(settings_.install_prefix))
    return io_error("the install folder could not be created", *error);

  const fs::path part = settings_.install_prefix / ("varn-" + release.version + ".part");
  struct RemoveUnlessKept {
    fs::path path;
    bool keep = false;
    ~RemoveUnlessKept() {
      if (!keep) remove_quietly(path);
    }
  } cleanup{part};

  std::uint64_t received = 0;
  try {
    http::Response response = http::get(release.url, settings_.http);
    platform::OutputFile out;
    if (auto error = platform::OutputFile::create(part, out))
      return io_error("the download could not be created", *error);
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      const std::size_t count = response.read(buffer);
      if (count == 0) break;
      received += count;
      if (received > (release.size ? *release.size : settings_.max_package_bytes))
        return UpdateError(Kind::wrong_size, "the package is larger than announced");
      if (auto error = out.write_all(std::span<const char>(buffer.data(), count)))
        return io_error("the download could not be written", *error);
      if (on_chunk) on_chunk(count, release.size);
    }
    if (auto error = out.sync()) return io_error("the download could not be written", *error);
    if (auto error = out.close()) return io_error("the download could not be written", *error);
  } catch (const http::Error& e) {
    return UpdateError(Kind::download, e.what());
  }
  if (release.size && received != *release.size)
    return UpdateError(Kind::wrong_size, "the package has " + std::to_string(received) + " bytes, " +
                                             std::to_string(*release.size) + " were announced");

  auto comment = verify_file_signature(part, release.signature, key_);
  if (!comment) return comment.error();
  auto signed_text = signed_version(comment.value());
  if (!signed_text) return UpdateError(Kind::wrong_version, "the signature carries no version");
  if (*signed_text != release.version)
    return UpdateError(Kind::wrong_version,
                       "the package is signed as version " + *signed_text + ", " + release.version + " was announced");
  if (*announced <= current_)
    return UpdateError(Kind::wrong_version,
                       "version " + release.version + " is not newer than " + settings_.current_version);
  cleanup.keep = true;
  return VerifiedPackage{part, release.version};
}

void Updater::discard(const VerifiedPackage& package) const { remove_quietly(package.file); }

UpdateResult<fs::path> Updater::install(const VerifiedPackage& package) const {
  struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() { remove_quietly(path); }
  } package_file{package.file};

  const fs::path versions = settings_.install_prefix / "versions";
  const fs::path staging = versions / (".staging-" + package.version);
  const fs::path target = versions / package.version;
  remove_quietly(staging);
  if (auto error = platform::create_folders(staging))
    return io_error("the staging folder could not be created", *error);
  struct RemoveStaging {
    fs::path path;
    ~RemoveStaging() { remove_quietly(path); }
  } staging_guard{staging};

  if (auto unpacked = unpack(package.file, staging); !unpacked) return unpacked.error();
  if (!platform::is_file(staging / "bin" / "varn"))
    return UpdateError(Kind::unsafe_package, "the package holds no bin/varn");

  // A folder of this version left by an earlier install that never switched over is not in use.
  remove_quietly(target);
  if (auto error = platform::rename_replacing(staging, target))
    return io_error("the new version could not be put in place", *error);

  const fs::path next_link = settings_.install_prefix / "current.new";
  remove_quietly(next_link);
  std::error_code linked;
  fs::create_symlink(fs::path("versions") / package.version, next_link, linked);
  if (linked) return io_error("the new version could not be linked", linked);
  if (auto error = platform::rename_replacing(next_link, settings_.install_prefix / "current")) {
    remove_quietly(next_link);
    return io_error("the new version could not be switched to", *error);
  }
  (void)platform::sync_directory(settings_.install_prefix);
  return settings_.install_prefix / "current" / "bin" / "varn";
}

}  // namespace varn::update
