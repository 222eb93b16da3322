/*
 * Pins the stored text of a backup's manifest from both sides: the bytes write_manifest gives, and
 * the texts read_manifest takes or refuses. Written texts are compared as whole strings and then
 * read back into an equal Backup, so a field that one side drops or reorders shows up. Refusals
 * are tested by adding one member to a text that reads on its own, which leaves that member as the
 * only cause. The tests share just a sample backup and a constant string, so they do not depend on
 * their order.
 */
#include "varn/backup/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using varn::backup::Backup;
using varn::backup::BackupReason;
using varn::backup::Consistency;
using varn::backup::read_manifest;
using varn::backup::write_manifest;

namespace {

// Gives the fields set here values other than their defaults, so one lost on the way out or back
// breaks the comparison. The schema and the left-out fields keep their defaults; other tests set
// those.
Backup sample() {
  Backup b;
  b.id = "backup-1700000000-042";
  b.label = "Before \"the\" update\\\n\ttab\x01";
  b.createdMs = 1'700'000'000'042;
  b.sizeBytes = 123'456;
  b.fileCount = 17;
  b.uncompressedBytes = 9'876'543'210;
  b.sha256 = std::string(64, 'a');
  b.reason = BackupReason::SafetySnapshot;
  b.consistency = Consistency::Flushed;
  b.serverId = "srv-1";
  // The two bytes of the accented letter are written as they are, not escaped. In C++ a hex escape
  // takes in all hex digits that follow, so the space after \xA9 is what ends it.
  b.serverName = "Caf\xC3\xA9 world";
  b.minecraftVersion = "1.20.4";
  b.platform = "paper";
  b.varnVersion = "0.1.0-alpha";
  return b;
}

// The object members every minimal manifest needs, for tests that change one thing.
const std::string kRequired =
    R"("id": "backup-1-000", "label": "L", "createdMs": 1000, "sizeBytes": 5, "fileCount": 1, "sha256": "ab")";

}  // namespace

TEST(Manifest, AWrittenManifestReadsBackIntoAnEqualBackup) {
  // Kept as a variable because the second half writes the same backup again with a path set.
  Backup b = sample();
  auto text = write_manifest(b);
  ASSERT_TRUE(text.ok());
  auto back = read_manifest(*text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, b);
  // Where the archive lies is not part of the text: a path set before writing comes back empty.
  b.archive_path = "/somewhere/x.zip";
  EXPECT_TRUE(read_manifest(*write_manifest(b))->archive_path.empty());
}

// Fields never set still get a line. The two optional texts come out as null, while an unset plain
// text such as serverId comes out as "", so the two kinds stay apart for the reader.
TEST(Manifest, IsWrittenByteForByteInFieldOrderWithNullsAndNoFinalLineBreak) {
  Backup b;
  b.id = "backup-0-005";
  b.label = "a\"b\\c\nd\x1f";
  b.createdMs = 5;
  b.sha256 = "00";
  b.reason = BackupReason::Scheduled;
  b.consistency = Consistency::ServerStopped;
  EXPECT_EQ(*write_manifest(b),
            "{\n"
            "  \"schema\": 2,\n"
            "  \"id\": \"backup-0-005\",\n"
            "  \"label\": \"a\\\"b\\\\c\\nd\\u001f\",\n"
            "  \"createdMs\": 5,\n"
            "  \"sizeBytes\": 0,\n"
            "  \"fileCount\": 0,\n"
            "  \"uncompressedBytes\": 0,\n"
            "  \"sha256\": \"00\",\n"
            "  \"reason\": \"scheduled\",\n"
            "  \"consistency\": \"serverStopped\",\n"
            "  \"serverId\": \"\",\n"
            "  \"serverName\": \"\",\n"
            "  \"minecraftVersion\": null,\n"
            "  \"platform\": null,\n"
            "  \"varnVersion\": \"\"\n"
            "}");
}

