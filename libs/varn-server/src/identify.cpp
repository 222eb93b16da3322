/*
 * Works out what a server folder holds by combining three sources: marker files and folders, the
 * most likely server jar, and version_history.json. inspect_server_folder runs the steps in order,
 * and each one fills fields of the identity and adds to its evidence list, whose order is the
 * order the summary shows. The flavor is decided only after the markers and the jar have been
 * read, and the Java requirement only after the Minecraft version is known. Once the path is known
 * to be a folder, whatever can't be read leaves its field at the default instead of failing the
 * whole inspection.
 */
#include "varn/server/identify.hpp"

#include "varn/platform/regular_file.hpp"
#include "varn/platform/unicode.hpp"
#include "varn/server/file_limits.hpp"
#include "varn/server/jar.hpp"
#include "varn/server/version.hpp"

namespace varn::server {

namespace {

namespace fs = std::filesystem;

// The error_code overload keeps a path that can't be examined from throwing; it then counts as not
// being a file.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// substr cuts its length to what is there, so a text shorter than the prefix compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Raw findings from the folder, without judgement: several can be true at once, and decide_flavor
// ranks them.
struct Markers {
  bool paper_global = false;
  bool purpur = false;
  bool folia = false;
  bool spigot = false;
  bool bukkit = false;
  bool velocity = false;
  bool waterfall = false;
  bool bungee_layout = false;
  bool fabric = false;
  bool forge = false;
  bool neoforge = false;
  bool plugins = false;
  bool mods = false;
};

Markers probe_markers(const fs::path& dir) {
  Markers m;
  m.paper_global = is_file(dir / "config" / "paper-global.yml");
  m.purpur = is_file(dir / "purpur.yml") || is_file(dir / "config" / "purpur.yml");
  m.folia = is_file(dir / "config" / "folia-global.yml");
  m.spigot = is_file(dir / "spigot.yml");
  m.bukkit = is_file(dir / "bukkit.yml");
  m.velocity = is_file(dir / "velocity.toml");
  m.waterfall = is_file(dir / "waterfall.yml");
  // Counts only when both the file and the folder are present.
  m.bungee_layout = is_file(dir / "config.yml") && is_folder(dir / "modules");
  m.fabric = is_folder(dir / ".fabric") || is_file(dir / "fabric-server-launcher.properties");
  m.forge = is_folder(dir / "libraries" / "net" / "minecraftforge");
  m.neoforge = is_folder(dir / "libraries" / "net" / "neoforged" / "neoforge");
  m.plugins = is_folder(dir / "plugins");
  m.mods = is_folder(dir / "mods");
  return m;
}

// Expects a lower-cased name. The first matching prefix gives the score; failing that,
// "server.jar" gets 60, another name containing "server" 50, and the rest 0. Only the order of the
// scores matters.
int jar_score(std::string_view n) {
  static constexpr std::pair<std::string_view, int> prefixes[] = {
      {"paper-", 100},    {"purpur-", 99}, {"folia-", 98},           {"velocity-", 97},     {"waterfall-", 96},
      {"bungeecord", 95}, {"spigot-", 94}, {"craftbukkit-", 93},     {"fabric-server", 92}, {"neoforge-", 91},
      {"forge-", 90},     {"quilt-", 89},  {"minecraft_server", 88},
  };
  for (const auto& [prefix, score] : prefixes)
    if (starts_with(n, prefix)) return score;
  // Must stay ahead of the next test, which "server.jar" would also pass.
  if (n == "server.jar") return 60;
  if (contains(n, "server")) return 50;
  return 0;
}

// The extension is exactly "jar": what follows the last ".", which is not the first character.
bool has_jar_extension(const std::string& name) {
  std::size_t dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "jar") == 0;
}

// The highest score wins and size only breaks ties: "paper-1.20.4.jar" (100) beats any
// "server.jar" (60), and of two jars scoring 0 the larger is taken. If size ties as well, the
// first one listed stays, and directory order is not specified. Empty when the folder can't be
// listed or holds no jar.
std::optional<fs::path> choose_jar(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  int best_score = -1;
  std::uintmax_t best_size = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (!has_jar_extension(p.filename().native())) continue;
    int score = jar_score(lowercase_file_name(p));
    // Kept apart from ec, so that a jar whose size can't be read counts as 0 bytes and does not
    // end the listing.
    std::error_code size_ec;
    std::uintmax_t size = it->is_regular_file(size_ec) ? it->file_size(size_ec) : 0;
    if (size_ec) size = 0;
    if (!best || score > best_score || (score == best_score && size > best_size)) {
      best = dir / p.filename();
      best_score = score;
      best_size = size;
    }
  }
  return best;
}

