// Server folders for the fake Minecraft server (tests/fixtures/fake-server), for the tests and
// benchmarks that link the varn-fake-server target.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "varn/test_support/files.hpp"

#ifndef VARN_FAKE_SERVER_JAR
#error "link the varn-fake-server target, which names the fake server's jars"
#endif

namespace varn::test_support {

// What goes into the folder.
struct FakeServerFiles {
  const char* jar = VARN_FAKE_SERVER_JAR;         // copied in as server.jar; nullptr: none
  std::optional<std::string> eula = "eula=true";  // the line of eula.txt; none: no file
  std::string properties = "server-port=0\n";     // server.properties
  std::string switches = "";                      // fake-server.properties (the fake server's own
                                                  // behaviour), written when not empty
};

// Creates `folder` (and the folders above it) holding `files`; returns it.
inline std::filesystem::path make_fake_server_folder(const std::filesystem::path& folder,
                                                     const FakeServerFiles& files = {}) {
  std::filesystem::create_directories(folder);
  if (files.jar) std::filesystem::copy_file(files.jar, folder / "server.jar");
  if (files.eula) spit(folder / "eula.txt", *files.eula + "\n");
  spit(folder / "server.properties", files.properties);
  if (!files.switches.empty()) spit(folder / "fake-server.properties", files.switches);
  return folder;
}

}  // namespace varn::test_support
