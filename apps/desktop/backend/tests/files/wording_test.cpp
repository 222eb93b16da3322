// What the user reads for each file failure, and how names are classified and sorted.
#include <gtest/gtest.h>

#include <algorithm>

#include "cmd/files/entries.hpp"
#include "cmd/files/files_error.hpp"

namespace varn::desktop::cmd {
namespace {

// Flattens the offered actions into remedy names without sorting, so comparing the result with a
// case's list checks their order and number too.
std::vector<std::string> remedies(const VarnError& e) {
  std::vector<std::string> out;
  for (const auto& a : e.actions) out.emplace_back(remedy_name(a.remedy));
  return out;
}

TEST(FilesWording, EachVariantHasItsKindOperationTitleContextActionsAndShortMessage) {
  // One row per error: the error first, then the texts it must yield, in the order of the string
  // fields. An empty context means no context map at all, and an empty actions list means no
  // remedy may be offered.
  struct Case {
    FilesError error;
    std::string kind, operation, title, context, technical;
    std::vector<std::string> actions;
  } cases[] = {
      {FilesError::outside(),
       "invalid",
       "access file",
       "VARN won't open that",
       "",
       "that path is outside the server folder",
       {"exportDiagnostics"}},
      {FilesError::not_found("a/./b"),
       "notFound",
       "access file",
       "That file isn't there any more",
       "a/./b",
       "a/./b does not exist",
       {"retry"}},
      {FilesError::is_folder("w"), "invalid", "read file", "That's a folder, not a file", "w", "w is a folder", {}},
      {FilesError::not_folder("f"),
       "invalid",
       "list files",
       "That's a file, not a folder",
       "f",
       "f is not a folder",
       {}},
      {FilesError::not_text(), "unsupported", "read file", "That file isn't text", "", "that file is not text", {}},
      {FilesError::server_folder_itself(),
       "invalid",
       "delete file",
       "VARN won't delete the server folder",
       "",
       "the server folder itself cannot be removed",
       {"openServerFolder"}},
      {FilesError::already_exists("x"),
       "conflict",
       "create file",
       "Something with that name is already there",
       "x",
       "a file or folder called x is already there",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The subject passed here surfaces only where the error carries no path of its own: the
    // not_text row expects "that file is not text", while the rows built from a path expect that
    // path in the technical text.
    auto e = files_user_error(c.error, "that file");
    EXPECT_EQ(kind_name(e.kind), c.kind);
    EXPECT_EQ(e.component, ErrorComponent::files);
    EXPECT_EQ(e.operation, c.operation);
    EXPECT_EQ(e.title, c.title);
    EXPECT_EQ(e.technical, c.technical);
    EXPECT_EQ(remedies(e), c.actions);
    EXPECT_FALSE(e.server_id);
    // An empty string in the table stands for an empty map. A "path" key with an empty value would
    // fail here.
    if (c.context.empty()) {
      EXPECT_TRUE(e.context.empty());
    } else {
      EXPECT_EQ(e.context, (std::map<std::string, std::string>{{"path", c.context}}));
    }
  }
}

TEST(FilesWording, TooLargeNamesWholeMegabytesToTheUserAndExactBytesInTheTechnicalText) {
  // 3,145,728 is 3 × 1,048,576 and 2,097,152 is 2 × 1,048,576, so both sizes come out as whole
  // megabytes in the explanation, while the technical text keeps the byte counts.
  auto e = files_user_error(FilesError::too_large(3'145'728, 2'097'152), "that file");
  EXPECT_EQ(e.explanation,
            "It is 3 MB, and VARN's editor handles files up to 2 MB. Open it from the server folder instead.");
  EXPECT_EQ(e.technical, "that file is 3145728 bytes, larger than the 2097152 byte editing limit");
  EXPECT_EQ(remedies(e), std::vector<std::string>{"openServerFolder"});
}

TEST(FilesWording, AnIoErrorIsWordedByItsKindWithTheSubject) {
  auto e = files_user_error(FilesError::io(platform::IoError::from_os(EACCES)), "that folder");
  EXPECT_EQ(e.title, "VARN isn't allowed to open that file");
  // The subject "that folder" lands in the explanation, while the title above keeps its fixed
  // wording. Only this sentence is searched for, so other text around it may change freely.
  EXPECT_NE(e.explanation.find("Windows refused access to that folder."), std::string::npos);
  EXPECT_EQ(e.operation, "access file");
  EXPECT_EQ(e.technical, "Permission denied (os error 13)");
  EXPECT_TRUE(e.context.empty());
}

TEST(FileKinds, TheExtensionAfterTheLastDotDecides) {
  struct Case {
    std::string name;
    // The names cover the edges of the rule: "world.tar.gz" is judged by gz alone, a leading dot
    // counts (".properties" is text), case is ignored, and no extension, an empty one ("name.") or
    // an unlisted one such as dat gives binary.
    EntryKind kind;
  } cases[] = {
      {"server.properties", EntryKind::text}, {"ops.json", EntryKind::text},        {"EULA.TXT", EntryKind::text},
      {".properties", EntryKind::text},       {"icon.PNG", EntryKind::image},       {"a.webp", EntryKind::image},
      {"paper-1.20.4.jar", EntryKind::jar},   {"world.tar.gz", EntryKind::archive}, {"backup.7z", EntryKind::archive},
      {"README", EntryKind::binary},          {"name.", EntryKind::binary},         {"level.dat", EntryKind::binary},
      {"x.mcmeta", EntryKind::text},          {"a.SNBT", EntryKind::text},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_entry_kind(c.name), c.kind) << c.name;
}

TEST(FileKinds, EntriesSerializeWithTheirKeysInOrder) {
  // The size is beyond 32 bits, so a narrowed integer would show up in the text. The initializer
  // gives size and time before the directory flag, whereas the JSON puts isDir ahead of size.
  FileEntry entry{"a.txt", "sub/a.txt", 5000000000ull, 12, false, EntryKind::text};
  EXPECT_EQ(json::dump_compact(serialize_file_entry(entry)),
            R"({"name":"a.txt","path":"sub/a.txt","isDir":false,"size":5000000000,"modifiedMs":12,"kind":"text"})");
}

TEST(FileKinds, SortingEqualNamesKeepsTheListingsOrder) {
  // The path digits record the listing position, so the joined paths reveal the final order.
  // Expected is 3 (the directory), 5 (a), then 1 and 2 (B and b, equal but for case, left as
  // listed), and 4, the non-ASCII name, last.
  std::vector<FileEntry> entries = {{"B", "1", 0, 0, false, EntryKind::binary},
                                    {"b", "2", 0, 0, false, EntryKind::binary},
                                    {"dir", "3", 0, 0, true, EntryKind::directory},
                                    {"\xce\xa3", "4", 0, 0, false, EntryKind::binary},
                                    {"a", "5", 0, 0, false, EntryKind::binary}};
  sort_file_entries(entries);
  std::string order;
  for (const auto& e : entries) order += e.path;
  EXPECT_EQ(order, "35124");
  EXPECT_TRUE(compare_file_entries(entries[0], entries[1]));
  EXPECT_FALSE(compare_file_entries(entries[2], entries[1])) << "equal names: neither first";
}

TEST(FileKinds, SortingLongNamesMatchesTheOneByOneComparisonPastTheirFirstSixteenBytes) {
  // Names alike in their first 16 bytes or more, exactly 16 long, differing only past byte 16
  // or only by case, non-ASCII ones whose lower-case form is longer or shorter.
  const std::vector<std::string> names = {
      "region-file-0000-b.mca",
      "region-file-0000-a.mca",
      "Region-File-0000-A.mca",
      "region-file-0000",
      "region-file-000",
      "region-file-0000-",
      "region-file-0000-aa",
      "REGION-FILE-0000-B",
      "\xc3\x84hre-\xc3\x84hre-\xc3\x84hre-2",
      "\xc3\xa4hre-\xc3\xa4hre-\xc3\xa4hre-1",
      "\xe1\xba\x9e-long-name-beyond",  // a capital sharp s, whose lower-case form is shorter
      "\xc3\x9f-long-name-beyond",
      "\xc4\xb0stanbul-region-file-0000",  // a dotted capital I, whose lower-case form is longer
      "a",
      "A",
  };
  std::vector<FileEntry> entries;
  // The path holds the index, which tells apart names that differ only in case. Entries 0, 5 and
  // 10 become directories, so the grouping is exercised together with the long names.
  for (std::size_t i = 0; i < names.size(); ++i)
    entries.push_back({names[i], std::to_string(i), 0, 0, i % 5 == 0, EntryKind::binary});
  std::vector<FileEntry> expected = entries;
  // A stable sort with the plain pairwise comparison serves as the reference. Stability matters
  // for ties: "a" and "A", entries 13 and 14, must stay in that order in both results.
  std::stable_sort(expected.begin(), expected.end(), compare_file_entries);
  sort_file_entries(entries);
  std::vector<std::string> got, want;
  for (const auto& e : entries) got.push_back(e.path);
  for (const auto& e : expected) want.push_back(e.path);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace varn::desktop::cmd