// build holds the whole currentVersion text; the Minecraft version is there only if that text
// names one.
struct VersionFile {
  std::string build;
  std::optional<std::string> minecraft_version;
};

// A file that is missing, too large, not UTF-8, not JSON or without a currentVersion string gives
// nothing, without saying which. From "git-Paper-196 (MC: 1.20.1)" the version is what stands
// between "(MC:" and ")", trimmed: "1.20.1".
std::optional<VersionFile> read_version_history(const fs::path& dir) {
  auto bytes = platform::read_regular_file(dir / "version_history.json", kMaxVersionHistoryBytes);
  if (!bytes || !platform::is_valid_utf8(bytes.value())) return std::nullopt;
  json::Value doc;
  try {
    doc = json::parse(bytes.value());
  } catch (const json::Error&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("currentVersion");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  VersionFile result;
  result.build = it->get<std::string>();
  // A view into result.build, so build must not change while text and rest are in use.
  std::string_view text = result.build;
  std::size_t mc = text.find("(MC:");
  if (mc != std::string_view::npos) {
    std::string_view rest = text.substr(mc + 4);
    // Without a closing bracket find gives npos, and the rest of the text is kept.
    rest = rest.substr(0, rest.find(')'));
    rest = platform::trim_white_space(rest);
    if (!rest.empty()) result.minecraft_version = std::string(rest);
  }
  return result;
}

// The first match wins, so the order of the tests is part of the result. Proxies come first;
// Purpur and Folia are looked for inside the paperclip branch, before Paper is settled on. A
// folder with both the Forge and the NeoForge libraries is NeoForge. A new flavor has to go before
// any test that its folders would also pass. Adds a line to evidence in the paperclip branch only.
ServerFlavor decide_flavor(const Markers& m, const std::optional<JarInfo>& jar, std::vector<std::string>& evidence) {
  // With no jar, or one that could not be read, both texts are empty, so no name or class test
  // matches and the markers alone decide.
  std::string n = jar ? lowercase_file_name(jar->path) : std::string();
  std::string mc = jar && jar->main_class ? *jar->main_class : std::string();
  if (m.velocity || starts_with(n, "velocity")) return ServerFlavor::Velocity;
  if (m.waterfall || starts_with(n, "waterfall")) return ServerFlavor::Waterfall;
  if (contains(mc, "net.md_5.bungee") || m.bungee_layout || contains(n, "bungeecord")) return ServerFlavor::BungeeCord;
  if ((jar && jar->bundler == BundlerKind::Paperclip) || mc == "io.papermc.paperclip.Main") {
    evidence.emplace_back("uses the Paper bundler (paperclip)");
    if (m.purpur || starts_with(n, "purpur")) return ServerFlavor::Purpur;
    if (m.folia || starts_with(n, "folia")) return ServerFlavor::Folia;
    return ServerFlavor::Paper;
  }
  if (contains(mc, "fabricmc") || m.fabric || starts_with(n, "fabric")) return ServerFlavor::Fabric;
  if (contains(mc, "quiltmc") || starts_with(n, "quilt")) return ServerFlavor::Quilt;
  if (m.neoforge || starts_with(n, "neoforge")) return ServerFlavor::NeoForge;
  if (m.forge || starts_with(n, "forge")) return ServerFlavor::Forge;
  if ((m.spigot && !m.paper_global) || starts_with(n, "spigot")) return ServerFlavor::Spigot;
  if (m.bukkit || starts_with(n, "craftbukkit")) return ServerFlavor::CraftBukkit;
  // Vanilla has no marker of its own: it is what remains when the jar carries a version id and
  // there is neither a plugins nor a mods folder.
  if (jar && jar->version_id && !m.plugins && !m.mods) return ServerFlavor::Vanilla;
  return ServerFlavor::Unknown;
}

// A file name need not be valid UTF-8, but the evidence is handed on as text in JSON.
std::string file_name_text(const fs::path& p) { return platform::lossy_utf8(p.filename().native()); }

}  // namespace

