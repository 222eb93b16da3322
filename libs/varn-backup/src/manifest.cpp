/*
 * Turns a backup record into JSON text and back, answering bad input with an error value instead
 * of an exception. Both directions walk one ordered table of keys, in which a field's index picks
 * its key, its conversion and its place in the array form. Writing produces an object. Reading
 * takes an object or an array, starts from a record of defaults and overwrites it field by field,
 * and the helpers throw a private type that the reader catches and turns into its error. Objects
 * are scanned a second time for repeated keys before their fields are read.
 */
#include "varn/backup/manifest.hpp"

#include "varn/json/json.hpp"

#include <array>
#include <set>

namespace varn::backup {
namespace {

// The order is part of the format: an index here is also the position in the array form, the case
// number in read_field and field_value, and the slot in kRequiredInObject. Moving a key or
// inserting one in the middle changes how existing arrays are read, so all four places must change
// together.
constexpr std::array<std::string_view, 15> kKeys = {
    "schema", "id",          "label",    "createdMs",  "sizeBytes",        "fileCount", "uncompressedBytes", "sha256",
    "reason", "consistency", "serverId", "serverName", "minecraftVersion", "platform",  "varnVersion"};

// Fields that an object must hold; in the array form `minecraftVersion` and `platform` must be
// there too (as null or a string).
constexpr std::array<bool, 15> kRequiredInObject = {false, true,  true,  true,  true,  true,  false, true,
                                                    false, false, false, false, false, false, false};
// One less than the number of keys, so an array may omit only its last element, `varnVersion`.
constexpr std::size_t kShortestArray = 14;
// The three left-out keys stand outside kKeys, so they exist only in the object form and are never
// required.
constexpr std::string_view kLeftOutCountKey = "leftOutCount";
constexpr std::string_view kLeftOutPathsKey = "leftOutPaths";
constexpr std::string_view kLeftOutLinksKey = "leftOutLinks";

// Refuses a key repeated in the top-level object; everything else is left to the parser.
class TopLevelKeys : public nlohmann::json_sax<json::Value> {
 public:
  // A callback that returns true lets the parse go on; values are of no interest here, so these
  // all do.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // Arrays count toward the depth as well as objects, so an object inside a list is not taken for
  // the top level.
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& key) override {
    // The outermost object has raised the depth to 1 by the time its keys arrive. In
    // {"id":"a","x":{"id":"b"}} the second `id` comes at depth 2 and is not compared with the
    // first.
    if (depth_ != 1) return true;
    if (!seen_.insert(key).second) {
      repeated_ = true;
      // Returning false ends the parse at once; repeated_ records that a duplicate was the cause.
      return false;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  bool repeated() const { return repeated_; }

 private:
  int depth_ = 0;
  std::set<std::string> seen_;
  bool repeated_ = false;
};

// Thrown by the reading helpers and caught in read_manifest, so it doesn't leave this unit.
struct Refused {
  std::string message;
};

std::uint64_t read_count(const json::Value& v, std::string_view key, std::uint64_t max = UINT64_MAX) {
  // Only digits: a minus sign, a fraction, an exponent or a number past 2^64 - 1 (which the
  // parser keeps as a float) is refused.
  if (!v.is_number_unsigned()) throw Refused{"`" + std::string(key) + "` is not a whole number"};
  auto n = v.get<std::uint64_t>();
  // The limit itself is accepted; only a larger number is refused.
  if (n > max) throw Refused{"`" + std::string(key) + "` is too large"};
  return n;
}

std::string read_text(const json::Value& v, std::string_view key) {
  if (!v.is_string()) throw Refused{"`" + std::string(key) + "` is not a string"};
  return v.get<std::string>();
}

std::vector<std::string> read_texts(const json::Value& v, std::string_view key) {
  if (!v.is_array()) throw Refused{"`" + std::string(key) + "` is not a list"};
  std::vector<std::string> out;
  // Each item is checked under the list's own key, so one item that isn't a string refuses the
  // whole list with that key in the message.
  for (const json::Value& item : v) out.push_back(read_text(item, key));
  return out;
}

std::optional<std::string> read_optional_text(const json::Value& v, std::string_view key) {
  if (v.is_null()) return std::nullopt;
  return read_text(v, key);
}

template <class E>
E read_name(const json::Value& v, std::string_view key, json::EnumName<E> names) {
  std::string_view name;
  if (v.is_string()) {
    // The view points into `v`, not at a copy, which holds because `v` outlives the lookup below.
    name = v.get_ref<const std::string&>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    throw Refused{"`" + std::string(key) + "` is not a name"};
  }
  if (auto value = json::enum_named(name, names)) return *value;
  throw Refused{"`" + std::string(key) + "` has an unknown name"};
}

void read_field(Backup& b, std::size_t field, const json::Value& v) {
  std::string_view key = kKeys[field];
  switch (field) {
    case 0:
      // The limit makes the narrowing cast exact: 4294967296 is refused instead of wrapping to 0.
      b.schema = static_cast<std::uint32_t>(read_count(v, key, UINT32_MAX));
      break;
    case 1:
      b.id = read_text(v, key);
      break;
    case 2:
      b.label = read_text(v, key);
      break;
    case 3:
      b.createdMs = read_count(v, key);
      break;
    case 4:
      b.sizeBytes = read_count(v, key);
      break;
    case 5:
      b.fileCount = read_count(v, key);
      break;
    case 6:
      b.uncompressedBytes = read_count(v, key);
      break;
    case 7:
      b.sha256 = read_text(v, key);
      break;
    case 8:
      // The function that supplies names for writing also drives the lookup here, so both
      // directions share one spelling.
      b.reason = read_name(v, key, backup_reason_json_name);
      break;
    case 9:
      b.consistency = read_name(v, key, consistency_json_name);
      break;
    case 10:
      b.serverId = read_text(v, key);
      break;
    case 11:
      b.serverName = read_text(v, key);
      break;
    case 12:
      b.minecraftVersion = read_optional_text(v, key);
      break;
    case 13:
      b.platform = read_optional_text(v, key);
      break;
    case 14:
      b.varnVersion = read_text(v, key);
      break;
  }
}

json::Value optional_text(const std::optional<std::string>& text) {
  // An absent text is written as null, not left out, and read_optional_text turns that null back
  // into an absent value.
  return text ? json::Value(*text) : json::Value(nullptr);
}

// The value of a field (its index in kKeys) as a manifest holds it.
json::Value field_value(const Backup& b, std::size_t field) {
  switch (field) {
    case 0:
      return b.schema;
    case 1:
      return b.id;
    case 2:
      return b.label;
    case 3:
      return b.createdMs;
    case 4:
      return b.sizeBytes;
    case 5:
      return b.fileCount;
    case 6:
      return b.uncompressedBytes;
    case 7:
      return b.sha256;
    case 8:
      return std::string(backup_reason_json_name(b.reason));
    case 9:
      return std::string(consistency_json_name(b.consistency));
    case 10:
      return b.serverId;
    case 11:
      return b.serverName;
    case 12:
      return optional_text(b.minecraftVersion);
    case 13:
      return optional_text(b.platform);
    // Stands for index 14, the last key; a new field needs its own case, or it would be written
    // with this value.
    default:
      return b.varnVersion;
  }
}

// The record a manifest starts from: the values of absent fields.
Backup defaults() {
  Backup b;
  // An object without `schema` therefore reads as schema 1, and one without `reason` or
  // `consistency` as manual and live.
  b.schema = 1;
  b.reason = BackupReason::Manual;
  b.consistency = Consistency::Live;
  return b;
}

}  // namespace

std::string_view fmt_backup_reason(BackupReason reason) {
  switch (reason) {
    case BackupReason::Manual:
      return "Manual";
    case BackupReason::Scheduled:
      return "Scheduled";
    case BackupReason::SafetySnapshot:
      return "SafetySnapshot";
  }
  // Reached only when the value matches no enumerator; the result is then an empty view.
  return {};
}

std::string_view fmt_consistency(Consistency consistency) {
  switch (consistency) {
    case Consistency::ServerStopped:
      return "ServerStopped";
    case Consistency::Flushed:
      return "Flushed";
    case Consistency::Live:
      return "Live";
  }
  return {};
}

// These spellings are stored in manifests, unlike those of fmt_backup_reason. Changing one makes
// manifests that hold the old name fail with "has an unknown name".
std::string_view backup_reason_json_name(BackupReason reason) {
  switch (reason) {
    case BackupReason::Manual:
      return "manual";
    case BackupReason::Scheduled:
      return "scheduled";
    case BackupReason::SafetySnapshot:
      return "safetySnapshot";
  }
  return {};
}

std::string_view consistency_json_name(Consistency consistency) {
  switch (consistency) {
    case Consistency::ServerStopped:
      return "serverStopped";
    case Consistency::Flushed:
      return "flushed";
    case Consistency::Live:
      return "live";
  }
  return {};
}

Result<std::string, ManifestError> write_manifest(const Backup& b) {
  json::Value v = json::Value::object();
  for (std::size_t field = 0; field < kKeys.size(); ++field) v[std::string(kKeys[field])] = field_value(b, field);
  // With a count of zero none of the three keys is written, whatever the paths and links hold.
  if (b.leftOutCount > 0) {
    v[std::string(kLeftOutCountKey)] = b.leftOutCount;
    v[std::string(kLeftOutPathsKey)] = b.leftOutPaths;
    if (b.leftOutLinks > 0) v[std::string(kLeftOutLinksKey)] = b.leftOutLinks;
  }
  try {
    // Text is checked for valid UTF-8 only when it is dumped, so a bad label or path surfaces here
    // and not while the object is built.
    return json::dump_pretty(v);
  } catch (const json::WriteError&) {
    return ManifestError{"a text of the backup is not valid UTF-8"};
  }
}

Result<Backup, ManifestError> read_manifest(std::string_view bytes) {
  json::Value value;
  try {
    // Refuses a byte-order mark and anything after the value but white space.
    value = json::parse(bytes);
  } catch (const json::Error& e) {
    return ManifestError{e.what()};
  }
  if (value.is_object()) {
    // The parser keeps the last of two equal keys; a manifest must not have them at all.
    TopLevelKeys keys;
    // The result can be ignored: the same bytes have already parsed, and repeated() gives the
    // answer needed.
    json::Value::sax_parse(bytes, &keys);
    if (keys.repeated()) return ManifestError{"a key appears twice"};
  }

  Backup b = defaults();
  try {
    if (value.is_object()) {
      std::array<bool, 15> seen{};
      // A key that matches neither a left-out key nor kKeys is skipped without an error.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() == kLeftOutCountKey) b.leftOutCount = read_count(it.value(), kLeftOutCountKey);
        if (it.key() == kLeftOutPathsKey) b.leftOutPaths = read_texts(it.value(), kLeftOutPathsKey);
        if (it.key() == kLeftOutLinksKey) b.leftOutLinks = read_count(it.value(), kLeftOutLinksKey);
        for (std::size_t field = 0; field < kKeys.size(); ++field) {
          if (it.key() == kKeys[field]) {
            read_field(b, field, it.value());
            seen[field] = true;
            break;
          }
        }
      }
      // Runs after all keys are read, since they may come in any order; the first missing one in
      // table order is named.
      for (std::size_t field = 0; field < kKeys.size(); ++field) {
        if (kRequiredInObject[field] && !seen[field]) throw Refused{"missing `" + std::string(kKeys[field]) + "`"};
      }
    } else if (value.is_array()) {
      if (value.size() < kShortestArray || value.size() > kKeys.size()) throw Refused{"the array has a wrong length"};
      // The length check replaces the `seen` test: with 14 elements, indices 0 to 13 are read and
      // `varnVersion` keeps its default. Null passes only for the two optional texts, so a null
      // `reason` is refused here.
      for (std::size_t field = 0; field < value.size(); ++field) read_field(b, field, value[field]);
    } else {
      throw Refused{"not an object"};
    }
  } catch (const Refused& refused) {
    return ManifestError{refused.message};
  }
  return b;
}

}  // namespace varn::backup
