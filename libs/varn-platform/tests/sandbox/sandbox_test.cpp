/*
 * Checks that a Sandbox keeps file operations inside one root folder, whatever links lie in it.
 * Each test builds a fresh tree of files, folders and links around a root, opens a sandbox on it
 * and resolves a text to a place, with existing() for what is there and fresh() for something new.
 * It then acts on that place by reading, writing, copying, moving, removing, listing or walking.
 * Hooks that run between resolving and acting swap folders and files to imitate a race, and the
 * files outside the root are compared afterwards.
 */
#include "varn/platform/sandbox.hpp"

#include "varn/platform/file_name.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "varn/test_support/files.hpp"
#include "varn/test_support/private_mounts.hpp"
#include "varn/test_support/temp_folder.hpp"

namespace varn::platform {
namespace {

namespace fs = std::filesystem;

using test_support::slurp;
using test_support::spit;

// base/world is the root; base/outside holds the canary file and folder that no operation may
// touch; base/world2 is the sibling whose name begins with the root's.
class Tree {
 public:
  // A relative link target is read from the folder that holds the link, so "../outside" in the
  // root means base/outside. chain1 leads out through chain2, and loop-a and loop-b point at each
  // other. The root gets 13 entries and sub gets two; the listing and walking tests count on these
  // numbers, so a new entry here changes them.
  Tree() : base_("varn-sandbox") {
    fs::create_directories(root() / "sub" / "deep");
    fs::create_directories(outside() / "canary-dir");
    fs::create_directories(base_ / "world2");
    spit(outside() / "canary.txt", "canary");
    spit(outside() / "canary-dir" / "keep.txt", "keep");
    spit(base_ / "world2" / "secret.txt", "secret");
    spit(root() / "server.properties", "motd=hi\n");
    spit(root() / "sub" / "file.txt", "inside");
    fs::create_directory_symlink("../outside", root() / "out-rel");
    fs::create_directory_symlink(outside(), root() / "out-abs");
    fs::create_symlink("chain2", root() / "chain1");
    fs::create_symlink("../outside/canary.txt", root() / "chain2");
    fs::create_symlink("missing-target", root() / "dangling");
    fs::create_directory_symlink("../world2", root() / "sibling");
    fs::create_directory_symlink("sub", root() / "in-rel");
    fs::create_directory_symlink(root() / "sub", root() / "in-abs");
    fs::create_symlink("sub/file.txt", root() / "file-link");
    fs::create_symlink("loop-b", root() / "loop-a");
    fs::create_symlink("loop-a", root() / "loop-b");
  }
  fs::path root() const { return base_ / "world"; }
  fs::path outside() const { return base_ / "outside"; }
  const fs::path& base() const { return base_.path(); }

  // The canary file and folder as they were made.
  void expect_canary_untouched() const {
    EXPECT_EQ(slurp(outside() / "canary.txt"), "canary");
    EXPECT_EQ(slurp(outside() / "canary-dir" / "keep.txt"), "keep");
    // Comparing contents alone would miss a file newly created outside, so the entries are counted
    // as well.
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(outside())) ++n;
    EXPECT_EQ(n, 2u) << "nothing was added beside the canary";
    EXPECT_EQ(slurp(base_ / "world2" / "secret.txt"), "secret");
  }

  Sandbox open() const {
    auto box = Sandbox::open(root());
    EXPECT_TRUE(box);
    return std::move(box).value();
  }