// There is no default case, so a compiler that warns about unhandled enumerators points here when
// a flavor is added.
std::string_view flavor_display(ServerFlavor flavor) {
  switch (flavor) {
    case ServerFlavor::Vanilla:
      return "Vanilla";
    case ServerFlavor::Paper:
      return "Paper";
    case ServerFlavor::Purpur:
      return "Purpur";
    case ServerFlavor::Folia:
      return "Folia";
    case ServerFlavor::Spigot:
      return "Spigot";
    case ServerFlavor::CraftBukkit:
      return "CraftBukkit";
    case ServerFlavor::Fabric:
      return "Fabric";
    case ServerFlavor::Forge:
      return "Forge";
    case ServerFlavor::NeoForge:
      return "NeoForge";
    case ServerFlavor::Quilt:
      return "Quilt";
    case ServerFlavor::Velocity:
      return "Velocity";
    case ServerFlavor::Waterfall:
      return "Waterfall";
    case ServerFlavor::BungeeCord:
      return "BungeeCord";
    case ServerFlavor::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

bool is_proxy(ServerFlavor f) {
  return f == ServerFlavor::Velocity || f == ServerFlavor::Waterfall || f == ServerFlavor::BungeeCord;
}

// The default answers false, so a newly added flavor has no plugin support until it is listed
// here.
bool supports_plugins(ServerFlavor f) {
  switch (f) {
    case ServerFlavor::Paper:
    case ServerFlavor::Purpur:
    case ServerFlavor::Folia:
    case ServerFlavor::Spigot:
    case ServerFlavor::CraftBukkit:
    case ServerFlavor::Velocity:
    case ServerFlavor::Waterfall:
    case ServerFlavor::BungeeCord:
      return true;
    default:
      return false;
  }
}

bool supports_mods(ServerFlavor f) {
  return f == ServerFlavor::Fabric || f == ServerFlavor::Forge || f == ServerFlavor::NeoForge ||
         f == ServerFlavor::Quilt;
}

std::string_view requirement_origin_text(RequirementOrigin origin) {
  switch (origin) {
    case RequirementOrigin::DeclaredByJar:
      return "declared by the server jar";
    case RequirementOrigin::InferredFromVersion:
      return "inferred from the Minecraft version";
  }
  return {};
}

// The steps run from old to new, so each test relies on the earlier ones having failed. "1.16.5"
// needs 8 to 16, "1.20.4" needs 17 or later, and "1.20.5" needs 21 or later. An empty maximum
// means no upper limit.
std::optional<JavaRequirement> java_for_minecraft_version(std::string_view minecraft_version) {
  auto version = parse_minecraft_version(minecraft_version);
  if (!version) return std::nullopt;
  JavaRequirement r;
  r.origin = RequirementOrigin::InferredFromVersion;
  if (std::holds_alternative<YearBasedVersion>(*version)) {
    r.minimum = 21;
    return r;
  }
  const auto& v = std::get<ReleaseVersion>(*version);
  if (v.minor <= 15) {
    r.minimum = 8;
    r.maximum = 11;
  } else if (v.minor == 16) {
    r.minimum = 8;
    r.maximum = 16;
  } else if (v.minor == 17) {
    r.minimum = 16;
    r.maximum = 17;
  } else if (v.minor <= 19 || (v.minor == 20 && v.patch <= 4)) {
    r.minimum = 17;
  } else {
    r.minimum = 21;
  }
  return r;
}

platform::IoResult<ServerIdentity> inspect_server_folder(const fs::path& folder) {
  if (!is_folder(folder))
    return platform::IoError::custom(platform::IoErrorKind::not_found,
                                     "not a directory: " + platform::lossy_utf8(folder.native()));

  ServerIdentity id;
  id.directory = folder;
  Markers markers = probe_markers(folder);

  id.jar = choose_jar(folder);
  // Differs from id.jar: that is the path chosen, this is what was read from it. The path can be
  // set while this stays empty.
  std::optional<JarInfo> jar;
  if (!id.jar) {
    id.evidence.emplace_back("no server jar found in this directory");
  } else {
    auto inspected = inspect_server_jar(*id.jar);
    if (inspected) {
      jar = std::move(inspected.value());
    } else {
      id.evidence.push_back("could not read " + file_name_text(*id.jar) + ": " + inspected.error().message());
    }
    id.evidence.push_back("server jar: " + file_name_text(*id.jar));
  }

  auto history = read_version_history(folder);
  if (history) {
    id.build = history->build;
    id.evidence.push_back("version_history.json reports " + history->build);
  }

  // The jar's own version goes before the history file, which is used only when the jar gives
  // none.
  if (jar && jar->version_id) {
    id.minecraft_version = jar->version_id;
  } else if (history && history->minecraft_version) {
    id.minecraft_version = history->minecraft_version;
  }

  if (jar) {
    if (jar->version_id) id.evidence.push_back("version.json in the jar reports Minecraft " + *jar->version_id);
    if (jar->java_major) id.evidence.push_back("the jar declares it needs Java " + std::to_string(*jar->java_major));
    if (jar->main_class) id.evidence.push_back("Main-Class is " + *jar->main_class);
  }

  // Called at this point because it may add its paperclip line, which then follows the Main-Class
  // line in the evidence.
  id.flavor = decide_flavor(markers, jar, id.evidence);

  if (markers.paper_global) id.evidence.emplace_back("config/paper-global.yml present");
  if (markers.purpur) id.evidence.emplace_back("purpur.yml present");
  if (markers.folia) id.evidence.emplace_back("config/folia-global.yml present");
  if (markers.velocity) id.evidence.emplace_back("velocity.toml present");
  if (markers.waterfall) id.evidence.emplace_back("waterfall.yml present");
  if (markers.fabric) id.evidence.emplace_back("Fabric launcher files present");
  if (markers.forge) id.evidence.emplace_back("libraries/net/minecraftforge present");
  if (markers.neoforge) id.evidence.emplace_back("libraries/net/neoforged/neoforge present");
  if (markers.plugins) id.evidence.emplace_back("plugins/ directory present");
  if (markers.mods) id.evidence.emplace_back("mods/ directory present");

  fs::path properties_file = folder / "server.properties";
  if (is_file(properties_file)) {
    id.evidence.emplace_back("server.properties present");
    // If the file can't be read the properties stay empty, so the world name keeps its default and
    // the port becomes null.
    if (auto props = read_properties(properties_file)) id.properties = std::move(props.value());
  }
  // A missing or blank level-name keeps "world". Trimming serves only for this test; the name is
  // stored as written.
  if (const std::string* level = find_property(id.properties, "level-name");
      level && !platform::trim_white_space(*level).empty())
    id.world_name = *level;
  // A name that leads out of the folder names no world of this server: nothing is probed there.
  id.has_world = is_confined_level_name(id.world_name) && is_file(folder / id.world_name / "level.dat");

  bool has_declared = jar && jar->java_major.has_value();
  std::uint32_t declared = has_declared ? *jar->java_major : 0;
  auto inferred = id.minecraft_version ? java_for_minecraft_version(*id.minecraft_version) : std::nullopt;
  if (inferred && has_declared) {
    // The minimum comes from the jar, the maximum from the version table. A jar declaring 16 for
    // 1.17.1 gives 16 to 17; one declaring 21 would give 21 to 17, so the maximum is dropped.
    JavaRequirement r{declared, inferred->maximum, RequirementOrigin::DeclaredByJar};
    // No runtime satisfies a maximum below the declared minimum; the jar's own claim wins.
    if (r.maximum && *r.maximum < r.minimum) r.maximum.reset();
    id.java = r;
  } else if (inferred) {
    id.java = inferred;
  } else if (has_declared) {
    id.java = JavaRequirement{declared, std::nullopt, RequirementOrigin::DeclaredByJar};
  }

  id.plugin_count = count_jars(folder / "plugins");
  id.mod_count = count_jars(folder / "mods");
  return id;
}

// Both slashes separate parts on every platform. A part is refused only if it is exactly "..", so
// "a/../b" fails even though it would stay inside, while "..world" passes. An empty name is
// accepted. Only the text is checked; the disk is not consulted.
bool is_confined_level_name(std::string_view name) {
  if (name.empty()) return true;
  if (name.front() == '/' || name.front() == '\\') return false;
  // "C:world" and "C:\world" name a drive, not a folder here.
  if (name.size() >= 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return false;
  std::size_t start = 0;
  // After a trailing slash start equals the size; substr allows that and gives an empty part, and
  // the next start ends the loop.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Starts from an array value, so no evidence gives [] and not null.
json::Value serialize_summary_evidence(const ServerIdentity& identity) {
  json::Value out = json::Value::array();
  for (const auto& e : identity.evidence) out.push_back(e);
  return out;
}

// Null also covers a port that is no number or does not fit 16 bits, such as 70000.
json::Value serialize_summary_port(const ServerIdentity& identity) {
  auto port = server_port(identity.properties);
  return port ? json::Value(*port) : json::Value(nullptr);
}

}  // namespace varn::server
