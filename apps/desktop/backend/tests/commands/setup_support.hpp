// Helpers of the server-setup command tests: environment stand-ins for varn-headless, a
// settings file written before it starts, and ports nobody listens on.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "commands/headless_process.hpp"
#include "varn/settings/records.hpp"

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

inline std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace varn::desktop::testing_support