TEST(Manifest, WhatWasLeftOutIsWrittenLastAndOnlyWhenThereIsAny) {
  Backup b;
  b.id = "backup-0-005";
  b.label = "x";
  b.createdMs = 5;
  b.sha256 = "00";
  // The text with nothing left out is the baseline that the longer texts below are compared with.
  const std::string complete = *write_manifest(b);
  EXPECT_EQ(complete.find("leftOut"), std::string::npos);
  // The count may be larger than the list: 7 counted with 2 named is written and read back as it
  // stands, so neither is worked out from the other.
  b.leftOutCount = 7;
  b.leftOutPaths = {"world/\\lead", "C:"};
  const std::string text = *write_manifest(b);
  // The baseline ends in a line break and a brace. Without those two characters it stops right
  // after the value of varnVersion, and the longer text must begin with just that before going on
  // with a comma.
  EXPECT_EQ(text.substr(0, complete.size() - 2), complete.substr(0, complete.size() - 2)) << "the keys before stay";
  EXPECT_TRUE(
      text.ends_with("  \"varnVersion\": \"\",\n"
                     "  \"leftOutCount\": 7,\n"
                     "  \"leftOutPaths\": [\n"
                     "    \"world/\\\\lead\",\n"
                     "    \"C:\"\n"
                     "  ]\n"
                     "}"))
      << text;
  auto back = read_manifest(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, b);
  // How many of them are links comes last, only when there are any.
  b.leftOutLinks = 2;
  const std::string with_links = *write_manifest(b);
  // The same cut of two characters: the new key follows the closing bracket of the list, and
  // nothing before it moves.
  EXPECT_EQ(with_links, text.substr(0, text.size() - 2) + ",\n  \"leftOutLinks\": 2\n}");
  auto linked = read_manifest(with_links);
  ASSERT_TRUE(linked.ok()) << linked.error().message;
  EXPECT_EQ(*linked, b);
  auto none = read_manifest(complete);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->leftOutCount, 0u);
  EXPECT_EQ(none->leftOutLinks, 0u);
  EXPECT_TRUE(none->leftOutPaths.empty());
  // The raw string ends before the brace, which is why the brace is added apart. A text in place
  // of the list and a negative count are both refused, though the required members are in order.
  EXPECT_FALSE(read_manifest("{" + kRequired + R"(, "leftOutPaths": "a")" + "}").ok());
  EXPECT_FALSE(read_manifest("{" + kRequired + R"(, "leftOutLinks": -1)" + "}").ok());
}

// A text without a schema reads as schema 1, not as the 2 that a new Backup is written with.
// Reading must therefore not start from the defaults of a fresh Backup for this field.
TEST(Manifest, AbsentOptionalKeysTakeTheirDefaults) {
  auto b = read_manifest("{" + kRequired + "}");
  ASSERT_TRUE(b.ok()) << b.error().message;
  EXPECT_EQ(b->schema, 1u);
  EXPECT_EQ(b->reason, BackupReason::Manual);
  EXPECT_EQ(b->consistency, Consistency::Live);
  EXPECT_EQ(b->uncompressedBytes, 0u);
  EXPECT_EQ(b->serverId, "");
  EXPECT_EQ(b->serverName, "");
  EXPECT_EQ(b->minecraftVersion, std::nullopt);
  EXPECT_EQ(b->platform, std::nullopt);
  EXPECT_EQ(b->varnVersion, "");
  // A schema number above the one written today is kept, not refused.
  EXPECT_EQ(read_manifest("{" + kRequired + ", \"schema\": 7}")->schema, 7u);
}

// Unknown keys are skipped with all they hold, so an "id" nested in one does not count as a
// repeat. A reason may also be an object with its name as the one key and null as the value.
// Schema stops at 4294967295, the largest 32-bit number. The bad numbers are tried on
// uncompressedBytes because kRequired lacks it; on sizeBytes they would be refused as a repeated
// key.
TEST(Manifest, ReadsOrRefusesEachFormAsTheFormatSays) {
  struct Case {
    std::string text;
    bool reads;
  } cases[] = {
      {"{" + kRequired + "}", true},
      {"\n  {" + kRequired + "} \r\n\t ", true},
      {"{" + kRequired + ", \"extra\": {\"nested\": [1, {\"id\": 2}], \"id\": 3}}", true},
      {"{" + kRequired + ", \"extra\": [1, 2, {\"a\": null}]}", true},
      {"{" + kRequired + ", \"reason\": {\"scheduled\": null}}", true},
      {"{" + kRequired + ", \"schema\": 4294967295}", true},
      {"{" + kRequired + ", \"sizeBytes\": 18446744073709551615}", false},  // repeated key
      {"{" + kRequired + ", \"label\": \"again\"}", false},
      {"{" + kRequired + "}{}", false},
      {"\xEF\xBB\xBF{" + kRequired + "}", false},
      {"{" + kRequired + ", \"reason\": \"Manual\"}", false},
      {"{" + kRequired + ", \"reason\": {\"scheduled\": 1}}", false},
      {"{" + kRequired + ", \"reason\": {\"scheduled\": null, \"manual\": null}}", false},
      {"{" + kRequired + ", \"consistency\": \"LIVE\"}", false},
      {"{" + kRequired + ", \"schema\": 4294967296}", false},
      {"{" + kRequired + ", \"uncompressedBytes\": 18446744073709551616}", false},
      {"{" + kRequired + ", \"uncompressedBytes\": -1}", false},
      {"{" + kRequired + ", \"uncompressedBytes\": -0}", false},
      {"{" + kRequired + ", \"uncompressedBytes\": 1.0}", false},
      {"{" + kRequired + ", \"uncompressedBytes\": 1e3}", false},
      {"{" + kRequired + ", \"serverName\": null}", false},
      {"{" + kRequired + ", \"minecraftVersion\": 5}", false},
      {R"({"id": "backup-1-000", "label": "L", "createdMs": "1000", "sizeBytes": 5, "fileCount": 1, "sha256": "ab"})",
       false},
      {R"({"id": "backup-1-000", "label": "L", "createdMs": 1000, "sizeBytes": 5, "fileCount": 1})", false},
      {"[]", false},
      {"\"backup\"", false},
      {"null", false},
      {"7", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_manifest(c.text).ok(), c.reads) << c.text;
  }
  // A sizeBytes at the largest value reads when it is not repeated.
  std::string largest =
      R"({"id": "i", "label": "L", "createdMs": 1, "sizeBytes": 18446744073709551615, "fileCount": 1, "sha256": "s"})";
  // Spelled out in full because kRequired already holds a sizeBytes.
  EXPECT_EQ(read_manifest(largest)->sizeBytes, UINT64_MAX);
}

