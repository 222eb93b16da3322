/*
 * Checks that mount_of tells apart folders between which a rename is refused, and that
 * sync_file_system works on each of them. Three folders are compared with their parent inside a
 * private mount namespace: a plain one, a tmpfs, and a bind mount of the plain one. The outcome
 * travels back as one string, compared as a whole at the end.
 */
#include "varn/platform/file_system.hpp"

#include "varn/platform/folder_tree.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>

#include "varn/test_support/private_mounts.hpp"
#include "varn/test_support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace varn::platform;

namespace {

using varn::test_support::in_private_mounts;
using varn::test_support::mount_tmpfs;
using TempDir = varn::test_support::TempFolder;

}  // namespace

TEST(FileSystem, FoldersTellApartTheMountsARenameCannotCross) {
  TempDir dir;
  fs::create_directories(dir.path() / "plain");
  fs::create_directories(dir.path() / "tmpfs");
  fs::create_directories(dir.path() / "bound");
  std::string answer = in_private_mounts(
      [&] {
        // A text returned from this first step names what went wrong; an empty one means the
        // mounts are in place.
        if (std::string failed = mount_tmpfs(dir.path() / "tmpfs", "1m"); !failed.empty()) return failed;
        // A second mount of the same file system: one device, and still no rename across.
        if (::mount((dir.path() / "plain").c_str(), (dir.path() / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0) {
          return std::string("bind mount failed");
        }
        return std::string();
      },
      [&] {
        std::string out;
        auto root = Folder::open(dir.path());
        for (const char* name : {"plain", "tmpfs", "bound"}) {
          auto folder = Folder::open(dir.path() / name);
          auto a = mount_of(root.value());
          auto b = mount_of(folder.value());
          if (!a || !b) return std::string("mount_of failed");
          // Written anew in the parent each round, so the rename has a source whatever the round
          // before did.
          std::ofstream(dir.path() / "probe") << "x";
          auto renamed = rename_at(root.value(), "probe", folder.value(), "probe", false);
          out += std::string(name) + (a.value() == b.value() ? " same" : " other") +
                 (renamed ? " renamed" : " refused") + (sync_file_system(folder.value()) ? " synced" : " unsynced") +
                 "; ";
          // Moves the probe back out, because "bound" shows the same content as "plain" and a
          // leftover would already stand there in the third round.
          if (renamed) (void)rename_at(folder.value(), "probe", root.value(), "probe", false);
        }
        return out;
      });
  if (answer.starts_with("(namespace:")) GTEST_SKIP() << "no mount namespace may be made here: " << answer;
  // The bind mount is the telling case: same file system as the parent, yet another mount, and the
  // rename is refused.
  EXPECT_EQ(answer, "plain same renamed synced; tmpfs other refused synced; bound other refused synced; ");
}
