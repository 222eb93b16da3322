/*
 * Turns an identified server into the summary shown for it, and that summary into JSON. Building
 * comes first: it copies the identity's facts, reads a few settings from its properties and, when
 * a Java requirement is known, picks a matching runtime from the installations. Serializing then
 * works from the summary alone, adding what follows from the flavor and writing null for values
 * that are not there. The EULA word is worked out separately and handed to the builder by its
 * caller.
 */
#include "shared/server/summary.hpp"

#include <string_view>
#include <variant>

#include "shared/server/wording.hpp"
#include "varn/java/choice.hpp"
#include "varn/platform/paths.hpp"
#include "varn/server/eula.hpp"
#include "varn/server/properties.hpp"

namespace varn::desktop::shared {

namespace {

// Copies the text, so the result does not depend on how long the properties live. A key that is
// not there gives an empty result, not the catalogue's default.
std::optional<std::string> value_of(const server::ServerProperties& properties, std::string_view key) {
  if (const std::string* value = server::find_property(properties, key)) return *value;
  return std::nullopt;
}

// Tests whether a value is present, not what it is: a stored 0 or empty string is written as such
// and only a missing value becomes null.
template <class T>
json::Value or_null(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

}  // namespace

std::string eula_word(const std::filesystem::path& folder) {
  auto status = server::read_eula(folder);
  // A failed read is kept apart from "absent", which is a status the read itself reported.
  if (!status) return "unknown";
  switch (status.value()) {
    case server::EulaStatus::Accepted:
      return "accepted";
    case server::EulaStatus::Declined:
      return "declined";
    case server::EulaStatus::Absent:
      return "absent";
  }
  return "unknown";
}

// Fills one of two shapes: version and home when a runtime was picked, possibly with a warning, or
// a problem with can_install set when none was. The source and the required version are there in
// both.
JavaChoice make_java_choice(const server::JavaRequirement& requirement,
                            std::span<const java::JavaInstallation> installations) {
  JavaChoice choice;
  choice.source = std::string(server::requirement_origin_text(requirement.origin));
  choice.required = requirement.minimum;
  auto picked = java::select_runtime(installations, requirement);
  if (const auto* chosen = std::get_if<java::ChosenRuntime>(&picked)) {
    choice.version = chosen->runtime->version.full;
    choice.home = platform::path_display(chosen->runtime->home);
    // A runtime that is too new is still used and only warned about. The maximum is tested as well
    // because the warning text dereferences it.
    if (chosen->too_new && requirement.maximum)
      choice.warning = java_too_new_warning(*requirement.maximum, chosen->runtime->version.major);
    return choice;
  }
  const auto& missing = std::get<java::MissingRuntime>(picked);
  choice.can_install = true;
  choice.problem = missing_java_problem(missing);
  return choice;
}

ServerSummary build_server_summary(const server::ServerIdentity& identity, std::string eula,
                                   std::span<const java::JavaInstallation> installations, std::optional<std::string> id,
                                   std::string name) {
  ServerSummary s;
  // Without a known requirement the choice stays unset, and the JSON then has null for "java".
  if (identity.java) s.java = make_java_choice(*identity.java, installations);
  s.directory = platform::path_display(identity.directory);
  s.flavor = identity.flavor;
  s.minecraft_version = identity.minecraft_version;
  s.build = identity.build;
  s.world_name = identity.world_name;
  s.has_world = identity.has_world;
  s.plugin_count = identity.plugin_count;
  s.mod_count = identity.mod_count;
  s.port = server::server_port(identity.properties);
  s.max_players = server::max_players(identity.properties);
  s.motd = value_of(identity.properties, "motd");
  s.difficulty = value_of(identity.properties, "difficulty");
  s.view_distance = server::view_distance(identity.properties);
  s.eula = std::move(eula);
  s.evidence = identity.evidence;
  s.id = std::move(id);
  s.name = std::move(name);
  return s;
}

json::Value serialize_summary_java(const JavaChoice& choice) {
  json::Value out = json::Value::object();
  out["required"] = choice.required;
  out["source"] = choice.source;
  out["version"] = or_null(choice.version);
  out["home"] = or_null(choice.home);
  out["warning"] = or_null(choice.warning);
  out["problem"] = or_null(choice.problem);
  out["canInstall"] = choice.can_install;
  return out;
}

json::Value serialize_server_summary(const ServerSummary& s) {
  json::Value out = json::Value::object();
  out["id"] = or_null(s.id);
  out["directory"] = s.directory;
  out["name"] = s.name;
  out["flavor"] = std::string(server::flavor_display(s.flavor));
  out["isProxy"] = server::is_proxy(s.flavor);
  out["supportsPlugins"] = server::supports_plugins(s.flavor);
  out["supportsMods"] = server::supports_mods(s.flavor);
  out["minecraftVersion"] = or_null(s.minecraft_version);
  out["build"] = or_null(s.build);
  out["worldName"] = s.world_name;
  out["hasWorld"] = s.has_world;
  out["pluginCount"] = s.plugin_count;
  out["modCount"] = s.mod_count;
  out["port"] = or_null(s.port);
  out["maxPlayers"] = or_null(s.max_players);
  out["motd"] = or_null(s.motd);
  out["difficulty"] = or_null(s.difficulty);
  out["viewDistance"] = or_null(s.view_distance);
  out["eula"] = s.eula;
  out["java"] = s.java ? serialize_summary_java(*s.java) : json::Value(nullptr);
  json::Value evidence = json::Value::array();
  for (const auto& e : s.evidence) evidence.push_back(e);
  out["evidence"] = std::move(evidence);
  return out;
}

}  // namespace varn::desktop::shared
