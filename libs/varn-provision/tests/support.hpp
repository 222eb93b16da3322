// Shared pieces of the provisioning tests: services pointed at a loopback peer,
// temporary folders, and a catcher for ProvisionError.
#pragma once

#include "varn/https_peer/peer.hpp"
#include "varn/provision/provision.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "varn/test_support/temp_folder.hpp"

namespace varn::provision::testing {

inline Services services_for(const https_peer::Peer& peer) {
  Services s;
  s.manifest_base = peer.url("", "meta.localhost");
  s.paper_base = peer.url("", "paper.localhost");
  s.http = client_options();
  s.http.ca_file = peer.ca_file();
  s.http.read_timeout = std::chrono::milliseconds(800);
  return s;
}

using TempDir = varn::test_support::TempFolder;

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The ProvisionError thrown by `f`; fails the test when none is thrown.
inline ProvisionError error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ProvisionError& e) {
    return e;
  }
  ADD_FAILURE() << "no ProvisionError";
  return ProvisionError::unexpected_response("", "no error");
}

}  // namespace varn::provision::testing
