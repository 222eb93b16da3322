#include "varn/backup/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using varn::backup::Backup;
using varn::backup::BackupReason;
using varn::backup::Consistency;
using varn::backup::read_manifest;
using varn::backup::write_manifest;

namespace {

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
  Backup b = sample();
  auto text = write_manifest(b);
  ASSERT_TRUE(text.ok());
  auto back = read_manifest(*text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, b);
  b.archive_path = "/somewhere/x.zip";
  EXPECT_TRUE(read_manifest(*write_manifest(b))->archive_path.empty());
}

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

TEST(Manifest, FilesLeftOutAreWrittenLastAndOnlyWhenThereAreAny) {
  Backup b;
  b.id = "backup-0-005";
  b.label = "x";
  b.createdMs = 5;
  b.sha256 = "00";
  const std::string complete = *write_manifest(b);
  EXPECT_EQ(complete.find("leftOut"), std::string::npos);
  b.leftOutCount = 7;
  b.leftOutPaths = {"world/\\lead", "C:"};
  const std::string text = *write_manifest(b);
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
  auto none = read_manifest(complete);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->leftOutCount, 0u);
  EXPECT_TRUE(none->leftOutPaths.empty());
  EXPECT_FALSE(read_manifest("{" + kRequired + R"(, "leftOutPaths": "a")" + "}").ok());
}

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
  EXPECT_EQ(read_manifest("{" + kRequired + ", \"schema\": 7}")->schema, 7u);
}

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
  EXPECT_EQ(read_manifest(largest)->sizeBytes, UINT64_MAX);
}

TEST(Manifest, TheArrayFormReadsWith14Or15ElementsInFieldOrder) {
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
  EXPECT_FALSE(
      read_manifest(R"([2, "backup-1-000", "L", 1000, 5, 1, 10, "ab", "scheduled", "flushed", "s", "n", null])").ok());
}

TEST(Manifest, VariantNamesAreTheDisplayForms) {
  EXPECT_EQ(varn::backup::fmt_backup_reason(BackupReason::SafetySnapshot), "SafetySnapshot");
  EXPECT_EQ(varn::backup::fmt_consistency(Consistency::ServerStopped), "ServerStopped");
}
