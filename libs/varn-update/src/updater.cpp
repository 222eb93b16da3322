/*
 * Finds, downloads and installs new versions of the program. create validates the settings once,
 * so the other methods can rely on a parsed key and current version. check asks the endpoints in
 * turn for a Release, download fetches its package to a .part file and verifies it, and install
 * unpacks that file under versions/ and points the `current` link at it. Results pass from one
 * step to the next as values, while guard objects delete unfinished files on each early return.
 */
#include "varn/update/updater.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <system_error>

#include "varn/platform/file_io.hpp"
#include "varn/platform/output_file.hpp"
#include "varn/unpack/unpack.hpp"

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

// `from` must not be empty. The search goes on behind the inserted text, so a replacement that
// contains `from` cannot loop forever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Used in destructors and for cleanup, where a failure must not hide the real result. A missing
// path is no error, and a symbolic link is removed itself, not the folder it points to.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// What stopped the unpacking of a package, in the updater's words.
UpdateError unpack_error(const unpack::Fault& fault) {
  using unpack::Step;
  // The archive reader's own message wins; the fallback is used when it left none.
  const auto reader_text = [&](std::string_view fallback) {
    return fault.reader_text.empty() ? std::string(fallback) : fault.reader_text;
  };
  switch (fault.step) {
    case Step::opening:
      return io_error("the package could not be opened", fault.code);
    case Step::missing_library:
      return UpdateError(Kind::missing_library, reader_text("the archive library could not be loaded"));
    case Step::starting:
      return UpdateError(Kind::unpack, reader_text("out of memory"));
    case Step::not_an_archive:
      return UpdateError(Kind::unpack, reader_text("the package is not a readable archive"));
    case Step::unreadable_entry:
      return UpdateError(Kind::unpack, reader_text("unreadable entry"));
    case Step::nameless_entry:
      return UpdateError(Kind::unpack, "an entry has no readable name");
    case Step::unsafe_name:
      return UpdateError(Kind::unsafe_package, "unsafe entry name \"" + fault.entry + "\"");
    case Step::other_entry:
      return UpdateError(Kind::unsafe_package, "entry \"" + fault.entry + "\" is neither a file nor a folder");
    case Step::changed:
      return UpdateError(Kind::unpack, "the archive changed while it was unpacked");
    case Step::creating_folder:
      return io_error("a folder could not be created", *fault.io);
    case Step::creating_file:
      return io_error("a file could not be created", *fault.io);
    case Step::damaged_entry:
      return UpdateError(Kind::unpack, reader_text("damaged entry"));
    case Step::too_large:  // never: no limit is set
    case Step::writing_file:
      break;
    case Step::making_runnable:
      return io_error("a file could not be made runnable", fault.code);
  }
  // Reached through the cases that break. Here, as for the two creating steps, `fault.io` must be
  // set.
  return io_error("a file could not be written", *fault.io);
}

// Unpacks a gzip-compressed tar package into `destination`: folders and regular files only
// (a file keeps its execute bits), every name through the shared entry-name rule. Any other
// kind of entry, or an unsafe name, refuses the whole package.
UpdateResult<void> unpack(const fs::path& package, const fs::path& destination) {
  // Before "::" the compiler looks only for namespaces, types and templates, so this function's
  // own name does not hide the unpack namespace.
  auto unpacked = unpack::unpack_package(package, destination, unpack::Rules{});
  if (!unpacked) return unpack_error(unpacked.error());
  return {};
}

// 30000 ms reads "30 seconds" and 1500 ms reads "1500 ms", so no fraction is rounded away.
std::string duration_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " seconds";
  return std::to_string(ms.count()) + " ms";
}

}  // namespace

UpdateResult<Updater> Updater::create(UpdaterSettings settings) {
  auto key = parse_public_key(settings.public_key);
  if (!key) return key.error();
  bool secure = false;
  // One https endpoint is enough to go on; check skips the others.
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

// An empty optional means there is nothing newer; an error means no endpoint gave a usable answer.
// An endpoint that cannot be reached or answers with an unexpected status passes the turn to the
// next, but the first 204 or 200 answer that is read settles the check.
UpdateResult<std::optional<Release>> Updater::check() const {
  std::optional<UpdateError> last;
  // One deadline covers all endpoints together, and the steady clock keeps it unaffected by
  // changes to the system time.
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
    // A request gets the smaller of its own limit and the time left: with 6 s left, a configured 8
    // s becomes 6 s.
    options.total_timeout = options.total_timeout ? std::min(*options.total_timeout, left) : left;
    std::string body;
    try {
      http::Response response = http::get(address_of(endpoint), options);
      // 204 is the server's way to say there is no update, so no further endpoint is asked.
      if (response.status() == 204) return std::optional<Release>();
      if (response.status() != 200) {
        last = UpdateError(Kind::unreachable, "the update server answered " + std::to_string(response.status()));
        continue;
      }
      body = response.read_text(kAnnouncementBytes);
    } catch (const http::Error& e) {
      // No other endpoint can be asked without the library either.
      if (e.kind() == http::ErrorKind::missing_library) return UpdateError(Kind::missing_library, e.what());
      // A timeout ends the loop only when the shared deadline has passed. If the request's own
      // shorter limit ran out, the next endpoint still gets its turn.
      if (e.kind() == http::ErrorKind::timeout && std::chrono::steady_clock::now() >= give_up_at) {
        last = UpdateError(Kind::unreachable,
                           "the update check took longer than " + duration_text(settings_.check_time_limit));
        break;
      }
      last = UpdateError(Kind::unreachable, e.what());
      continue;
    }
    // An unusable announcement is returned as an error at once and does not lead to the next
    // endpoint.
    auto release = parse_announcement(body, settings_.target + "-" + settings_.arch);
    if (!release) return release.error();
    // The dereference relies on parse_announcement having refused unreadable versions. Build data
    // does not count, so 0.2.0+1 is no update for 0.2.0.
    if (*parse_version(release.value().version) <= current_) return std::optional<Release>();
    return std::optional<Release>(std::move(release.value()));
  }
  if (last) return *last;
  return UpdateError(Kind::insecure_address, "no update endpoint is an https address");
}

