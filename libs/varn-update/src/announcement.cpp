/*
 * Turns the JSON text of an update announcement into a Release for one platform, and converts
 * publication times between text and fields. parse_announcement reads its text fields through
 * text_field, which reports a wrong type by throwing; the throw is caught in the same function, so
 * the caller gets a bad_announcement result. The version is checked with parse_version but kept as
 * text. A publication time goes through parse_timestamp, and display_timestamp writes the
 * resulting fields back in a fixed layout.
 */
#include "varn/update/announcement.hpp"

#include <cstdio>

#include "varn/json/text.hpp"
#include "varn/update/version.hpp"

namespace varn::update {
namespace {

using Kind = UpdateError::Kind;

UpdateError bad(std::string message) { return UpdateError(Kind::bad_announcement, std::move(message)); }

// Exactly `count` digits at `at`.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12 because it indexes the table; parse_timestamp tests the month before
// it calls this.
int days_in(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// An absent key and a null both give nothing, so the caller decides whether the field is required.
std::optional<std::string> text_field(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" is not a text");
  return it->get<std::string>();
}

}  // namespace

std::optional<Timestamp> parse_timestamp(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  Timestamp t;
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in(*year, *month)) return std::nullopt;
  // Second 60 is let through for leap seconds, as in 23:59:60.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  t.year = *year, t.month = *month, t.day = *day, t.hour = *hour, t.minute = *minute, t.second = *second;
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    std::size_t end = at + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // One to nine digits must follow the point, so ".Z" and a ten-digit fraction are both refused.
    if (end == at + 1 || end - at - 1 > 9) return std::nullopt;
    // Kept as text, since "05" and "5" would become the same number.
    t.fraction = std::string(text.substr(at + 1, end - at - 1));
    at = end;
  }
  // The rest must be exactly the zone: "+02:00x" fails because it has 7 characters.
  std::string_view zone = text.substr(at);
  if (zone == "Z" || zone == "z") return t;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
  auto zone_hours = digits(zone, 1, 2), zone_minutes = digits(zone, 4, 2);
  if (!zone_hours || !zone_minutes || *zone_hours > 23 || *zone_minutes > 59) return std::nullopt;
  // "-05:30" gives (5 * 60 + 30) * -1 = -330. The clock fields stay local; nothing is shifted to
  // UTC.
  t.offset_minutes = (*zone_hours * 60 + *zone_minutes) * (zone[0] == '-' ? -1 : 1);
  return t;
}

std::string display_timestamp(const Timestamp& t) {
  std::string fraction = t.fraction;
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  if (fraction.empty()) fraction = "0";
  // The sign is printed separately, so the division needs a positive value: -330 becomes 330, then
  // 330 / 60 = 5 and 330 % 60 = 30, shown as "-05:30:00".
  const int offset = t.offset_minutes < 0 ? -t.offset_minutes : t.offset_minutes;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %d:%02d:%02d.%s %c%02d:%02d:00", t.year, t.month, t.day, t.hour,
                t.minute, t.second, fraction.c_str(), t.offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60);
  return text;
}

UpdateResult<Release> parse_announcement(std::string_view text, std::string_view platform) {
  json::Value document;
  try {
    document = json::parse(text, json::ParseLimits{.max_depth = 16, .max_bytes = 1024 * 1024});
  } catch (const json::Error& e) {
    return bad(std::string("the announcement is not JSON: ") + e.what());
  }
  if (!document.is_object()) return bad("the announcement is not a JSON object");
  Release release;
  try {
    auto version = text_field(document, "version");
    if (!version) return bad("the announcement names no version");
    // Updater::check dereferences the parsed form of this text without testing it, so an
    // unreadable version has to stop here.
    if (!parse_version(*version)) return bad("the announced version \"" + *version + "\" is not a version number");
    release.version = *version;
    release.notes = text_field(document, "notes");
    // A text that is no timestamp, such as "yesterday", just leaves the time empty; a value of
    // another type refuses the announcement.
    if (auto date = text_field(document, "pub_date")) release.published = parse_timestamp(*date);

    auto platforms = document.find("platforms");
    if (platforms == document.end() || !platforms->is_object()) return bad("the announcement lists no platforms");
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end() || !entry->is_object())
      return bad("the announcement has no package for " + std::string(platform));
    auto url = text_field(*entry, "url");
    auto signature = text_field(*entry, "signature");
    if (!url || !signature) return bad("the package of " + std::string(platform) + " has no url or no signature");
    release.url = *url;
    release.signature = *signature;
    auto size = entry->find("size");
    if (size != entry->end() && !size->is_null()) {
      // A null size counts as absent, while -1 is an error.
      if (!size->is_number_unsigned()) return bad("the package size is not a whole number of bytes");
      release.size = size->get<std::uint64_t>();
    }
  } catch (const std::invalid_argument& e) {
    return bad(e.what());
  }
  return release;
}

}  // namespace varn::update
