// The update server's announcement of a release, our own JSON document:
//
//   {"version": "0.2.0", "notes": "…", "pub_date": "2025-03-07T09:30:15.25+02:00",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "<.minisig text>", "size": 123}}}
//
// "notes", "pub_date" and "size" may be missing. A server with nothing newer answers 204.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "varn/update/error.hpp"

namespace varn::update {

// A moment as RFC 3339 writes it, kept in the offset it was written with.
struct Timestamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string fraction;    // the digits after the point as written, possibly empty
  int offset_minutes = 0;  // east of UTC; "Z" is 0
};

// "2025-03-07T09:30:15.25+02:00" (also "t"/" " between date and time, "Z"/"z"); nothing otherwise.
std::optional<Timestamp> parse_timestamp(std::string_view text);

// "2025-03-07 9:30:15.25 +02:00:00": the hour without a leading zero, the fraction without
// trailing zeros but never empty, the offset as hours, minutes and seconds.
std::string display_timestamp(const Timestamp& moment);

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<Timestamp> published;  // none when missing or unreadable
  std::string url;                     // the package of this platform
  std::string signature;               // the package's signature file, as text
  std::optional<std::uint64_t> size;   // the announced package size in bytes
};

// Reads an announcement for `platform` ("linux-x86_64"). bad_announcement when the text is not
// such a document, the version is not a semantic version, or there is no package for `platform`.
UpdateResult<Release> parse_announcement(std::string_view text, std::string_view platform);

}  // namespace varn::update