 private:
  test_support::TempFolder base_;
};

// The separator is added only once there is text, so an empty list gives an empty text, which the
// tables below use for the root itself.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// The Windows build's rule; the Linux one, where "\\", ":" and device names are ordinary, is in
// the table that every user of the rule shares.
TEST(SandboxNames, RelativeTextsSplitIntoNamesOrAreRefused) {
  struct Case {
    std::string text;
    // No value means the text must be refused; an empty one means it is accepted and names the
    // root.
    std::optional<std::string> names;
  } cases[] = {
      {"", ""},
      {".", ""},
      {"a/./b", "a/b"},
      {"a//b", "a/b"},
      {"a/b/", "a/b"},
      {"a\\b", "a/b"},
      {"a/", "a"},
      {"/a", std::nullopt},
      {"\\a", std::nullopt},
      {"\\\\server\\share\\x", std::nullopt},
      {"\\\\?\\C:\\x", std::nullopt},
      {"\\\\.\\device", std::nullopt},
      {"../x", std::nullopt},
      {"a/../b", std::nullopt},
      {"C:/x", std::nullopt},
      {"C:x", std::nullopt},
      {"x:y", std::nullopt},
      {"file.txt:stream", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"CON", std::nullopt},
      {"sub/nul.txt", std::nullopt},
      {"Com1", std::nullopt},
      {"lpt9.tar.gz", std::nullopt},
      {"con .txt", std::nullopt},
      {"COM\u00b9", std::nullopt},
      {"CONIN$", std::nullopt},
      {"name.", std::nullopt},
      {"name ", std::nullopt},
      {"...", std::nullopt},
      {"CONSOLE", "CONSOLE"},
      {"com10", "com10"},
      {"COM0", std::nullopt},
      {".properties", ".properties"},
      {" lead", " lead"},
      {"world.tar.gz", "world.tar.gz"},
  };
  // Device names are matched without regard to case, up to the first dot and without the spaces
  // before it: "lpt9.tar.gz" and "con .txt" are refused. "com10" and "CONSOLE" only begin like a
  // device and pass.
  for (const auto& c : cases) {
    auto names = split_stored_path(c.text, NameRule::windows);
    if (!c.names) {
      EXPECT_FALSE(names) << c.text;
    } else {
      // The names are dereferenced on the next line, so a refusal has to stop the test here.
      ASSERT_TRUE(names) << c.text;
      EXPECT_EQ(joined(*names), *c.names) << c.text;
    }
  }
}

TEST(SandboxResolve, ExistingPathsFollowLinksOnlyWhileTheyStayInside) {
  Tree tree;
  auto box = tree.open();
  struct Case {
    std::string text;
    // No value means the path is found, and then the parts must match.
    std::optional<SandboxErrorKind> error;
    std::string parts;  // when found
  } cases[] = {
      {"", std::nullopt, ""},
      {".", std::nullopt, ""},
      {"sub/file.txt", std::nullopt, "sub/file.txt"},
      {"sub\\deep", SandboxErrorKind::not_found, ""},  // one name on Linux
      {"in-rel/file.txt", std::nullopt, "sub/file.txt"},
      {"in-abs/file.txt", std::nullopt, "sub/file.txt"},
      {"file-link", std::nullopt, "sub/file.txt"},
      {"in-rel", std::nullopt, "sub"},
      {"out-rel/canary.txt", SandboxErrorKind::outside, ""},
      {"out-abs/canary.txt", SandboxErrorKind::outside, ""},
      {"out-rel", SandboxErrorKind::outside, ""},
      {"chain1", SandboxErrorKind::outside, ""},
      {"sibling/secret.txt", SandboxErrorKind::outside, ""},
      {"dangling", SandboxErrorKind::not_found, ""},
      {"loop-a", SandboxErrorKind::not_found, ""},
      {"missing", SandboxErrorKind::not_found, ""},
      {"sub/file.txt/x", SandboxErrorKind::not_found, ""},
      {"../outside/canary.txt", SandboxErrorKind::outside, ""},
  };
  for (const auto& c : cases) {
    // The parts come out with the links already resolved, so "in-rel/file.txt" gives
    // "sub/file.txt". chain1 is refused although its first step, chain2, lies inside, because
    // every step of a chain counts. A loop and a path that goes on below a plain file are reported
    // as not found, not as outside.
    auto place = box.existing(c.text);
    if (c.error) {
      ASSERT_FALSE(place) << c.text;
      EXPECT_EQ(place.error().kind(), *c.error) << c.text;
    } else {
      ASSERT_TRUE(place) << c.text << " " << int(place.error().kind());
      EXPECT_EQ(joined(place->parts()), c.parts) << c.text;
    }
  }
}

TEST(SandboxResolve, AbsoluteLinkThroughTheRootsOwnRealPathStaysInside) {
  Tree tree;
  // The root reached through a link: its real path is what absolute link targets are read against.
  fs::create_directory_symlink(tree.root(), tree.base() / "alias");
  auto box = Sandbox::open(tree.base() / "alias");
  ASSERT_TRUE(box);
  // in-abs stores the real path of sub. Compared with the alias used for opening, that target
  // would seem to lie outside.
  EXPECT_EQ(box->root_path(), tree.root());
  auto place = box->existing("in-abs/file.txt");
  ASSERT_TRUE(place);
  EXPECT_EQ(joined(place->parts()), "sub/file.txt");
}

TEST(SandboxResolve, TheRootMustBeAFolderThatExists) {
  Tree tree;
  auto missing = Sandbox::open(tree.base() / "nope");
  ASSERT_FALSE(missing);
  // A failed open carries a system error only when the system reported one. For a plain file
  // nothing failed, so that field is empty and the real path says what was found instead.
  ASSERT_TRUE(missing.error().error);
  EXPECT_EQ(missing.error().error->kind(), IoErrorKind::not_found);
  auto file = Sandbox::open(tree.root() / "server.properties");
  ASSERT_FALSE(file);
  EXPECT_FALSE(file.error().error);
  EXPECT_EQ(file.error().real_path, tree.root() / "server.properties");
}

TEST(SandboxResolve, KeepingTheLastLinkNamesTheLinkItself) {
  Tree tree;
  auto box = tree.open();
  for (std::string text : {"out-abs", "dangling", "chain1", "file-link"}) {
    // With false the last name is not followed, so even links that lead out, or nowhere, resolve
    // to themselves and can be moved or removed.
    auto place = box.existing(text, false);
    ASSERT_TRUE(place) << text;
    EXPECT_EQ(joined(place->parts()), text);
    ASSERT_TRUE(place->stat());
    // The record describes the link too; for the dangling one there is no target to describe.
    EXPECT_EQ(place->stat()->type, EntryType::link) << text;
  }
}

TEST(SandboxResolve, NewPlacesNeedAFolderInsideAndAreNeverTheRoot) {
  Tree tree;
  auto box = tree.open();
  struct Case {
    std::string text;
    std::optional<SandboxErrorKind> error;
    std::string parts;
  } cases[] = {
      {"", SandboxErrorKind::outside, ""},
      {".", SandboxErrorKind::outside, ""},
      {"new.txt", std::nullopt, "new.txt"},
      {"in-rel/new.txt", std::nullopt, "sub/new.txt"},
      {"missing/new.txt", SandboxErrorKind::not_found, ""},
      {"server.properties/new.txt", SandboxErrorKind::not_found, ""},
      {"out-rel/new.txt", SandboxErrorKind::outside, ""},
      {"sibling/new.txt", SandboxErrorKind::outside, ""},
      {"dangling/new.txt", SandboxErrorKind::not_found, ""},
      {"dangling", std::nullopt, "dangling"},
  };
  for (const auto& c : cases) {
    // The folder part must exist and is resolved through links, as in "in-rel/new.txt", which
    // becomes "sub/new.txt". The last name is taken as it stands, even when something already has
    // it: "dangling" is accepted here, and the operation that uses the place refuses it.
    auto place = box.fresh(c.text);
    if (c.error) {
      ASSERT_FALSE(place) << c.text;
      EXPECT_EQ(place.error().kind(), *c.error) << c.text;
    } else {
      ASSERT_TRUE(place) << c.text;
      EXPECT_EQ(joined(place->parts()), c.parts) << c.text;
    }
  }
}

TEST(SandboxResolve, RelativeTextOfAnAbsolutePathGoesByWholeNames) {
  Tree tree;
  auto box = tree.open();
  EXPECT_EQ(box.relative_text_of(tree.root() / "sub" / "file.txt"), "sub/file.txt");
  EXPECT_EQ(box.relative_text_of(tree.root()), "");
  // As plain text this path does begin with the root's path, so a comparison by characters would
  // wrongly accept it.
  EXPECT_EQ(box.relative_text_of(tree.base() / "world2" / "x"), std::nullopt);
  // The path starts with all of the root's names and then climbs out, so matching the leading
  // names is not enough.
  EXPECT_EQ(box.relative_text_of(tree.root() / ".." / "outside"), std::nullopt);
  EXPECT_EQ(box.relative_text_of("sub/file.txt"), std::nullopt);
}

TEST(SandboxActs, LinksAreRemovedAndMovedAsThemselves) {
  Tree tree;
  auto box = tree.open();
  auto link = box.existing("out-abs", false);
  ASSERT_TRUE(link);
  auto to = box.fresh("moved-link");
  ASSERT_TRUE(to);
  // Following the link at this point would move the outside folder itself into the root.
  ASSERT_TRUE(box.move(*link, *to));
  EXPECT_TRUE(fs::is_symlink(tree.root() / "moved-link"));
  auto moved = box.existing("moved-link", false);
  ASSERT_TRUE(moved);
  ASSERT_TRUE(box.remove(*moved));
  // exists() on a path follows links, so it could not tell a removed link from a dangling one.
  // symlink_status() looks at the name itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree.root() / "moved-link")));
  auto dangling = box.existing("dangling", false);
  ASSERT_TRUE(dangling);
  ASSERT_TRUE(box.remove(*dangling));
  tree.expect_canary_untouched();
}

TEST(SandboxActs, ADanglingLinkIsNeverFreeSpaceForSomethingNew) {
  Tree tree;
  auto box = tree.open();
  auto place = box.fresh("dangling");
  ASSERT_TRUE(place);
  // A check that follows the link finds nothing at its end and would take the name for free.
  // Making a folder, copying in and moving must all see the link itself as occupying the place.
  auto made = box.make_folder(*place);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), SandboxErrorKind::already_exists);
  auto source = RegularFile::open(tree.root() / "server.properties", FollowLinks::no);
  ASSERT_TRUE(source) << source.error().message();
  auto copied = box.copy_in(*source, *place);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind(), SandboxErrorKind::already_exists);
  auto from = box.existing("sub/file.txt");
  ASSERT_TRUE(from);
  auto moved = box.move(*from, *place);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), SandboxErrorKind::already_exists);
  // Creating a file through the link would have made its target, so the target must still be
  // absent.
  EXPECT_FALSE(fs::exists(tree.root() / "missing-target"));
  // A refused move must leave its source where it was.
  EXPECT_TRUE(fs::exists(tree.root() / "sub" / "file.txt"));
}