// The checks run from cheap to costly: address, version and announced size before the request,
// length during and after the transfer, then signature and signed version. The file survives only
// if all of them pass.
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

  // The version has passed parse_version, so it holds only letters, digits, ".", "-" and "+". It
  // therefore cannot add a path separator to the file name.
  const fs::path part = settings_.install_prefix / ("varn-" + release.version + ".part");
  // Removes the .part file on every way out, exceptions included, until `keep` is set. That also
  // clears a leftover of the same name when the request itself fails.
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
      // Tested before the chunk is written: with 1234 bytes announced, the chunk that brings the
      // total to 1235 stops the download. Without an announced size the configured maximum is the
      // limit.
      if (received > (release.size ? *release.size : settings_.max_package_bytes))
        return UpdateError(Kind::wrong_size, "the package is larger than announced");
      if (auto error = out.write_all(std::span<const char>(buffer.data(), count)))
        return io_error("the download could not be written", *error);
      if (on_chunk) on_chunk(count, release.size);
    }
    // The data is synced and the file closed before the signature check reads it again by path, so
    // late write errors show up here.
    if (auto error = out.sync()) return io_error("the download could not be written", *error);
    if (auto error = out.close()) return io_error("the download could not be written", *error);
  } catch (const http::Error& e) {
    return UpdateError(e.kind() == http::ErrorKind::missing_library ? Kind::missing_library : Kind::download, e.what());
  }
  // Too many bytes were caught in the loop, so this finds a transfer that ended early.
  if (release.size && received != *release.size)
    return UpdateError(Kind::wrong_size, "the package has " + std::to_string(received) + " bytes, " +
                                             std::to_string(*release.size) + " were announced");

  auto comment = verify_file_signature(part, release.signature, key_);
  if (!comment) return comment.error();
  auto signed_text = signed_version(comment.value());
  if (!signed_text) return UpdateError(Kind::wrong_version, "the signature carries no version");
  // Compares texts, not precedence, so "0.2.0+1" and "0.2.0" differ. Without this, a correctly
  // signed older package could be announced under a newer number.
  if (*signed_text != release.version)
    return UpdateError(Kind::wrong_version,
                       "the package is signed as version " + *signed_text + ", " + release.version + " was announced");
  // Repeated from check, because the caller hands in the Release and it need not come from there.
  if (*announced <= current_)
    return UpdateError(Kind::wrong_version,
                       "version " + release.version + " is not newer than " + settings_.current_version);
  cleanup.keep = true;
  return VerifiedPackage{part, release.version};
}

// For a downloaded package that will not be installed; install deletes the file itself.
void Updater::discard(const VerifiedPackage& package) const { remove_quietly(package.file); }

// Expects a package that download returned, since neither signature nor version is checked again
// here. The package file is deleted on success and on failure, so another attempt needs a new
// download.
UpdateResult<fs::path> Updater::install(const VerifiedPackage& package) const {
  struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() { remove_quietly(path); }
  } package_file{package.file};

  const fs::path versions = settings_.install_prefix / "versions";
  // Staging lies in the same folder as the target, so the later move is a plain rename and an
  // incomplete version does not appear under its final name.
  const fs::path staging = versions / (".staging-" + package.version);
  const fs::path target = versions / package.version;
  remove_quietly(staging);
  if (auto error = platform::create_folders(staging))
    return io_error("the staging folder could not be created", *error);
  // After the rename below the staging path no longer exists and this removal does nothing; on an
  // earlier return it clears the partly unpacked files.
  struct RemoveStaging {
    fs::path path;
    ~RemoveStaging() { remove_quietly(path); }
  } staging_guard{staging};

  if (auto unpacked = unpack(package.file, staging); !unpacked) return unpacked.error();
  // Checked before the target folder is replaced, so a package without the program changes nothing
  // there.
  if (!platform::is_file(staging / "bin" / "varn"))
    return UpdateError(Kind::unsafe_package, "the package holds no bin/varn");

  // A folder of this version left by an earlier install that never switched over is not in use.
  remove_quietly(target);
  if (auto error = platform::rename_replacing(staging, target))
    return io_error("the new version could not be put in place", *error);

  const fs::path next_link = settings_.install_prefix / "current.new";
  // create_symlink fails on an existing name, so a link left by an interrupted install has to go
  // first.
  remove_quietly(next_link);
  std::error_code linked;
  // The link text is relative ("versions/0.2.0"), so it stays valid if the whole install folder is
  // moved.
  fs::create_symlink(fs::path("versions") / package.version, next_link, linked);
  if (linked) return io_error("the new version could not be linked", linked);
  // Nothing before this step touches `current`. The link is made under another name and renamed
  // over it, so the old link need not be deleted first.
  if (auto error = platform::rename_replacing(next_link, settings_.install_prefix / "current")) {
    remove_quietly(next_link);
    return io_error("the new version could not be switched to", *error);
  }
  (void)platform::sync_directory(settings_.install_prefix);
  // The path leads through `current`, so it names whichever version that link points to, also
  // after later updates.
  return settings_.install_prefix / "current" / "bin" / "varn";
}

}  // namespace varn::update
