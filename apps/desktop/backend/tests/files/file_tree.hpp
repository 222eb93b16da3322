// A server folder to try the file manager on: base/world is the server folder; base/outside
// holds a canary file and folder no operation may touch or show; base/world2 is the sibling
// whose name begins with the server folder's; links inside lead out in every way there is.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "varn/platform/sandbox.hpp"
#include "varn/test_support/files.hpp"
#include "varn/test_support/temp_folder.hpp"

namespace varn::desktop::testing_support {

namespace fs = std::filesystem;

using test_support::slurp;
using test_support::spit;

class FileTree {
 public:
  FileTree() : base_("varn-files") {
    fs::create_directories(root() / "sub" / "deep");
    fs::create_directories(root() / "world");
    fs::create_directories(outside() / "canary-dir");
    fs::create_directories(base_ / "world2");
    fs::create_directories(chosen_folder());
    spit(outside() / "canary.txt", "canary");
    spit(outside() / "canary-dir" / "keep.txt", "keep");
    spit(base_ / "world2" / "secret.txt", "secret");
    spit(root() / "server.properties", "motd=hi\n");
    spit(root() / "sub" / "file.txt", "inside");
    spit(root() / "world" / "level.dat", "level");
    fs::create_directory_symlink("../outside", root() / "out-rel");
    fs::create_directory_symlink(outside(), root() / "out-abs");
    fs::create_directory_symlink("../outside/canary-dir", root() / "out-dir");
    fs::create_symlink("chain2", root() / "chain1");
    fs::create_symlink("../outside/canary.txt", root() / "chain2");
    fs::create_symlink("../outside/canary.txt", root() / "canary-link");
    fs::create_symlink("../outside/planted.txt", root() / "dangling");
    fs::create_directory_symlink("../world2", root() / "sibling");
    fs::create_directory_symlink("sub", root() / "in-rel");
    fs::create_symlink("sub/file.txt", root() / "file-link");
    snapshot_ = outside_snapshot();
  }
  fs::path root() const { return base_ / "world"; }
  fs::path outside() const { return base_ / "outside"; }
  // Where a save dialog may have sent an export: outside the server folder, away from the canary.
  fs::path chosen_folder() const { return base_ / "chosen"; }
  const fs::path& base() const { return base_.path(); }

  // Every file and link below base/outside and base/world2 with its content or target.
  std::map<std::string, std::string> outside_snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& top : {outside(), base_ / "world2"})
      for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        const auto& p = it->path();
        std::string key = fs::relative(p, base_.path()).native();
        if (fs::is_symlink(fs::symlink_status(p))) out[key] = "-> " + fs::read_symlink(p).native();
        else if (fs::is_regular_file(fs::symlink_status(p))) out[key] = slurp(p);
        else out[key] = "/";
      }
    return out;
  }
  void expect_outside_untouched() const { EXPECT_EQ(outside_snapshot(), snapshot_); }

  platform::Sandbox open() const {
    auto box = platform::Sandbox::open(root());
    EXPECT_TRUE(box);
    return std::move(box).value();
  }

 private:
  test_support::TempFolder base_;
  std::map<std::string, std::string> snapshot_;
};

}  // namespace varn::desktop::testing_support