TEST(SandboxActs, RemovingAFolderRemovesLinksInsideItWithoutEnteringThem) {
  Tree tree;
  auto box = tree.open();
  fs::create_directories(tree.root() / "doomed" / "a" / "b");
  spit(tree.root() / "doomed" / "a" / "b" / "f.txt", "x");
  fs::create_directory_symlink(tree.outside(), tree.root() / "doomed" / "a" / "to-outside");
  fs::create_symlink(tree.outside() / "canary.txt", tree.root() / "doomed" / "canary-link");
  // This link stays inside the root, so no boundary check would stop a removal that entered it;
  // sub would lose its contents.
  fs::create_directory_symlink(tree.root() / "sub", tree.root() / "doomed" / "to-sub");
  auto place = box.existing("doomed", false);
  ASSERT_TRUE(place);
  ASSERT_TRUE(box.remove(*place));
  EXPECT_FALSE(fs::exists(tree.root() / "doomed"));
  EXPECT_TRUE(fs::exists(tree.root() / "sub" / "file.txt")) << "a link's target folder stays";
  tree.expect_canary_untouched();
}

TEST(SandboxActs, AWriteReplacesTheFileWholeAndKeepsItsMode) {
  Tree tree;
  auto box = tree.open();
  ::chmod((tree.root() / "server.properties").c_str(), 0600);
  auto place = box.existing("server.properties");
  ASSERT_TRUE(place);
  // The mode was set to 0600 before this, narrower than a newly created file usually gets, so a
  // replacement that forgot to carry it over would show.
  ASSERT_TRUE(box.write_replacing(*place, "motd=new\n"));
  EXPECT_EQ(slurp(tree.root() / "server.properties"), "motd=new\n");
  struct stat st {};
  ASSERT_EQ(::stat((tree.root() / "server.properties").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (auto& e : fs::directory_iterator(tree.root()))
    EXPECT_EQ(e.path().filename().native().find(".tmp"), std::string::npos) << "no temporary left behind";
}

// The three copies of a source opened beforehand, each into `name` relative to the root.
using Copy = std::function<bool(const Sandbox&, RegularFile&, const fs::path& root, const std::string& name)>;
// The text of each pair names the copy in messages and also serves as the name of its destination,
// so the three do not collide in one folder. The last one takes no sandbox and writes to an
// ordinary path.
const std::pair<const char*, Copy> kCopies[] = {
    {"copy in",
     [](const Sandbox& box, RegularFile& source, const fs::path&, const std::string& name) {
       auto place = box.fresh(name);
       // A place that could not be resolved counts as a failed copy, and the copy is then not
       // tried.
       return place && box.copy_in(source, *place);
     }},
    {"copy replacing",
     [](const Sandbox& box, RegularFile& source, const fs::path&, const std::string& name) {
       auto place = box.fresh(name);
       return place && box.copy_replacing(source, *place);
     }},
    {"copy to a chosen path",
     [](const Sandbox&, RegularFile& source, const fs::path& root, const std::string& name) {
       return static_cast<bool>(copy_to_chosen_path(source, root / name));
     }},
};

// Relies on temporaries having names that end in ".tmp"; if that naming changes, this count stays
// 0 and the checks built on it prove nothing.
std::size_t temporaries_in(const fs::path& folder) {
  return static_cast<std::size_t>(std::count_if(fs::directory_iterator(folder), fs::directory_iterator(), [](auto& e) {
    return e.path().filename().native().ends_with(".tmp");
  }));
}

TEST(SandboxActs, ACopyTakesNoMoreThanItsSourceHeldWhenItWasOpened) {
  Tree tree;
  auto box = tree.open();
  for (const auto& [what, copy] : kCopies) {
    // Written anew in each round, because the round before left a second line in it.
    spit(tree.root() / "growing.log", "first line\n");
    auto source = RegularFile::open(tree.root() / "growing.log", FollowLinks::no);
    ASSERT_TRUE(source);
    std::ofstream(tree.root() / "growing.log", std::ios::app) << "written after the open\n";
    // The source had 11 bytes when it was opened and has 34 by now; the copy has to stop at 11.
    ASSERT_TRUE(copy(box, *source, tree.root(), what)) << what;
    EXPECT_EQ(slurp(tree.root() / what), "first line\n") << what;
  }
  EXPECT_EQ(temporaries_in(tree.root()), 0u);
}

TEST(SandboxActs, ACopyOfAFileThatNeverEndsStopsAtTheSizeItShowedAndLeavesNoTemporary) {
  // A process's page map reads on through its whole address space, terabytes, while its size
  // shows 0: mounted in the server folder, it is copied onto a small disk.
  Tree tree;
  // A file can be bind-mounted only over an existing file, so an empty one is put there first.
  spit(tree.root() / "endless", "");
  fs::create_directories(tree.root() / "small");
  // The first function sets up the mounts and the second does the work among them. Its findings
  // come back as one text, which is judged after the call.
  std::string answer = test_support::in_private_mounts(
      [&] {
        if (::mount("/proc/self/pagemap", (tree.root() / "endless").c_str(), nullptr, MS_BIND, nullptr) != 0)
          return std::string("bind mount failed");
        // The 4 MiB limit makes a copy that runs on fail quickly for lack of space, without
        // filling the real disk.
        return test_support::mount_tmpfs(tree.root() / "small", "4m");
      },
      [&] {
        auto box = tree.open();
        std::string out;
        for (const auto& [what, copy] : kCopies) {
          // Opened afresh for each copy, so none starts from where an earlier one stopped reading.
          auto source = RegularFile::open(tree.root() / "endless", FollowLinks::no);
          if (!source) return "open: " + source.error().message();
          const std::string name = std::string("small/") + what;
          out += what;
          out += copy(box, *source, tree.root(), name)
                     ? " copied " + std::to_string(fs::file_size(tree.root() / name)) + " bytes"
                     : std::string(" failed");
          if (temporaries_in(tree.root() / "small") != 0) out += " and left a temporary";
          out += "; ";
        }
        return out;
      });
  // Where the system does not allow a mount namespace, nothing was tested, so this is a skip and
  // not a failure.
  if (answer.starts_with("(namespace:")) GTEST_SKIP() << "no mount namespace may be made here: " << answer;
  EXPECT_EQ(answer, "copy in copied 0 bytes; copy replacing copied 0 bytes; copy to a chosen path copied 0 bytes; ");
}

TEST(SandboxActs, OnlyRegularFilesAreOpenedAndNeverThroughALink) {
  Tree tree;
  auto box = tree.open();
  // Opening a named pipe for reading normally blocks until a writer appears, and none ever does
  // here.
  ASSERT_EQ(::mkfifo((tree.root() / "pipe").c_str(), 0600), 0);
  auto pipe = box.existing("pipe");
  ASSERT_TRUE(pipe);
  EXPECT_FALSE(box.open_file(*pipe)) << "a named pipe is refused, not waited on";
  auto folder = box.existing("sub");
  ASSERT_TRUE(folder);
  EXPECT_FALSE(box.open_file(*folder));
  auto link = box.existing("file-link", false);
  ASSERT_TRUE(link);
  EXPECT_FALSE(box.open_file(*link));
  // The same text as above, but now the link is resolved: the place is sub/file.txt, a regular
  // file, and may be opened.
  auto file = box.existing("file-link");
  ASSERT_TRUE(file);
  auto opened = box.open_file(*file);
  ASSERT_TRUE(opened);
  // The limit of 100 is well above the six bytes of the file, so it does not come into play.
  auto text = opened->read_all(100);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "inside");
}

// Between resolving and acting a test hook swaps what was checked for a link to the outside.
TEST(SandboxRaces, AFolderSwappedForALinkAfterTheCheckIsNotFollowed) {
  Tree tree;
  auto box = tree.open();
  // The folder is renamed, not deleted, so the place resolved earlier still has a real folder
  // behind it while its old name now leads outside.
  auto swap_sub = [&] {
    fs::rename(tree.root() / "sub", tree.root() / "sub.moved");
    fs::create_directory_symlink(tree.outside(), tree.root() / "sub");
  };
  {
    // The outside folder also has a canary.txt, so a write that went by the name again would
    // overwrite it.
    auto place = box.fresh("sub/canary.txt");
    ASSERT_TRUE(place);
    box.set_before_use_hook(swap_sub);
    ASSERT_TRUE(box.write_replacing(*place, "overwritten"));
    EXPECT_EQ(slurp(tree.root() / "sub.moved" / "canary.txt"), "overwritten") << "written where it was checked";
  }
  tree.expect_canary_untouched();
}

TEST(SandboxRaces, AFileSwappedForALinkAfterTheCheckIsNeitherReadNorWrittenThrough) {
  Tree tree;
  auto box = tree.open();
  auto place = box.existing("sub/file.txt");
  ASSERT_TRUE(place);
  // Set after the place has been resolved, so the swap happens when the place is used and not
  // while it is checked.
  box.set_before_use_hook([&] {
    fs::remove(tree.root() / "sub" / "file.txt");
    fs::create_symlink(tree.outside() / "canary.txt", tree.root() / "sub" / "file.txt");
  });
  EXPECT_FALSE(box.open_file(*place)) << "the link now there is not followed";
  // The link is already in place, so the write below runs without a second swap.
  box.set_before_use_hook({});
  ASSERT_TRUE(box.write_replacing(*place, "new"));
  EXPECT_FALSE(fs::is_symlink(tree.root() / "sub" / "file.txt")) << "the link is replaced, not written through";
  EXPECT_EQ(slurp(tree.root() / "sub" / "file.txt"), "new");
  tree.expect_canary_untouched();
}

TEST(SandboxRaces, AFolderMovedOutOfTheRootAfterTheCheckIsRefused) {
  Tree tree;
  auto box = tree.open();
  auto place = box.fresh("sub/deep/new.txt");
  ASSERT_TRUE(place);
  // In the first race the renamed folder stayed under the root and the write was allowed. Here it
  // leaves the root, so holding on to the checked folder is not enough: where it lies now has to
  // be tested before writing.
  box.set_before_use_hook([&] { fs::rename(tree.root() / "sub", tree.outside() / "sub-moved"); });
  auto written = box.write_replacing(*place, "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), SandboxErrorKind::outside);
  EXPECT_FALSE(fs::exists(tree.outside() / "sub-moved" / "deep" / "new.txt"));
}

TEST(SandboxWalk, WalksTheLastPushedFolderFirstAndNeverEntersALink) {
  Tree tree;
  spit(tree.root() / "sub" / "deep" / "inner.txt", "x");
  fs::create_directories(tree.root() / "other");
  spit(tree.root() / "other" / "o.txt", "x");
  auto box = tree.open();
  auto root = box.existing("");
  ASSERT_TRUE(root);
  std::vector<std::string> seen;
  // The callback's answer steers the walk: go_on continues, stop ends it.
  box.walk(*root, [&](const WalkItem& item) {
    seen.push_back(item.relative_path());
    return WalkStep::go_on;
  });
  for (const auto& path : seen) {
    EXPECT_EQ(path.find("canary"), std::string::npos) << path;
    EXPECT_EQ(path.find("secret"), std::string::npos) << path;
  }
  // The root has 13 entries and "other" makes 14. Then come the two in sub, one in sub/deep and
  // one in other, 18 in all; the links are reported but not entered.
  EXPECT_EQ(seen.size(), 18u);
  // Gives the position of a path in the order it was visited. A missing path is recorded as a
  // failure and gets the position after the last one.
  auto at = [&](const std::string& p) {
    auto it = std::find(seen.begin(), seen.end(), p);
    EXPECT_NE(it, seen.end()) << p;
    return it - seen.begin();
  };
  EXPECT_LT(at("server.properties"), at("sub/file.txt")) << "the root's own items come first";
  EXPECT_LT(at("sub/deep"), at("sub/deep/inner.txt"));
  EXPECT_LT(at("sub/file.txt"), at("sub/deep/inner.txt")) << "a folder's items all come before its subfolders'";
  // The root folder listed last is walked first, and wholly, before the other one.
  const bool other_listed_last = at("other") > at("sub");
  if (other_listed_last) {
    EXPECT_LT(at("other/o.txt"), at("sub/file.txt"));
  } else {
    EXPECT_LT(at("sub/deep/inner.txt"), at("other/o.txt"));
  }

  std::size_t visited = 0;
  // The count is raised before the comparison, so the third item is the last one visited.
  box.walk(*root, [&](const WalkItem&) { return ++visited == 3 ? WalkStep::stop : WalkStep::go_on; });
  EXPECT_EQ(visited, 3u);
}

TEST(SandboxWalk, ListingRecordsDescribeLinksNotWhatTheyPointTo) {
  Tree tree;
  auto box = tree.open();
  auto root = box.existing("");
  ASSERT_TRUE(root);
  auto items = box.list(*root);
  ASSERT_TRUE(items);
  std::map<std::string, EntryStat> by_name;
  for (const auto& item : *items) by_name[item.name] = item.stat;
  // The 13 entries that the tree puts in the root; reading names into a map would also hide a
  // duplicate, which the test of many batches covers.
  EXPECT_EQ(by_name.size(), 13u);
  EXPECT_EQ(by_name["out-abs"].type, EntryType::link);
  EXPECT_EQ(by_name["in-rel"].type, EntryType::link);
  EXPECT_EQ(by_name["in-rel"].size, 3u) << "the link's own length";
  EXPECT_EQ(by_name["sub"].type, EntryType::folder);
  EXPECT_EQ(by_name["server.properties"].type, EntryType::file);
  // "motd=hi" and the newline make eight bytes.
  EXPECT_EQ(by_name["server.properties"].size, 8u);
  // Listing the root showed in-rel as a link. Here the text is resolved first, so the place is the
  // folder sub and its two entries, deep and file.txt, are listed.
  auto linked = box.existing("in-rel");
  ASSERT_TRUE(linked);
  auto through = box.list(*linked);
  ASSERT_TRUE(through) << "a link to a folder inside lists its target";
  EXPECT_EQ(through->size(), 2u);
}

TEST(SandboxWalk, AFolderOfManyBatchesListsEveryItemOnceWithItsOwnRecord) {
  // Long names make many small batches, so several threads share the folder's reading.
  Tree tree;
  const fs::path dir = tree.root() / "many";
  fs::create_directories(dir / "a-folder");
  constexpr int kFiles = 12'000;
  const std::string padding(60, 'p');
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = dir / ("item-" + std::to_string(i) + "-" + padding);
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Each file gets a size that follows from its number, without writing data: item 1000 has 1000
    // - 977 = 23 bytes. Neighbours therefore differ, and a record attached to the wrong name shows
    // up.
    ASSERT_EQ(::ftruncate(fd, i % 977), 0);
    ::close(fd);
  }
  auto box = tree.open();
  auto folder = box.existing("many");
  ASSERT_TRUE(folder);
  auto items = box.list(*folder);
  ASSERT_TRUE(items);
  // The one extra item is a-folder.
  ASSERT_EQ(items->size(), static_cast<std::size_t>(kFiles) + 1);
  // One counter per file, since a lost item and a doubled one together would leave the total
  // unchanged.
  std::vector<int> seen(kFiles, 0);
  for (const auto& item : *items) {
    if (item.name == "a-folder") {
      EXPECT_EQ(item.stat.type, EntryType::folder);
      continue;
    }
    ASSERT_EQ(item.name.substr(0, 5), "item-") << item.name;
    // stoi stops at the dash after the digits: "item-42-ppp" leaves "42-ppp" and gives 42.
    const int i = std::stoi(item.name.substr(5));
    ASSERT_TRUE(i >= 0 && i < kFiles) << item.name;
    ++seen[i];
    EXPECT_EQ(item.stat.type, EntryType::file) << item.name;
    EXPECT_EQ(item.stat.size, static_cast<std::uint64_t>(i % 977)) << item.name;
  }
  // Counts the files seen exactly once, so a missing file and a repeated one each lower it below
  // the number made.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kFiles) << "each item exactly once";

  // The system's order is kept: the same as one plain read of the folder.
  std::vector<std::string> plain;
  for (auto& e : fs::directory_iterator(dir)) plain.push_back(e.path().filename().native());
  std::vector<std::string> listed;
  for (const auto& item : *items) listed.push_back(item.name);
  // Batches finished by different threads must be put back in reading order. The comparison holds
  // because nothing changes the folder between the two readings.
  EXPECT_EQ(listed, plain);
}

}  // namespace
}  // namespace varn::platform
