/*
 * Checks a downloaded file against a minisign signature made with an Ed25519 key. parse_public_key
 * turns the configured text into a key id and key bytes, and verify_file_signature uses them for
 * two checks: one over the BLAKE2b-512 digest of the file, one over the first signature joined
 * with the comment. The comment is returned after both have passed, and signed_version then picks
 * the version out of it. The base64 helpers wrap OpenSSL's block functions and correct their
 * output lengths.
 */
#include "varn/update/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

namespace varn::update {
namespace {

using Kind = UpdateError::Kind;

UpdateError bad_signature(std::string message) { return UpdateError(Kind::bad_signature, std::move(message)); }

std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  return line;
}

// The views point into `text`, which must outlive them. Empty lines at the end are dropped and
// inner ones kept, so "a\r\nb\n\n" gives "a" and "b", and callers can insist on an exact line
// count.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    lines.push_back(trim_line_end(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string hex(const unsigned char* data, std::size_t size) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = size; i-- > 0;) {  // minisign shows key ids little-endian
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// `signature` must point to 64 bytes. A key that cannot be loaded, an OpenSSL failure and a
// mismatch all give false.
bool ed25519_verify(const PublicKey& key, const unsigned char* signature, const unsigned char* message,
                    std::size_t size) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest type stays null because Ed25519 does its own hashing; OpenSSL refuses a separate
  // digest here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // The result can be 0 or negative on failure, so it is compared with 1 and not used as a truth
  // value.
  return EVP_DigestVerify(ctx.get(), signature, 64, message, size) == 1;
}

std::optional<std::array<unsigned char, 64>> blake2b512_of_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  std::vector<char> buffer(64 * 1024);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and puts the stream in a failed state, yet its bytes
    // still count. A file of 100000 bytes is hashed as 65536 and then 34464.
    if (in.gcount() > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount())) != 1)
      return std::nullopt;
  }
  // The loop also ends on a read error, and bad() tells that from the normal end of file. Without
  // this test a partial digest would be returned.
  if (in.bad()) return std::nullopt;
  std::array<unsigned char, 64> digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size()) return std::nullopt;
  return digest;
}

}  // namespace

// Strict decoding: the alphabet and padding are checked here because EVP_DecodeBlock itself skips
// some surrounding whitespace. Empty text gives nothing.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                          c == '/';
    // "=" may stand in the last two places, and in the last but one only if another "=" follows.
    const bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!alphabet && !padding) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes. "QQ==" comes back as 3 bytes, and taking off 2
  // leaves the single byte "A".
  std::size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // The extra byte holds the terminating NUL that EVP_EncodeBlock writes. One input byte needs 4 +
  // 1 = 5, and the resize below cuts it back to 4.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Accepts the key file's own text or the base64 of that whole file; the second form is decoded
// first, then both take the same path.
UpdateResult<PublicKey> parse_public_key(std::string_view text) {
  std::string file(text);
  if (!text.starts_with("untrusted comment:")) {
    auto decoded = base64_decode(trim_line_end(text));
    if (!decoded) return UpdateError(Kind::bad_key, "the public key is neither a key file nor its base64");
    file = *decoded;
  }
  auto lines = lines_of(file);
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:"))
    return UpdateError(Kind::bad_key, "the public key file does not have its two lines");
  auto raw = base64_decode(lines[1]);
  // The 42 bytes are the mark "Ed" (2), the key id (8) and the key (32), which explains the
  // offsets 2 and 10 below.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
    return UpdateError(Kind::bad_key, "the public key is not an Ed25519 key");
  PublicKey key;
  std::copy_n(reinterpret_cast<const unsigned char*>(raw->data()) + 2, 8, key.key_id.begin());
  std::copy_n(reinterpret_cast<const unsigned char*>(raw->data()) + 10, 32, key.key.begin());
  return key;
}

UpdateResult<std::string> verify_file_signature(const std::filesystem::path& path, std::string_view signature_text,
                                                const PublicKey& key) {
  auto lines = lines_of(signature_text);
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
    return bad_signature("the signature does not have its four lines");
  auto raw = base64_decode(lines[1]);
  // 74 bytes are the mark (2), the key id (8) and the signature (64).
  if (!raw || raw->size() != 74) return bad_signature("the signature line cannot be read");
  const auto* sig = reinterpret_cast<const unsigned char*>(raw->data());
  if (raw->substr(0, 2) != "ED") return bad_signature("only pre-hashed (BLAKE2b-512) signatures are accepted");
  // Comparing ids before the file is read gives a clear message for a wrong key. The id proves
  // nothing by itself; the signature check below does that.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig + 2))
    return bad_signature("signed with another key (key id " + hex(sig + 2, 8) + ", expected " +
                         hex(key.key_id.data(), 8) + ")");
  auto digest = blake2b512_of_file(path);
  if (!digest) return UpdateError(Kind::io, "the package could not be read for its signature check");
  if (!ed25519_verify(key, sig + 10, digest->data(), digest->size()))
    return bad_signature("the package does not match its signature");

  const std::string comment(lines[2].substr(std::string_view("trusted comment: ").size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return bad_signature("the trusted comment's signature cannot be read");
  // The second signature covers the 64 signature bytes followed by the comment without its prefix.
  // This ties the comment to this package, so it cannot be moved to another one.
  std::string signed_text(raw->substr(10, 64));
  signed_text += comment;
  if (!ed25519_verify(key, reinterpret_cast<const unsigned char*>(global->data()),
                      reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size()))
    return bad_signature("the trusted comment does not match its signature");
  return comment;
}

// Fields are separated by tabs or spaces and the first "version:" field wins:
// "file:a.gz\tversion:0.2.0" gives "0.2.0". A bare "version:" gives an empty text, not nothing.
std::optional<std::string> signed_version(std::string_view comment) {
  std::size_t at = 0;
  while (at < comment.size()) {
    std::size_t end = comment.find_first_of("\t ", at);
    std::string_view field = comment.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (field.starts_with("version:")) return std::string(field.substr(8));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace varn::update
