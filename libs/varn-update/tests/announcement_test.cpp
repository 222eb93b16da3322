/*
 * Tests the announcement parser and the timestamp functions it uses. The timestamp test sends
 * texts through parse_timestamp and display_timestamp and compares the result, then tries texts
 * that must be refused. The announcement tests read a full and a minimal document, then check that
 * unusable documents all end in the same error kind.
 */
#include <gtest/gtest.h>

#include "varn/update/announcement.hpp"

namespace varn::update {
namespace {

TEST(PublishedAt, KeepsTheOffsetDropsTrailingZerosAndWritesTheHourWithoutALeadingZero) {
  struct Row {
    const char* text;
    const char* shown;
  };
  // The rows cover both letter cases of "T" and "Z", a space as separator, a leap day, a negative
  // offset, a full nine-digit fraction and a year with leading zeros. A fraction of only zeros
  // must shrink to "0", not to nothing.
  const Row rows[] = {
      {"2025-03-07T14:05:00Z", "2025-03-07 14:05:00.0 +00:00:00"},
      {"2025-03-07T09:30:15.25+02:00", "2025-03-07 9:30:15.25 +02:00:00"},
      {"2025-03-07t00:00:01.000000000z", "2025-03-07 0:00:01.0 +00:00:00"},
      {"2024-02-29 23:59:59.123456789-05:30", "2024-02-29 23:59:59.123456789 -05:30:00"},
      {"0099-12-31T10:00:00.10+00:00", "0099-12-31 10:00:00.1 +00:00:00"},
  };
  for (const auto& row : rows) {
    auto moment = parse_timestamp(row.text);
    // Stops the test here, because the next line dereferences the result.
    ASSERT_TRUE(moment.has_value()) << row.text;
    EXPECT_EQ(display_timestamp(*moment), row.shown) << row.text;
  }
  // Each text breaks one rule, for example a missing zone, February 29 in 2025, month 13, hour 24,
  // a point without digits, ten fraction digits or a zone without its colon.
  for (const char* bad : {"", "2025-03-07", "2025-03-07T14:05:00", "2025-02-29T10:00:00Z", "2025-13-01T10:00:00Z",
                          "2025-03-07T24:00:00Z", "2025-03-07T10:00:00.Z", "2025-03-07T10:00:00.1234567890Z",
                          "2025-03-07T10:00:00+0200", "2025-03-07T10:00:00+02:00x", "2025-3-07T10:00:00Z"})
    EXPECT_FALSE(parse_timestamp(bad).has_value()) << bad;
}

// Two platforms are listed, so taking the first entry instead of the requested one would show in
// the url and signature.
TEST(Announcement, ReadsTheReleaseAndThePackageOfThisPlatform) {
  auto release = parse_announcement(R"({"version":"0.2.0","notes":"Faster backups.","pub_date":"2025-03-07T14:05:00Z",
      "platforms":{"windows-x86_64":{"url":"https://u/w.zip","signature":"w"},
                   "linux-x86_64":{"url":"https://u/l.tar.gz","signature":"sig","size":1234}}})",
                                    "linux-x86_64");
  ASSERT_TRUE(release.ok()) << release.error().message();
  EXPECT_EQ(release->version, "0.2.0");
  EXPECT_EQ(release->notes, "Faster backups.");
  ASSERT_TRUE(release->published.has_value());
  EXPECT_EQ(display_timestamp(*release->published), "2025-03-07 14:05:00.0 +00:00:00");
  EXPECT_EQ(release->url, "https://u/l.tar.gz");
  EXPECT_EQ(release->signature, "sig");
  EXPECT_EQ(release->size, 1234u);

  // Optional fields may be missing, and the unreadable date "yesterday" must leave the time empty
  // without failing the whole announcement.
  auto bare = parse_announcement(R"({"version":"0.2.0","pub_date":"yesterday",
      "platforms":{"linux-x86_64":{"url":"https://u/l","signature":"s"}}})",
                                 "linux-x86_64");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->notes.has_value());
  EXPECT_FALSE(bare->published.has_value());
  EXPECT_FALSE(bare->size.has_value());
}

TEST(Announcement, RefusesDocumentsItCannotUse) {
  // The numeric version and the numeric notes take the path where text_field throws; the other
  // rows take the direct returns or the JSON error.
  const char* rows[] = {
      "not json",
      "[]",
      R"({"platforms":{"linux-x86_64":{"url":"https://u","signature":"s"}}})",
      R"({"version":"v0.2","platforms":{"linux-x86_64":{"url":"https://u","signature":"s"}}})",
      R"({"version":2,"platforms":{"linux-x86_64":{"url":"https://u","signature":"s"}}})",
      R"({"version":"0.2.0"})",
      R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"https://u","signature":"s"}}})",
      R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://u"}}})",
      R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://u","signature":"s","size":-1}}})",
      R"({"version":"0.2.0","notes":7,"platforms":{"linux-x86_64":{"url":"https://u","signature":"s"}}})",
  };
  for (const char* text : rows) {
    auto release = parse_announcement(text, "linux-x86_64");
    ASSERT_FALSE(release.ok()) << text;
    // The kind is checked too, so that no row passes by failing in another way.
    EXPECT_EQ(release.error().kind(), UpdateError::Kind::bad_announcement) << text;
  }
}

}  // namespace
}  // namespace varn::update
