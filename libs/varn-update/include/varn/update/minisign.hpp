// Package signatures in the minisign format: Ed25519 over the BLAKE2b-512 digest of the file
// ("ED"), with a trusted comment that a second Ed25519 signature binds to the first. Only
// pre-hashed signatures are accepted.
//
//   public key file:  "untrusted comment: …\n" + base64("Ed" ‖ key id[8] ‖ key[32])
//   signature file:   "untrusted comment: …\n" + base64("ED" ‖ key id[8] ‖ signature[64]) + "\n"
//                     "trusted comment: " + comment + "\n" + base64(signature over signature[64] ‖ comment)
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "varn/update/error.hpp"

namespace varn::update {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// From the key file's text, or from the base64 of that text (the form the configuration holds).
UpdateResult<PublicKey> parse_public_key(std::string_view text);

// Checks the signature of the file at `path` against `key` and gives the trusted comment.
UpdateResult<std::string> verify_file_signature(const std::filesystem::path& path, std::string_view signature_text,
                                                const PublicKey& key);

// The value of the "version:" field of a trusted comment (fields separated by tabs or spaces).
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Standard base64 with padding; nothing for anything else.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace varn::update
