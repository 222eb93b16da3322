/*
 * Walks, builds and removes folder trees by way of open folders and single names instead of long
 * paths. Links planted inside the trees point to a folder outside, whose content must come through
 * unchanged whether a tree is removed, opened or extended. Renames are tried with and without
 * leave to replace. The last two tests go deep, 1000 and 200 levels, and limit or count the open
 * descriptors, so an approach that keeps one folder open per level would fail.
 */
#include "varn/platform/folder_tree.hpp"
#include "varn/platform/new_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "varn/test_support/open_file_limit.hpp"
#include "varn/test_support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace varn::platform;

namespace {

using TempDir = varn::test_support::TempFolder;

// Makes the missing parent folders first, so a test can name a deep file in one call.
void touch(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

}  // namespace

TEST(FolderTree, RemovingATreeRemovesLinksAsThemselvesAndLeavesWhatTheyPointAt) {
  TempDir dir;
  touch(dir.path() / "outside" / "keep.txt");
  touch(dir.path() / "tree" / "a" / "b" / "file.txt");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "tree" / "a" / "link");
  fs::create_symlink(dir.path() / "outside" / "keep.txt", dir.path() / "tree" / "file-link");
  auto root = Folder::open(dir.path());
  ASSERT_TRUE(root.ok());
  ASSERT_TRUE(remove_tree_at(root.value(), "tree").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "tree"));
  EXPECT_TRUE(fs::exists(dir.path() / "outside" / "keep.txt"));
  // A link in place of the tree is removed itself.
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "tree");
  ASSERT_TRUE(remove_tree_at(root.value(), "tree").ok());
  // fs::exists would follow the link and answer for the folder outside; is_symlink looks at the
  // entry itself.
  EXPECT_FALSE(fs::is_symlink(dir.path() / "tree"));
  EXPECT_TRUE(fs::exists(dir.path() / "outside" / "keep.txt"));
  // A name that is not there counts as removed, so a removal can be repeated without an error.
  EXPECT_TRUE(remove_tree_at(root.value(), "never-there").ok());
}

TEST(FolderTree, OpeningBeneathAndMakingFoldersNeverFollowALink) {
  TempDir dir;
  touch(dir.path() / "outside" / "secret.txt");
  fs::create_directories(dir.path() / "root" / "a");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "root" / "a" / "link");
  auto root = Folder::open(dir.path() / "root");
  ASSERT_TRUE(root.ok());
  EXPECT_TRUE(open_beneath(root.value(), {"a"}).ok());
  auto through = open_beneath(root.value(), {"a", "link"});
  ASSERT_FALSE(through.ok());
  EXPECT_EQ(through.error().kind(), IoErrorKind::not_regular_file);
  auto a = open_beneath(root.value(), {"a"});
  // The name is taken by a link, and although it leads to a folder that does not count as the
  // folder asked for. A real folder already there does, as the second "new" below shows.
  EXPECT_FALSE(make_folder_at(a.value(), "link").ok());
  EXPECT_TRUE(make_folder_at(a.value(), "new").ok());
  EXPECT_TRUE(make_folder_at(a.value(), "new").ok());
  EXPECT_TRUE(fs::is_directory(dir.path() / "root" / "a" / "new"));
  EXPECT_FALSE(open_or_make_folder(dir.path() / "root" / "a" / "link").ok());
  // Neither "made" nor "deeper" exists yet, so the missing parent has to be created too.
  EXPECT_TRUE(open_or_make_folder(dir.path() / "root" / "made" / "deeper").ok());
  EXPECT_TRUE(fs::is_directory(dir.path() / "root" / "made" / "deeper"));
}

TEST(FolderTree, RenamingReplacesOnlyWhenAsked) {
  TempDir dir;
  touch(dir.path() / "from" / "item", "new");
  touch(dir.path() / "to" / "item", "old");
  auto from = Folder::open(dir.path() / "from");
  auto to = Folder::open(dir.path() / "to");
  auto refused = rename_at(from.value(), "item", to.value(), "item", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(*refused.error().os_code(), EEXIST);
  ASSERT_TRUE(rename_at(from.value(), "item", to.value(), "item", true).ok());
  std::ifstream in(dir.path() / "to" / "item");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "new");
  EXPECT_EQ(entry_kind_at(to.value(), "item").value(), ListedKind::regular_file);
  // A missing entry is a success holding no kind, so value() is taken twice over: the call worked,
  // and it found nothing.
  EXPECT_FALSE(entry_kind_at(from.value(), "item").value().has_value());
}