// Here the position alone says which field a value is: the seventh element, 10, is
// uncompressedBytes and cannot be skipped as it can in an object. Only the last element,
// varnVersion, may be missing.
TEST(Manifest, TheArrayFormReadsWith14Or15ElementsInFieldOrder) {
  // Left without its closing bracket so that the cases below can end it or add elements first.
  std::string fourteen =
      R"([2, "backup-1-000", "L", 1000, 5, 1, 10, "ab", "scheduled", "flushed", "s", "n", null, "paper")";
  auto short_form = read_manifest(fourteen + "]");
  ASSERT_TRUE(short_form.ok()) << short_form.error().message;
  EXPECT_EQ(short_form->reason, BackupReason::Scheduled);
  EXPECT_EQ(short_form->consistency, Consistency::Flushed);
  EXPECT_EQ(short_form->platform, "paper");
  EXPECT_EQ(short_form->varnVersion, "");
  auto full = read_manifest(fourteen + R"(, "0.1.0"])");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->varnVersion, "0.1.0");
  EXPECT_FALSE(read_manifest(fourteen + R"(, "0.1.0", 1])").ok());
  // Thirteen elements are too few, even though the one missing, platform, may be absent from an
  // object.
  EXPECT_FALSE(
      read_manifest(R"([2, "backup-1-000", "L", 1000, 5, 1, 10, "ab", "scheduled", "flushed", "s", "n", null])").ok());
}

// These differ from the stored names in their first letter: the manifest holds "safetySnapshot",
// and a reason spelled "Manual" is refused there. One form cannot be used for the other.
TEST(Manifest, VariantNamesAreTheDisplayForms) {
  EXPECT_EQ(varn::backup::fmt_backup_reason(BackupReason::SafetySnapshot), "SafetySnapshot");
  EXPECT_EQ(varn::backup::fmt_consistency(Consistency::ServerStopped), "ServerStopped");
}

