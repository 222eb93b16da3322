/*
 * Holds the table of known server.properties settings and uses it to check values and describe
 * them as JSON. The table is built once and shared: a lookup hands out a pointer into it, and the
 * record's kind then decides both how a value is checked and which fields its JSON carries. The
 * checks answer with refusal text, or with nothing when the value is accepted. Reading the file
 * does not consult the table, so its defaults are not filled in there, and the world folder name
 * is worked out from the file with fallbacks of its own.
 */
#include "shared/server/properties_catalogue.hpp"

#include <charconv>
#include <limits>

#include "core/error.hpp"
#include "shared/server/wording.hpp"
#include "varn/platform/unicode.hpp"
#include "varn/server/identify.hpp"

namespace fs = std::filesystem;

namespace varn::desktop::shared {

namespace {

using C = PropertyCategory;

// These four builders keep a kind and its details in step: the bounds count only for integer and
// the options only for choice. The rest stay zero or empty, and code that branches on the type
// does not read them.
PropertyKind toggle() { return {PropertyKindType::toggle, 0, 0, {}}; }
PropertyKind text() { return {PropertyKindType::text, 0, 0, {}}; }
PropertyKind integer(std::int64_t min, std::int64_t max) { return {PropertyKindType::integer, min, max, {}}; }
// The options are views and not copies, so the text behind them has to outlive the catalogue. The
// string literals passed below do.
PropertyKind choice(std::vector<std::string_view> options) {
  return {PropertyKindType::choice, 0, 0, std::move(options)};
}

// The array's size is fixed by kPropertyCount, so the two have to change together. One record too
// many does not compile, while one too few leaves a blank record with an empty key at the end.
// Defaults are written as text in the form the file uses, and nothing here checks a default
// against its own kind.
std::array<PropertySpec, kPropertyCount> make_catalogue() {
  return {{
      {text(), "level-name", "World folder",
       "The folder the world is saved in. Changing this to a name that does not exist makes the server generate a "
       "brand new world, leaving the old one untouched on disk.",
       "world", std::nullopt, C::World},
      {text(), "level-seed", "Seed",
       "Determines the terrain that gets generated. Only has an effect on a world that has not been generated yet.", "",
       std::nullopt, C::World},
      {choice({"survival", "creative", "adventure", "spectator"}), "gamemode", "Default game mode",
       "What mode players start in when they first join.", "survival", std::nullopt, C::World},
      {choice({"peaceful", "easy", "normal", "hard"}), "difficulty", "Difficulty",
       "How dangerous the world is. On peaceful, hostile mobs do not spawn at all.", "easy", std::nullopt, C::World},
      {toggle(), "hardcore", "Hardcore",
       "Death is permanent: players are put into spectator mode and cannot respawn. Also forces difficulty to hard.",
       "false", std::nullopt, C::World},
      {toggle(), "pvp", "Player versus player", "Whether players can damage each other directly.", "true", std::nullopt,
       C::World},
      {toggle(), "allow-nether", "Allow the Nether",
       "Whether Nether portals work. Turning this off does not delete an existing Nether, it just makes it "
       "unreachable.",
       "true", std::nullopt, C::World},
      {toggle(), "spawn-monsters", "Spawn hostile mobs", "Whether hostile mobs spawn naturally.", "true", std::nullopt,
       C::World},
      {toggle(), "spawn-animals", "Spawn animals", "Whether passive animals spawn naturally.", "true", std::nullopt,
       C::World},
      {toggle(), "generate-structures", "Generate structures",
       "Whether villages, temples, strongholds and the rest appear in newly generated terrain.", "true", std::nullopt,
       C::World},
      {integer(1, 1000), "max-players", "Maximum players", "How many players can be connected at once.", "20",
       "Memory use grows with players online. Raising this without raising the server's memory is a common cause "
       "of lag.",
       C::Players},
      {text(), "motd", "Server list message", "The line shown beneath the server name in a player's multiplayer list.",
       "A Minecraft Server", std::nullopt, C::Players},
      {toggle(), "white-list", "Whitelist", "When on, only players you have explicitly allowed can join.", "false",
       "The simplest effective protection for a small private server.", C::Players},
      {integer(0, 600), "player-idle-timeout", "Idle kick (minutes)", "Kicks players who have not moved for this long.",
       "0", "0 disables it entirely.", C::Players},
      {toggle(), "allow-flight", "Allow flight",
       "Permits flight from mods and plugins in survival mode. With this off, the server kicks players it believes "
       "are flying.",
       "false", "Turn on if players are being kicked for flying while using a legitimate mod.", C::Players},
      {integer(1, 65535), "server-port", "Port",
       "The port players connect to. Changing it means everyone has to include the new port in the address.", "25565",
       "25565 is the default players' clients assume.", C::Network},
      {text(), "server-ip", "Bind address",
       "Which network interface to listen on. Leave blank to listen on all of them, which is almost always what you "
       "want.",
       "", std::nullopt, C::Network},
      {toggle(), "online-mode", "Verify player accounts",
       "Checks every player against Mojang's authentication servers. With this off the server cannot tell who "
       "anyone is, so usernames can be freely impersonated.",
       "true",
       "Leave on. Turn it off only behind a proxy that authenticates for you, or on an isolated private network.",
       C::Network},
      {integer(-1, 1500), "network-compression-threshold", "Compression threshold",
       "Packets larger than this many bytes are compressed. Lower values save bandwidth and cost CPU.", "256",
       "On a local network, -1 disables compression and reduces latency.", C::Network},
      {toggle(), "enable-query", "Enable query protocol",
       "Lets external tools ask the server for its player count and version.", "false", std::nullopt, C::Network},
      {toggle(), "enable-rcon", "Enable remote console",
       "Allows sending console commands over the network. VARN does not need this to manage a server it launched "
       "itself.",
       "false", "Leave off unless something else needs it. It is a remote command channel.", C::Network},
      {integer(2, 32), "view-distance", "View distance (chunks)",
       "How far players can see. This is the single most expensive setting on the server: cost grows roughly with "
       "the square of the value.",
       "10", "8 to 10 suits most servers. Dropping from 12 to 8 is the fastest way to recover a struggling server.",
       C::Performance},
      {integer(3, 32), "simulation-distance", "Simulation distance (chunks)",
       "How far from a player the world actually ticks -- mobs move, crops grow, redstone runs. Chunks beyond this "
       "are visible but frozen.",
       "10",
       "Usually worth setting below view distance. Players notice distant frozen mobs far less than they notice "
       "lag.",
       C::Performance},
      {integer(10, 1000), "entity-broadcast-range-percentage", "Entity broadcast range",
       "How far away entities are sent to players, as a percentage of the normal range. Lower values cut network "
       "traffic on busy servers.",
       "100", std::nullopt, C::Performance},
      {integer(-1, 600000), "max-tick-time", "Watchdog timeout (ms)",
       "The server kills itself if a single tick takes longer than this, on the assumption it has deadlocked.", "60000",
       "-1 disables the watchdog. Useful while diagnosing a slow server that is being killed before it can finish a "
       "long tick.",
       C::Performance},
      {toggle(), "sync-chunk-writes", "Synchronous chunk writes",
       "Flushes chunk saves to disk immediately. Safer against sudden power loss, noticeably slower on some "
       "systems.",
       "true", std::nullopt, C::Performance},
      {integer(0, 1000), "spawn-protection", "Spawn protection (blocks)",
       "Radius around spawn that non-operators cannot build in.", "16", "0 removes the protection entirely.",
       C::Security},
      {toggle(), "enable-command-block", "Enable command blocks",
       "Whether command blocks work in the world. They can run commands with operator-level power.", "false",
       std::nullopt, C::Security},
      {integer(1, 4), "op-permission-level", "Operator permission level",
       "How much power operators get: 1 bypasses spawn protection, 4 allows every command including stopping the "
       "server.",
       "4", std::nullopt, C::Security},
      {toggle(), "enforce-secure-profile", "Require signed chat",
       "Requires players to have a Mojang-signed profile for chat. Players without one cannot join.", "true",
       std::nullopt, C::Security},
      {toggle(), "broadcast-console-to-ops", "Show console commands to operators",
       "Whether commands run from the console are echoed to online operators.", "true", std::nullopt, C::Security},
  }};
}

// An optional sign and ASCII digits, inside the signed 64-bit range.
std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  // The sign is split off first so that the digits can be checked by themselves: "-42" sets
  // negative and leaves "42".
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Catches empty text and also a lone sign such as "-", which the digit loop below would let
  // through.
  if (digits.empty()) return std::nullopt;
  // Needed although from_chars parses the text as well, because from_chars accepts a minus of its
  // own: without this loop "+-5" would be read as -5.
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Read with the sign so that the lowest value fits.
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t n = 0;
  // A leading plus has been dropped by now, since from_chars does not take one. A number beyond 64
  // bits comes back as an error in ec, so 9223372036854775808 is refused while
  // -9223372036854775808 is read.
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), n);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string_view property_category_name(PropertyCategory category) {
  switch (category) {
    case C::World:
      return "World";
    case C::Players:
      return "Players";
    case C::Network:
      return "Network";
    case C::Performance:
      return "Performance";
    case C::Security:
      return "Security";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, so a
  // compiler can warn when a new category is not handled.
  return "World";
}

const std::array<PropertySpec, kPropertyCount>& property_catalogue() {
  // Initialized on the first call, and only once even when several threads arrive together. It is
  // const and lives until the program ends, which is what keeps the pointers from
  // find_property_spec valid.
  static const std::array<PropertySpec, kPropertyCount> catalogue = make_catalogue();
  return catalogue;
}

// Scans the records in order and returns the first match, so a second record with the same key
// would never be found. Letter case counts: "PVP" does not find "pvp".
const PropertySpec* find_property_spec(std::string_view key) {
  for (const PropertySpec& spec : property_catalogue())
    if (spec.key == key) return &spec;
  return nullptr;
}

// A filled result is the refusal and an empty one means accepted, so testing it like a success
// flag gives the opposite answer. The value itself is not changed or normalized here.
std::optional<std::string> check_property_value(const PropertySpec& spec, std::string_view value) {
  switch (spec.kind.type) {
    case PropertyKindType::toggle:
      // Compared exactly, without trimming: "TRUE" and " true" are both refused.
      if (value == "true" || value == "false") return std::nullopt;
      return not_a_toggle_refusal(spec.label);
    case PropertyKindType::integer: {
      // Surrounding white space is ignored for numbers only, so " 25565 " passes for the port. The
      // caller still holds the untrimmed text.
      auto n = parse_whole_number(platform::trim_white_space(value));
      if (!n) return not_a_whole_number_refusal(spec.label);
      // Both ends are allowed. For server-port, 1 and 65535 pass while 0 and 65536 are refused.
      if (*n < spec.kind.min || *n > spec.kind.max)
        return out_of_range_refusal(spec.label, spec.kind.min, spec.kind.max);
      return std::nullopt;
    }
    case PropertyKindType::choice:
      for (std::string_view option : spec.kind.options)
        if (option == value) return std::nullopt;
      return not_a_choice_refusal(spec.label, value);
    case PropertyKindType::text:
      // A properties file holds one entry per line, so a line break inside a value could begin
      // another entry. Either character is enough to refuse it, and empty text is accepted.
      if (value.find('\n') == std::string_view::npos && value.find('\r') == std::string_view::npos) return std::nullopt;
      return line_break_refusal(spec.label);
  }
  return std::nullopt;
}

// Toggle and text carry nothing but their type. The bounds and options appear only for the kinds
// that use them, so a reader has to look at "type" first.
json::Value property_kind_to_json(const PropertyKind& kind) {
  json::Value out = json::Value::object();
  switch (kind.type) {
    case PropertyKindType::toggle:
      out["type"] = "toggle";
      break;
    case PropertyKindType::integer:
      out["type"] = "integer";
      out["min"] = kind.min;
      out["max"] = kind.max;
      break;
    case PropertyKindType::choice: {
      out["type"] = "choice";
      json::Value options = json::Value::array();
      for (std::string_view o : kind.options) options.push_back(std::string(o));
      out["options"] = std::move(options);
      break;
    }
    case PropertyKindType::text:
      out["type"] = "text";
      break;
  }
  return out;
}

// The value is passed in as it is and is neither checked nor replaced by the default here. Both go
// out side by side, so choosing the default for a key that is not in the file is up to the caller.
json::Value property_view_to_json(const PropertySpec& spec, std::string_view value) {
  json::Value out = json::Value::object();
  out["key"] = std::string(spec.key);
  out["label"] = std::string(spec.label);
  out["description"] = std::string(spec.description);
  out["category"] = std::string(property_category_name(spec.category));
  out["kind"] = property_kind_to_json(spec.kind);
  out["default"] = std::string(spec.default_value);
  // The key is written even without a recommendation, as null, so that each record has the same
  // set of fields.
  out["recommendation"] = spec.recommendation ? json::Value(std::string(*spec.recommendation)) : json::Value(nullptr);
  out["value"] = std::string(value);
  return out;
}

Result<server::ServerProperties> read_server_properties(const fs::path& folder) {
  const fs::path file = folder / "server.properties";
  std::error_code ec;
  // With the error code overload a failed lookup gives false instead of throwing, and so takes the
  // same path as a missing file: empty properties and no error.
  if (!fs::is_regular_file(file, ec)) return server::ServerProperties{};
  auto read = server::read_properties(file);
  if (read) return std::move(read.value());
  return unreadable_properties_error(read.error());
}

// Stricter than the check in world_folder_name, which judges a name already stored in the file:
// this one also turns down any slash or backslash, so "worlds/main" is refused here whatever the
// confinement check says about it.
std::optional<std::string> level_name_refusal(std::string_view name) {
  if (name.find_first_of("/\\") == std::string_view::npos && name != ".." && server::is_confined_level_name(name))
    return std::nullopt;
  // The lookup result is used without a null test, which relies on the catalogue holding a
  // "level-name" record. Renaming or removing that record means changing this line too.
  return not_a_plain_folder_name_refusal(find_property_spec("level-name")->label);
}

// The two fallbacks differ: "world" stands for a name that is not given or cannot be read, while
// an empty result means a name was given but must not be followed. Callers have to handle the
// empty result and not replace it with "world".
std::optional<std::string> world_folder_name(const fs::path& folder) {
  auto properties = read_server_properties(folder);
  if (!properties) return std::string("world");
  const std::string* level = server::find_property(*properties, "level-name");
  // Trimming serves only this test for blank text. A stored name such as "my world " is returned
  // below with its trailing space, because the folder on disk is looked up by the exact name.
  if (!level || platform::trim_white_space(*level).empty()) return std::string("world");
  if (!server::is_confined_level_name(*level)) return std::nullopt;
  return *level;
}

}  // namespace varn::desktop::shared
