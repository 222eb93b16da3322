#include "varn/provision/provision.hpp"

#include "varn/log/log.hpp"
#include "varn/server/properties.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

namespace varn::provision {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeader = "#Minecraft server properties\n#Created by VARN\n";

std::string flag(bool value) { return value ? "true" : "false"; }

// The server refuses a simulation distance below 3; above 10 it costs more than it gives.
constexpr std::uint32_t kMinSimulationDistance = 3;
constexpr std::uint32_t kMaxSimulationDistance = 10;

server::ServerProperties initial_properties(const NewServerSpec& spec) {
  server::ServerProperties props = server::parse_properties(kHeader);
  server::set_property(props, "level-name", spec.levelName);
  server::set_property(props, "level-seed", spec.seed);
  server::set_property(props, "server-port", std::to_string(spec.port));
  server::set_property(props, "max-players", std::to_string(spec.maxPlayers));
  server::set_property(props, "motd", spec.motd);
  server::set_property(props, "difficulty", spec.difficulty);
  server::set_property(props, "gamemode", spec.gamemode);
  server::set_property(props, "online-mode", flag(spec.onlineMode));
  server::set_property(props, "pvp", flag(spec.pvp));
  server::set_property(props, "hardcore", flag(spec.hardcore));
  server::set_property(props, "view-distance", std::to_string(spec.viewDistance));
  server::set_property(props, "simulation-distance",
                       std::to_string(std::clamp(spec.viewDistance, kMinSimulationDistance, kMaxSimulationDistance)));
  server::set_property(props, "white-list", "false");
  server::set_property(props, "spawn-protection", "16");
  server::set_property(props, "enable-command-block", "false");
  return props;
}

// Refuses anything but a missing path or an empty folder.
// Answers whether the folder was already there.
bool check_folder(const fs::path& dir) {
  std::error_code ec;
  fs::file_status st = fs::status(dir, ec);
  if (st.type() == fs::file_type::not_found) return false;
  // Something may be there that we cannot see: never build over (or later remove) it.
  if (ec) throw ProvisionError::io(platform::IoError::from_error_code(ec));
  if (st.type() != fs::file_type::directory) throw ProvisionError::not_empty(dir);
  fs::directory_iterator it(dir, ec);
  if (ec) throw ProvisionError::io(platform::IoError::from_error_code(ec));
  if (it != fs::directory_iterator()) throw ProvisionError::not_empty(dir);
  return true;
}

// The outermost folder on the way to `dir` that does not exist yet.
fs::path first_missing(const fs::path& dir) {
  fs::path missing = dir;
  for (fs::path p = dir.parent_path(); !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(p, ec) || ec) break;
    missing = p;
    if (p == p.parent_path()) break;
  }
  return missing;
}

// Undoes a failed provisioning: only what this call made. Errors here never replace the first one.
class Undo {
 public:
  // `created_root`: the outermost folder this call made on the way to `dir`; empty when
  // `dir` was there already (then only the files it wrote are removed).
  Undo(fs::path dir, fs::path created_root) : dir_(std::move(dir)), created_root_(std::move(created_root)) {}
  void wrote(fs::path file) { files_.push_back(std::move(file)); }
  void dismiss() { armed_ = false; }
  ~Undo() {
    if (!armed_ || dir_.empty()) return;
    std::error_code ec;
    if (created_root_.empty()) {
      for (const auto& f : files_) fs::remove(f, ec);
    } else {
      fs::remove_all(dir_, ec);
      // Parents made for it go too, while they are empty.
      if (!ec && created_root_ != dir_) {
        for (fs::path p = dir_.parent_path(); !p.empty(); p = p.parent_path()) {
          std::error_code ignored;
          if (!fs::remove(p, ignored) || p == created_root_) break;
        }
      }
    }
    if (ec) {
      log::warn("varn_provision", "could not remove what a failed server creation left",
                {{"path", dir_}, {"error", ec.message()}});
    }
  }

 private:
  fs::path dir_;
  fs::path created_root_;
  std::vector<fs::path> files_;
  bool armed_ = true;
};

// Makes the folder's parents and then the folder itself, which must not be there yet: when
// another creation made it first, that one owns it and this one refuses as not empty.
// Answers the outermost folder made.
fs::path create_folder_exclusively(const fs::path& given) {
  fs::path dir = given;
  if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();  // a trailing separator
  fs::path root = first_missing(dir);
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) throw ProvisionError::io(platform::IoError::from_error_code(ec));
  if (!fs::create_directory(dir, ec)) {
    if (ec) throw ProvisionError::io(platform::IoError::from_error_code(ec));
    throw ProvisionError::not_empty(dir);
  }
  return root;
}

}  // namespace

CreatedServer provision_server(const Services& services, const NewServerSpec& spec, const Progress& progress) {
  const fs::path& dir = spec.directory;
  const bool existed = check_folder(dir);
  // The clean-up is armed only once this call owns the folder.
  Undo undo(dir, existed ? fs::path() : create_folder_exclusively(dir));

  ServerDownload download = resolve_server_download(services, spec.source, spec.minecraftVersion);
  if (is_plain_file_name(download.file_name)) {
    undo.wrote(dir / (download.file_name + ".part"));
    undo.wrote(dir / download.file_name);
  }
  fs::path jar = download_verified(services, download, dir, progress);

  fs::path properties = dir / "server.properties";
  undo.wrote(properties);
  if (auto error = server::write_properties(initial_properties(spec), properties)) {
    throw ProvisionError::io(*error);
  }

  undo.dismiss();
  return CreatedServer{dir, jar, download.minecraft_version, download.build, download.source};
}

}  // namespace varn::provision