TEST(FolderTree, RemovingATreeWorksAtADepthNoPathCouldSpellUnderALimitOf256OpenFiles) {
  TempDir dir;
  auto root = Folder::open(dir.path());
  ASSERT_TRUE(root.ok());
  // 1,000 levels: a path to the bottom would be longer than the system takes.
  auto at = root.value().duplicate();
  ASSERT_TRUE(at.ok());
  // Works on a duplicate, so that root stays at the top for the removal while this handle moves
  // down one level per round.
  Folder level = std::move(at.value());
  for (int depth = 0; depth < 1000; ++depth) {
    // Each name below the first has 10 characters, so with separators the path grows to about
    // 11000 bytes, beyond the 4096 that Linux accepts in one path.
    std::string name = depth == 0 ? "tree" : "level-" + std::to_string(1000 + depth);
    ASSERT_TRUE(make_folder_at(level, name).ok()) << depth;
    if (depth % 100 == 0) {
      // Side folders at every hundredth level give the removal something besides the chain itself,
      // so it has to deal with siblings far down the tree. The one made at depth 0 lies beside
      // "tree", not in it.
      ASSERT_TRUE(make_folder_at(level, "side").ok());
    }
    auto next = open_subfolder(level, name);
    ASSERT_TRUE(next.ok()) << depth;
    level = std::move(next.value());
  }
  auto bottom = NewFile::create_at(level, "bottom.txt");
  ASSERT_TRUE(bottom.ok()) << bottom.error().message();
  ASSERT_TRUE(bottom->close().ok());
  // Set only after the tree is built. With 256 descriptors for 1000 levels, the removal cannot
  // keep every ancestor open.
  varn::test_support::ScopedOpenFileLimit limit(256);
  ASSERT_TRUE(limit.held());
  auto removed = remove_tree_at(root.value(), "tree");
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_FALSE(fs::exists(dir.path() / "tree"));
}

TEST(FolderTree, AChainHoldsAFewFoldersAtAnyDepthAndOpensNoneAgainThroughALink) {
  TempDir dir;
  const std::vector<std::string> path(200, "d");
  std::string below;
  for (int i = 0; i < 200; ++i) below += i ? "/d" : "d";
  // n levels of "d" joined by slashes take 2n - 1 characters, so the first 199 characters of this
  // string spell 100 levels.
  fs::create_directories(dir.path() / "root" / below);
  // Elsewhere, the same names from the 101st level down.
  fs::create_directories(dir.path() / "outside" / below.substr(0, 2 * 100 - 1));
  auto root = Folder::open(dir.path() / "root");
  ASSERT_TRUE(root.ok());
  // The listing itself opens a descriptor and counts it, but it does so each time, so the
  // difference between two counts is right.
  auto open_descriptors = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), {}); };
  const auto before = open_descriptors();
  FolderChain chain(root.value());
  for (std::size_t depth = 1; depth <= path.size(); ++depth) {
    ASSERT_TRUE(chain.at(path, depth).ok()) << depth;
    ASSERT_LE(open_descriptors() - before, static_cast<long>(FolderChain::kHeldFolders)) << depth;
  }
  // The 101st folder is swapped for a link to the copy outside.
  fs::path hundredth = dir.path() / "root" / below.substr(0, 2 * 100 - 1);
  // Only the name changes: a handle already open on the 101st folder or below still refers to the
  // real one, now under "moved".
  fs::rename(hundredth / "d", hundredth / "moved");
  fs::create_directory_symlink(dir.path() / "outside", hundredth / "d");
  // The test comes before the decrement, so the unsigned counter runs from 199 down to 0 without
  // wrapping; depth 0 is the root.
  for (std::size_t depth = path.size(); depth-- > 0;) {
    auto folder = chain.at(path, depth);
    // Up to level 100 no link lies on the way, so these must open. Deeper ones may still be held
    // or may be refused once they have to be opened again past the link; both are accepted.
    if (depth <= 100) {
      ASSERT_TRUE(folder.ok()) << depth << ": " << folder.error().message();
    }
    if (folder) {
      // Leaves a mark in whatever folder was handed out, so that a wrong one shows up on disk
      // afterwards.
      ASSERT_TRUE(make_folder_at(*folder.value(), "probe").ok()) << depth;
    }
    ASSERT_LE(open_descriptors() - before, static_cast<long>(FolderChain::kHeldFolders)) << depth;
  }
  // A mark found here would mean that the chain went through the link and handed out a folder of
  // the copy.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path() / "outside")) {
    EXPECT_NE(entry.path().filename(), "probe") << entry.path();
  }
  // Marks at depth 0 and depth 100 show that the loop did write into the real tree, so the clean
  // result outside is not for want of writing.
  EXPECT_TRUE(fs::is_directory(dir.path() / "root" / "probe"));
  EXPECT_TRUE(fs::is_directory(hundredth / "probe"));
}
