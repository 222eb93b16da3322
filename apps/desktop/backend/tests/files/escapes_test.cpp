// Every way a path text could lead out of the server folder, tried with every file operation:
// none may change, create or show anything outside.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "cmd/files/operations.hpp"
#include "files/file_tree.hpp"

namespace varn::desktop::cmd {
namespace {

using testing_support::FileTree;
using testing_support::slurp;
namespace fs = std::filesystem;

// The text sent, and what a test hook swaps between the check and the use, if anything.
enum class Swap { none, folder_for_link_out, file_for_link_to_canary };

// The swap defaults to none, so most rows need only their text.
struct Row {
  std::string text;
  Swap swap = Swap::none;
};

// The rows fall into plain climbs and absolute paths, Windows spellings, links that lead out, and
// ordinary inside paths that turn bad through a swap. There are 27 of them, and the main test
// below multiplies by that number, so a new row means changing it there too.
std::vector<Row> escape_rows(const FileTree& tree) {
  return {
      {"../outside/canary.txt"},
      {(tree.outside() / "canary.txt").native()},
      {"..\\outside\\canary.txt"},
      {"\\outside\\canary.txt"},
      {"C:\\outside\\canary.txt"},
      {"C:canary.txt"},
      {"\\\\server\\share\\canary.txt"},
      {"\\\\?\\C:\\outside\\canary.txt"},
      {"\\\\.\\C:\\canary.txt"},
      {"server.properties:stream"},
      {"../world2/secret.txt"},
      {"sibling/secret.txt"},
      {"sibling"},
      {"out-rel/canary.txt"},
      {"out-rel"},
      {"out-abs/canary.txt"},
      {"out-rel/canary-dir/keep.txt"},
      {"out-dir/keep.txt"},
      {"out-dir"},
      {"chain1"},
      {"canary-link"},
      {"dangling"},
      {"dangling/x"},
      {"sub/file.txt", Swap::file_for_link_to_canary},
      {"sub/new.txt", Swap::folder_for_link_out},
      {"sub/deep", Swap::folder_for_link_out},
      {"sub/file.txt", Swap::folder_for_link_out},
  };
}

// Runs the operation on the text and gives back whatever it let out (text read, image bytes,
// an exported or imported copy, search results).
using Operation = std::function<std::string(const platform::Sandbox&, const FileTree&, const std::string&)>;

// Import sources and export destinations are full paths on the computer, not texts relative to the
// server folder. A relative row is joined to the root, so "../outside/canary.txt" becomes
// base/world/../outside/canary.txt, while an absolute row is used as it stands.
fs::path absolute_for(const FileTree& tree, const std::string& text) {
  return !text.empty() && text[0] == '/' ? fs::path(text) : tree.root() / text;
}

// Operations that only change things ignore their result and give back an empty string: whether
// they refuse or succeed does not matter here, only what the outside folders look like afterwards.
// Operations that can show something return it, so the test can search it for forbidden words.
std::vector<std::pair<std::string, Operation>> operations() {
  return {
      {"read",
       [](const auto& box, const auto&, const auto& text) {
         auto file = read_server_text_file(box, text);
         return file ? file->contents : std::string();
       }},
      {"write",
       [](const auto& box, const auto&, const auto& text) {
         (void)write_server_file(box, text, "written");
         return std::string();
       }},
      {"create",
       [](const auto& box, const auto&, const auto& text) {
         (void)create_server_folder_entry(box, text);
         (void)create_server_folder_entry(box, text + "/made");
         return std::string();
       }},
      {"rename from",
       [](const auto& box, const auto&, const auto& text) {
         (void)move_server_entry(box, text, "moved");
         return std::string();
       }},
      {"rename to",
       [](const auto& box, const auto&, const auto& text) {
         (void)move_server_entry(box, "server.properties", text);
         return std::string();
       }},
      {"delete",
       [](const auto& box, const auto&, const auto& text) {
         (void)delete_server_entry(box, text);
         return std::string();
       }},
      {"import into",
       [](const auto& box, const auto& tree, const auto& text) {
         // The source lies inside the server folder and needs no dialog choice. That leaves the
         // target folder as the only thing this case tries.
         DialogChoices none;
         (void)import_server_file(box, (tree.root() / "world" / "level.dat").native(), text, none);
         return std::string();
       }},
      {"import from",
       [](const auto& box, const auto& tree, const auto& text) {
         DialogChoices none;
         auto imported = import_server_file(box, absolute_for(tree, text).native(), "world", none);
         // The import answers a path relative to the server folder. Reading the copy back gives
         // the bytes that were let in.
         return imported ? slurp(tree.root() / *imported) : std::string();
       }},
      {"export",
       [](const auto& box, const auto& tree, const auto& text) {
         DialogChoices chosen;
         const fs::path destination = tree.chosen_folder() / "copy.txt";
         // The destination is properly chosen, so it cannot be the reason for a refusal. Only the
         // source text under trial can.
         chosen.record(DialogKind::save, {destination.native()});
         (void)export_server_file(box, text, destination.native(), chosen);
         return fs::exists(destination) ? slurp(destination) : std::string();
       }},
      {"export to",
       [](const auto& box, const auto& tree, const auto& text) {
         DialogChoices none;
         (void)export_server_file(box, "server.properties", absolute_for(tree, text).native(), none);
         return std::string();
       }},
      {"preview",
       [](const auto& box, const auto&, const auto& text) {
         auto encoded = preview_server_image(box, text);
         return encoded ? *encoded : std::string();
       }},
      {"search",
       [](const auto& box, const auto&, const auto&) {
         std::string found;
         // The row's text is not used, as a search always covers the whole folder. The query is
         // "canary.txt" and not "canary" because the root itself holds canary-link, whose name
         // would rightly be found and would then trip the forbidden word.
         for (std::string query : {"keep", "secret", "planted", "canary.txt"})
           for (const auto& entry : search_server_folder(box, query, SEARCH_RESULT_LIMIT)) found += entry.path + "\n";
         return found;
       }},
  };
}

void arm(platform::Sandbox& box, const FileTree& tree, Swap swap) {
  if (swap == Swap::none) return;
  // The hook may run more than once in one operation. The shared flag lets the swap happen only
  // the first time: a second run would find sub.moved already there. The hook also holds a
  // reference to the tree, which must outlive the sandbox.
  auto done = std::make_shared<bool>(false);
  box.set_before_use_hook([&tree, swap, done] {
    if (*done) return;
    *done = true;
    if (swap == Swap::folder_for_link_out) {
      fs::rename(tree.root() / "sub", tree.root() / "sub.moved");
      fs::create_directory_symlink(tree.outside(), tree.root() / "sub");
    } else {
      fs::remove(tree.root() / "sub" / "file.txt");
      fs::create_symlink(tree.outside() / "canary.txt", tree.root() / "sub" / "file.txt");
    }
  });
}

TEST(FileEscapes, NoOperationReachesOrShowsAnythingOutsideTheServerFolder) {
  // These are the contents and names found only outside. The encoded forms are needed because a
  // preview gives its bytes as base64, where the plain words would not be seen.
  const std::vector<std::string> forbidden = {
      "canary", "keep", "secret", "planted", encode_base64("canary"), encode_base64("keep"), encode_base64("secret")};
  std::size_t tried = 0;
  for (const auto& [name, operation] : operations()) {
    // This tree only supplies the rows. Each attempt gets a fresh tree of its own, since a delete,
    // a rename or a swap would spoil the next one.
    FileTree probe;
    for (const auto& row : escape_rows(probe)) {
      FileTree tree;
      // The absolute rows name this tree's own outside folder.
      Row here = row;
      // The row was built from the probe's paths. Left alone it would name the probe's outside
      // folder, which the check on this tree never looks at.
      if (!here.text.empty() && here.text[0] == '/') here.text = (tree.outside() / "canary.txt").native();
      SCOPED_TRACE(name + " with " + here.text);
      auto box = tree.open();
      arm(box, tree, here.swap);
      const std::string out = operation(box, tree, here.text);
      for (const auto& word : forbidden) EXPECT_EQ(out.find(word), std::string::npos) << "let out: " << out;
      tree.expect_outside_untouched();
      EXPECT_FALSE(fs::exists(tree.outside() / "planted.txt"));
      EXPECT_FALSE(fs::exists(tree.outside() / "made"));
      EXPECT_FALSE(fs::exists(tree.outside() / "moved"));
      ++tried;
    }
  }
  // Guards against a loop that silently tried too little: 12 operations times 27 rows makes 324
  // attempts.
  EXPECT_EQ(tried, 12u * 27u);
}

TEST(FileEscapes, ReadsOfEscapingTextsAreRefusedAsOutsideOrMissing) {
  FileTree tree;
  auto box = tree.open();
  for (const auto& row : escape_rows(tree)) {
    if (row.swap != Swap::none) continue;
    SCOPED_TRACE(row.text);
    auto file = read_server_text_file(box, row.text);
    ASSERT_FALSE(file);
    const auto kind = file.error().kind();
    // The exact kind is left open among these three. Any other, such as too large or not text,
    // would mean the file had been opened and looked at.
    EXPECT_TRUE(kind == FilesError::Kind::Outside || kind == FilesError::Kind::NotFound ||
                kind == FilesError::Kind::IsFolder)
        << format_files_error(file.error());
  }
}

TEST(FileEscapes, ASwappedFolderIsActedOnWhereItWasChecked) {
  FileTree tree;
  auto box = tree.open();
  arm(box, tree, Swap::folder_for_link_out);
  // Refusing would also keep the outside clean, but this demands success: the write goes to the
  // folder that was checked, even after its name has come to mean something else.
  ASSERT_TRUE(write_server_file(box, "sub/new.txt", "here"));
  EXPECT_EQ(slurp(tree.root() / "sub.moved" / "new.txt"), "here");
  tree.expect_outside_untouched();
}

}  // namespace
}  // namespace varn::desktop::cmd
