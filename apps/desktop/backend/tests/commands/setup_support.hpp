// Helpers of the server-setup command tests: environment stand-ins for varn-headless, a
// settings file written before it starts, ports nobody listens on and libraries that cannot be
// loaded.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/headless_process.hpp"
#include "varn/settings/records.hpp"
#include "varn/settings/store.hpp"

namespace varn::desktop::testing_support {

// Sets environment variables for the varn-headless children started meanwhile.
class ScopedEnv {
 public:
  ScopedEnv& set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    names_.push_back(name);
    return *this;
  }
  ~ScopedEnv() {
    for (const auto& n : names_) ::unsetenv(n.c_str());
  }

 private:
  std::vector<std::string> names_;
};

// The settings file varn-headless loads when started with `data` as its data folder.
inline void write_settings(const fs::path& data, const settings::Settings& s) {
  fs::create_directories(data / "VARN");
  write_text(data / "VARN" / "settings.json", settings::settings_file_text(s));
}

// The settings file as a hand editor, or a save of settings too long to indent, leaves it:
// one line without indentation.
inline std::string compact_settings_text(const settings::Settings& s) {
  return json::dump_compact(settings::settings_to_json(s));
}
inline void write_compact_settings(const fs::path& data, const settings::Settings& s) {
  fs::create_directories(data / "VARN");
  write_text(data / "VARN" / "settings.json", compact_settings_text(s));
}

// `s` with its first server's extra Java arguments (held only by a hand-edited file) filling
// its compact file to `short_by` bytes below the size loading reads.
inline settings::Settings filled_to_the_cap(settings::Settings s, std::size_t short_by) {
  s.servers.at(0).extra_jvm_args = {""};
  s.servers[0].extra_jvm_args[0] = std::string(
      settings::kMaxSettingsFileBytes - short_by - compact_settings_text(s).size(), 'x');
  return s;
}

inline settings::ServerEntry server_entry(const std::string& id, const fs::path& dir, const std::string& name,
                                          std::uint64_t last_opened_ms) {
  settings::ServerEntry e;
  e.id = id;
  e.directory = dir;
  e.name = name;
  e.added_at_ms = 1;
  e.last_opened_ms = last_opened_ms;
  return e;
}

// A port that was free a moment ago (the system picked it).
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A library of this name ("libcurl.so.4") that the loader finds ahead of the system's copy and
// cannot load, as after a broken or partial install, for the varn-headless children started
// meanwhile.
class UnloadableLibrary {
 public:
  explicit UnloadableLibrary(const std::string& name) : folder_("unloadable") {
    write_text(folder_.path() / name, "");
    env_.set("LD_LIBRARY_PATH", folder_.path().string());
  }

 private:
  test_support::TempFolder folder_;
  ScopedEnv env_;
};

inline constexpr const char* kMissingPartExplanation =
    "VARN couldn't load one of its own parts, so it can't do this. Reinstall VARN to put it back; your servers, "
    "settings and backups stay as they are.";

// What every download or unpacking says when its library cannot be loaded.
inline void expect_missing_part(const json::Value& answer, const std::string& component, const std::string& operation,
                                const std::string& library) {
  ASSERT_EQ(answer["ok"], false) << answer.dump();
  const json::Value& e = answer["error"];
  EXPECT_EQ(e["kind"], "internal") << answer.dump();
  EXPECT_EQ(e["component"], component);
  EXPECT_EQ(e["operation"], operation);
  EXPECT_EQ(e["title"], "A part of VARN is missing");
  EXPECT_EQ(e["explanation"], kMissingPartExplanation);
  EXPECT_EQ(e["actions"].dump(), R"([{"label":"Show technical details","remedy":"showDetails"}])");
  EXPECT_NE(e["technical"].get<std::string>().find(library), std::string::npos) << e["technical"];
}

inline std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace varn::desktop::testing_support