// The manifest is a stored format: these are the bytes every earlier version wrote, whatever
// the writer underneath.
TEST(Manifest, KeepsTheBytesEarlierVersionsWroteForEveryKindOfValue) {
  struct Case {
    const char* what;
    Backup backup;
    std::string text;
  };
  Backup controls;
  controls.id = "i";
  // The length is given because a string built from a bare literal would stop at the zero byte.
  controls.label = std::string("\0", 1) +
                   "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18"
                   "\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f/\xF0\x9F\x98\x80";
  controls.sha256 = "s";
  Backup limits;
  // The writer puts down the schema the backup carries, 1 here, and not a fixed 2.
  limits.schema = 1;
  limits.id = "i";
  // 18446744073709551615 has more digits than a double can hold exactly, so a number passing
  // through floating point on either side would change.
  limits.createdMs = UINT64_MAX;
  limits.sizeBytes = UINT64_MAX;
  limits.fileCount = UINT64_MAX;
  limits.uncompressedBytes = UINT64_MAX;
  limits.reason = BackupReason::Manual;
  limits.consistency = Consistency::Live;
  // A count above zero is enough to write both keys, the list then as [] on one line.
  limits.leftOutCount = 3;  // counted, none named
  // The fields the cases below leave as they are.
  const std::string zeros =
      "  \"createdMs\": 0,\n"
      "  \"sizeBytes\": 0,\n"
      "  \"fileCount\": 0,\n"
      "  \"uncompressedBytes\": 0,\n";
  // Ends without a comma or line break, so a case can close the object here or go on with the
  // left-out keys.
  const std::string tail =
      "  \"reason\": \"manual\",\n"
      "  \"consistency\": \"live\",\n"
      "  \"serverId\": \"\",\n"
      "  \"serverName\": \"\",\n"
      "  \"minecraftVersion\": null,\n"
      "  \"platform\": null,\n"
      "  \"varnVersion\": \"\"";
  const Case cases[] = {
      {"every field set", sample(),
       "{\n"
       "  \"schema\": 2,\n"
       "  \"id\": \"backup-1700000000-042\",\n"
       "  \"label\": \"Before \\\"the\\\" update\\\\\\n\\ttab\\u0001\",\n"
       "  \"createdMs\": 1700000000042,\n"
       "  \"sizeBytes\": 123456,\n"
       "  \"fileCount\": 17,\n"
       "  \"uncompressedBytes\": 9876543210,\n"
       "  \"sha256\": \"" +
           std::string(64, 'a') +
           "\",\n"
           "  \"reason\": \"safetySnapshot\",\n"
           "  \"consistency\": \"flushed\",\n"
           "  \"serverId\": \"srv-1\",\n"
           "  \"serverName\": \"Caf\xC3\xA9 world\",\n"
           "  \"minecraftVersion\": \"1.20.4\",\n"
           "  \"platform\": \"paper\",\n"
           "  \"varnVersion\": \"0.1.0-alpha\"\n"
           "}"},
      {"every control character, DEL, a slash and a four-byte character", controls,
       "{\n"
       "  \"schema\": 2,\n"
       "  \"id\": \"i\",\n"
       "  \"label\": \"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
       "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e"
       "\\u001f\x7f/\xF0\x9F\x98\x80\",\n" +
           zeros + "  \"sha256\": \"s\",\n" + tail + "\n}"},
      {"the largest counts, files left out but none named", limits,
       "{\n"
       "  \"schema\": 1,\n"
       "  \"id\": \"i\",\n"
       "  \"label\": \"\",\n"
       "  \"createdMs\": 18446744073709551615,\n"
       "  \"sizeBytes\": 18446744073709551615,\n"
       "  \"fileCount\": 18446744073709551615,\n"
       "  \"uncompressedBytes\": 18446744073709551615,\n"
       "  \"sha256\": \"\",\n" +
           tail +
           ",\n"
           "  \"leftOutCount\": 3,\n"
           "  \"leftOutPaths\": []\n"
           "}"},
  };
  // The bytes are checked before the reading, since a writer and a reader changed together would
  // still agree with each other.
  for (const Case& c : cases) {
    auto text = write_manifest(c.backup);
    ASSERT_TRUE(text.ok()) << c.what;
    EXPECT_EQ(*text, c.text) << c.what;
    auto back = read_manifest(*text);
    ASSERT_TRUE(back.ok()) << c.what << ": " << back.error().message;
    EXPECT_EQ(*back, c.backup) << c.what;
  }

  // A text that is not UTF-8 is refused wherever it stands.
  const std::string broken = "a\xC3";
  // The broken text ends in 0xC3, which opens a two-byte character whose second byte never comes.
  // archive_path has no place here because it is not written.
  std::vector<void (*)(Backup&, const std::string&)> places = {
      [](Backup& b, const std::string& t) { b.id = t; },
      [](Backup& b, const std::string& t) { b.label = t; },
      [](Backup& b, const std::string& t) { b.sha256 = t; },
      [](Backup& b, const std::string& t) { b.serverId = t; },
      [](Backup& b, const std::string& t) { b.serverName = t; },
      [](Backup& b, const std::string& t) { b.minecraftVersion = t; },
      [](Backup& b, const std::string& t) { b.platform = t; },
      [](Backup& b, const std::string& t) { b.varnVersion = t; },
      [](Backup& b, const std::string& t) {
        b.leftOutCount = 2;
        // The bad path stands second, so a check of the first path alone would miss it.
        b.leftOutPaths = {"fine", t};
      },
  };
  for (std::size_t i = 0; i < places.size(); ++i) {
    // A fresh sample for each place, so that only one text is broken at a time.
    Backup b = sample();
    places[i](b, broken);
    auto text = write_manifest(b);
    ASSERT_FALSE(text.ok()) << "place " << i;
    // The message is the same for all places and does not say which text was at fault.
    EXPECT_EQ(text.error().message, "a text of the backup is not valid UTF-8") << "place " << i;
  }
}
