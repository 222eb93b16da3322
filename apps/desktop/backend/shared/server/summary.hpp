// ServerSummary: what the front-end shows about one server folder (the open server's
// dashboard, the preview of a folder before adopting it), with its JavaChoice: which Java
// the server would get and why. Building one only reads (eula.txt is the one file it
// opens) and never fails; what could not be found is null, "unknown" or a problem text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varn/java/install.hpp"
#include "varn/json/text.hpp"
#include "varn/server/identify.hpp"

namespace varn::desktop::shared {

struct JavaChoice {
  std::uint32_t required = 0;
  std::string source;                  // requirement_origin_text of the requirement
  std::optional<std::string> version;  // the chosen runtime's full version text
  std::optional<std::string> home;     // its home folder as display text
  std::optional<std::string> warning;  // chosen runtime newer than the known maximum
  std::optional<std::string> problem;  // no runtime qualifies
  bool can_install = false;            // exactly when no runtime qualifies
};

struct ServerSummary {
  std::optional<std::string> id;  // null for a preview
  std::string directory;
  std::string name;
  server::ServerFlavor flavor = server::ServerFlavor::Unknown;
  std::optional<std::string> minecraft_version;
  std::optional<std::string> build;
  std::string world_name;
  bool has_world = false;
  std::uint64_t plugin_count = 0;
  std::uint64_t mod_count = 0;
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> max_players;
  std::optional<std::string> motd;
  std::optional<std::string> difficulty;
  std::optional<std::uint32_t> view_distance;
  std::string eula;  // "accepted", "declined", "absent" or "unknown"
  std::optional<JavaChoice> java;
  std::vector<std::string> evidence;
};

// The automatic choice over the runtimes for the requirement, in the user's words.
JavaChoice make_java_choice(const server::JavaRequirement& requirement,
                            std::span<const java::JavaInstallation> installations);

// The summary's EULA word: "accepted", "declined", "absent", or "unknown" when eula.txt cannot
// be read. It reads the file: call it on the blocking pool.
std::string eula_word(const std::filesystem::path& folder);

// `eula` is the folder's eula_word, read beforehand on the blocking pool.
ServerSummary build_server_summary(const server::ServerIdentity& identity, std::string eula,
                                   std::span<const java::JavaInstallation> installations, std::optional<std::string> id,
                                   std::string name);

// {"required","source","version","home","warning","problem","canInstall"}, in that order.
json::Value serialize_summary_java(const JavaChoice& choice);
// The summary object with its keys in their fixed order; "java" is null without a choice.
json::Value serialize_server_summary(const ServerSummary& summary);

}  // namespace varn::desktop::shared
