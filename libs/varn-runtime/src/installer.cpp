#include "varn/runtime/installer.hpp"

#include "varn/log/log.hpp"
#include "varn/platform/file_io.hpp"
#include "varn/platform/file_lock.hpp"
#include "varn/runtime/archive.hpp"
#include "varn/settings/locations.hpp"

#include <string>

namespace varn::runtime {
namespace {

constexpr std::string_view kLogTarget = "varn_runtime";

void report(const ProgressCallback& progress, JavaStage stage) {
  if (progress) progress(JavaProgress{stage, 0, std::nullopt});
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// The runtime of that release when it is already in place. It must be of the requested
// major like a fresh one: the service may answer a request for one major with a release of
// another, and the folder is found by the release's name.
RuntimeResult<std::optional<java::JavaInstallation>> present_runtime(const std::filesystem::path& target,
                                                                     std::uint32_t major) {
  auto present = java::inspect_java_home(target, java::JavaSource::explicit_);
  if (!present) return std::optional<java::JavaInstallation>();
  if (present->version.major != major) return RuntimeError::wrong_major(present->version.major, major);
  log::info(kLogTarget, "runtime already installed", {{"home", target}});
  return present;
}

RuntimeResult<java::JavaInstallation> refused_or_present(RuntimeResult<std::optional<java::JavaInstallation>> found) {
  if (!found) {
    log::warn(kLogTarget, "managed Java install failed", {{"error", found.error().message()}});
    return std::move(found).error();
  }
  return std::move(*std::move(found).value());
}

// The unpacked runtime is only as good as what its own java says: a release file can claim
// anything, so the runtime is run and must answer with the requested major on a 64-bit
// architecture within the probe's time limit.
RuntimeStatus check_runtime_answers(const std::filesystem::path& home, std::uint32_t major) {
  auto answered = java::query_java_properties(java::java_launcher(home), java::probe_time_limit);
  if (!answered) return RuntimeError::not_java();
  if (answered->version.major != major) return RuntimeError::wrong_major(answered->version.major, major);
  if (!answered->arch || answered->arch->find("64") == std::string::npos) return RuntimeError::not_java();
  return std::nullopt;
}

// Download, unpack, prove and move into place. Leaves the package and the staging folder for
// the caller to remove.
RuntimeResult<java::JavaInstallation> install_release(const TemurinRelease& release, std::uint32_t major,
                                                      const std::filesystem::path& archive,
                                                      const std::filesystem::path& staging,
                                                      const std::filesystem::path& target,
                                                      const ProgressCallback& progress, const JavaService& service) {
  if (progress) progress(JavaProgress{JavaStage::downloading, 0, std::nullopt});
  if (auto error = download_release(release, archive, progress, service)) return std::move(*error);

  report(progress, JavaStage::installing);
  if (auto error = unpack_runtime_archive(archive, staging)) return std::move(*error);

  // The usual package holds one top folder, which is the Java home; otherwise the staging
  // folder itself is the candidate.
  std::error_code error;
  SubfolderWalk walk(staging, error);
  if (error) return RuntimeError::io(platform::IoError::from_error_code(error));
  std::vector<std::filesystem::path> subfolders;
  while (auto next = walk.next_subfolder()) subfolders.push_back(std::move(*next));
  std::filesystem::path home = subfolders.size() == 1 ? subfolders.front() : staging;

  report(progress, JavaStage::checking);
  auto found = java::inspect_java_home(home, java::JavaSource::explicit_);
  if (!found) return RuntimeError::not_java();
  if (found->version.major != major) return RuntimeError::wrong_major(found->version.major, major);
  if (!java::is_64_bit(*found)) return RuntimeError::not_java();
  if (auto refused = check_runtime_answers(home, major)) return std::move(*refused);

  std::filesystem::rename(home, target, error);
  if (error) return RuntimeError::io(platform::IoError::from_error_code(error));
  auto installed = java::inspect_java_home(target, java::JavaSource::explicit_);
  if (!installed) return RuntimeError::not_java();
  return std::move(*installed);
}

}  // namespace

std::optional<std::filesystem::path> runtimes_dir() {
  auto data = settings::resolve_data_dir();
  if (!data) return std::nullopt;
  return *data / "runtimes";
}

RuntimeResult<java::JavaInstallation> install_runtime(std::uint32_t major, const std::filesystem::path& runtimes,
                                                      const ProgressCallback& progress) {
  return install_runtime(major, runtimes, progress, default_java_service());
}

RuntimeResult<java::JavaInstallation> install_runtime(std::uint32_t major, const std::filesystem::path& runtimes,
                                                      const ProgressCallback& progress, const JavaService& service) {
  report(progress, JavaStage::locating);
  auto located = query_latest_release(major, service);
  if (!located) return located.error();
  const TemurinRelease& release = located.value();
  log::info(kLogTarget, "installing a managed Java runtime",
            {{"major", major},
             {"version", release.semver},
             {"url", release.link},
             {"size", release.size ? std::to_string(*release.size) : std::string("none")}});

  const std::filesystem::path target = runtimes / ("temurin-" + release.semver);
  // Someone else's runtime in place: refused, and left where it is.
  auto present = present_runtime(target, major);
  if (!present || *present) return refused_or_present(std::move(present));

  if (auto error = platform::create_folders(runtimes)) return RuntimeError::io(*error);
  // Two installs of one release would share the package, the staging folder and the target.
  // The second waits here; by then the first has usually installed what it came for.
  auto lock = platform::FileLock::acquire(runtimes / (".temurin-" + release.semver + ".lock"));
  if (!lock) return RuntimeError::io(lock.error());
  present = present_runtime(target, major);
  if (!present || *present) return refused_or_present(std::move(present));

  const std::filesystem::path staging = runtimes / (".installing-" + release.semver);
  remove_quietly(staging);
  const std::filesystem::path archive = runtimes / ("." + release.name + ".part");

  auto result = [&]() -> RuntimeResult<java::JavaInstallation> {
    // Whatever goes wrong in here, the package and the staging folder must not stay behind.
    try {
      return install_release(release, major, archive, staging, target, progress, service);
    } catch (const std::exception& e) {
      return RuntimeError::io(platform::IoError::custom(platform::IoErrorKind::other, e.what()));
    }
  }();

  std::error_code ignored;
  std::filesystem::remove(archive, ignored);
  remove_quietly(staging);

  if (result) {
    log::info(kLogTarget, "managed Java runtime installed",
              {{"home", result.value().home}, {"version", result.value().version.full}});
    return result;
  }
  log::warn(kLogTarget, "managed Java install failed", {{"error", result.error().message()}});
  remove_quietly(target);
  return result;
}

std::vector<java::JavaInstallation> list_managed_runtimes(const std::filesystem::path& runtimes) {
  std::vector<java::JavaInstallation> out;
  std::error_code error;
  SubfolderWalk walk(runtimes, error);
  if (error) return out;
  while (auto runtime = walk.next_managed_runtime()) out.push_back(std::move(*runtime));
  return out;
}

SubfolderWalk::SubfolderWalk(const std::filesystem::path& folder, std::error_code& error) : it_(folder, error) {}

std::optional<std::filesystem::path> SubfolderWalk::next_subfolder() {
  const std::filesystem::directory_iterator end;
  while (it_ != end) {
    std::filesystem::path path = it_->path();
    std::error_code status_error;
    auto status = it_->symlink_status(status_error);
    std::error_code step_error;
    it_.increment(step_error);
    if (step_error) it_ = end;
    // symlink_status: a link to a folder is not a real subfolder.
    if (!status_error && std::filesystem::is_directory(status)) return path;
  }
  return std::nullopt;
}

std::optional<java::JavaInstallation> SubfolderWalk::next_managed_runtime() {
  while (auto folder = next_subfolder()) {
    if (auto runtime = java::inspect_java_home(*folder, java::JavaSource::explicit_)) return runtime;
  }
  return std::nullopt;
}

}  // namespace varn::runtime
