// A server folder of a few worlds to back up and restore, and the ways a restore test drives it.
#pragma once

#include "varn/backup/check.hpp"
#include "varn/backup/restore.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backup_fixture.hpp"
#include "zip_builder.hpp"

namespace varn::backup::testing {

struct RestoreServer : ServerFolder {
  RestoreServer() : ServerFolder(1'700'000'000'000) {
    write_file(folder / "server.properties", "motd=before\n");
    write_file(folder / "world" / "level.dat", noise(3000, 1));
    write_file(folder / "world" / "region" / "r.0.0.mca", noise(200'000, 2));
    write_file(folder / "World2" / "level.dat", "second world");
    write_file(folder / "banned-ips.json", "[]");
    write_file(folder / "cache" / "mojang.jar", "excluded");
    write_file(folder / "libraries" / "lib.jar", "excluded");
  }

  Backup backup(const std::string& label = "nightly") {
    clock.advance(std::chrono::seconds(1));
    auto made = create_backup_archive(request(label), nullptr);
    EXPECT_TRUE(made.ok());
    return *made;
  }

  // A backup whose archive is made byte by byte, with a manifest that matches it.
  Backup planted(const std::vector<zip::testing::Entry>& entries, std::uint64_t uncompressed = 0) {
    fs::create_directories(backups);
    fs::path archive = backups / "planted.zip";
    zip::testing::write_zip(archive, entries);
    Backup b;
    b.id = "planted";
    b.label = "planted";
    b.createdMs = 1;
    b.sizeBytes = fs::file_size(archive);
    b.uncompressedBytes = uncompressed;
    b.sha256 = *hash_file_sha256(archive);
    write_file(backups / "planted.json", *write_manifest(b));
    b.archive_path = archive;
    return b;
  }

  RestoreOptions options() {
    RestoreOptions o;
    o.clock = &clock;
    o.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };
    return o;
  }

  auto restore(const Backup& b, const RestoreOptions& o,
               std::vector<std::pair<RestoreStep, BackupProgress>>* reports = nullptr) {
    clock.advance(std::chrono::seconds(1));
    return restore_from_backup(
        folder, backups, b, source, control,
        [&](RestoreStep step, const BackupProgress& p) {
          if (reports) reports->emplace_back(step, p);
        },
        o);
  }

  // The server folder outside its backups folder.
  std::map<std::string, std::string> live() {
    auto tree = tree_of(folder);
    std::erase_if(tree, [](const auto& item) { return item.first.starts_with("backups/"); });
    return tree;
  }
  // The same with every folder.
  std::map<std::string, std::string> whole() {
    auto tree = tree_with_folders_of(folder);
    std::erase_if(tree, [](const auto& item) { return item.first == "backups" || item.first.starts_with("backups/"); });
    return tree;
  }

  // Backed up, then changed: a file changed and one added in the world, a top-level item gone
  // and one added, and a file the backup cannot hold, which the swap carries into the new world.
  Backup backup_then_change() {
    Backup b = backup();
    write_file(folder / "world" / "level.dat", "changed since");
    write_file(folder / "world" / "added" / "since.dat", "added since");
    fs::remove_all(folder / "World2");
    write_file(folder / "notes.txt", "not in the backup");
    write_file(folder / "world" / "kept-\xff.txt", "only here");
    return b;
  }
};

}  // namespace varn::backup::testing
