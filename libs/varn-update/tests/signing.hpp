// Signing for tests: Ed25519 keys made at run time and signatures in the signing tool's
// format, and update packages (gzip-compressed tar files) written entry by entry.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "varn/update/minisign.hpp"

namespace varn::update::signing {

// A signing key as the signing tool makes one: an Ed25519 key and an 8-byte key id.
struct SigningKey {
  // The deleter is a function pointer, so it has to be given here; a default-made pointer of this
  // type would not compile. It also makes a SigningKey movable but not copyable.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, EVP_PKEY_free};
  std::string key_id;

  // The id is only a label and plays no part in making the key: two objects with the same id hold
  // different keys.
  explicit SigningKey(std::string id) : key_id(std::move(id)) {
    // Has to start as null, since EVP_PKEY_keygen then allocates the key itself. Ownership passes
    // to pkey at the end.
    EVP_PKEY* made = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &made);
    pkey.reset(made);
  }
  std::string raw_public() const {
    std::string out(32, '\0');
    // Goes in as the room in the buffer and comes back as the bytes written; a raw Ed25519 public
    // key is 32 bytes.
    std::size_t size = out.size();
    EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(out.data()), &size);
    return out;
  }
  std::string sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 hashes internally, so no digest is named here, and OpenSSL signs with it only in one
    // call over the whole message, not piece by piece.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get());
    std::string out(64, '\0');
    std::size_t size = out.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return out;
  }
  // The key line encodes 2 + 8 + 32 = 42 bytes, which is 56 base64 characters without padding. Its
  // algorithm is "Ed" whichever kind of signature the key makes.
  std::string public_key_file() const {
    return "untrusted comment: minisign public key\n" + base64_encode("Ed" + key_id + raw_public()) + "\n";
  }
};

inline std::string blake2b512(const std::string& data) {
  std::string out(64, '\0');
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &size, EVP_blake2b512(), nullptr);
  return out;
}

// The defaults describe a signature the verifier accepts; a test names just the field it wants
// different.
struct Signed {
  // "ED" makes signature_file sign the BLAKE2b-512 hash of the data; with another value the data
  // itself is signed.
  std::string algorithm = "ED";
  std::string comment = "timestamp:1700000000\tfile:varn.zip\tversion:0.2.0";
};

// Makes two signatures. The first covers the data or its hash, and its line encodes 2 + 8 + 64 =
// 74 bytes. The second covers the first signature's 64 raw bytes followed by the comment, which
// ties the comment to this one signature. The algorithm and key id are not under the second.
inline std::string signature_file(const SigningKey& key, const std::string& data, const Signed& how = {}) {
  const std::string message = how.algorithm == "ED" ? blake2b512(data) : data;
  const std::string sig = key.sign(message);
  return "untrusted comment: signature from minisign secret key\n" + base64_encode(how.algorithm + key.key_id + sig) +
         "\ntrusted comment: " + how.comment + "\n" + base64_encode(key.sign(sig + how.comment)) + "\n";
}

// The version goes in unchecked against the data, so a test can sign a package for a version other
// than the one it holds.
inline std::string signature_for_version(const SigningKey& key, const std::string& data, const std::string& version) {
  return signature_file(key, data, {.comment = "timestamp:1700000000\tfile:varn.tar.gz\tversion:" + version});
}

struct PackageEntry {
  std::string name;
  std::string data;
  int mode = 0644;
  unsigned type = AE_IFREG;  // AE_IFDIR, AE_IFLNK (data is then the target)
};

// A gzip-compressed tar file holding exactly these entries, names as given.
inline std::string package_bytes(const std::vector<PackageEntry>& entries) {
  std::string out;
  // libarchive writes straight into this memory, so the compressed archive has to fit in 4 MiB and
  // the string must not be resized before the writer is closed.
  out.resize(4 << 20);
  std::size_t used = 0;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  archive_write_open_memory(writer, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    // A link keeps its target in the header and a folder has no content, so both declare size 0.
    // For a file the size has to be set before the header is written, because the header carries
    // it.
    if (e.type == AE_IFLNK) {
      archive_entry_set_symlink(entry, e.data.c_str());
      archive_entry_set_size(entry, 0);
    } else {
      archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
    }
    archive_write_header(writer, entry);
    if (e.type == AE_IFREG) archive_write_data(writer, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the tar and of the gzip stream, so `used` has its final value only
  // after this; cutting the buffer earlier would lose the tail.
  archive_write_close(writer);
  archive_write_free(writer);
  out.resize(used);
  return out;
}

// The program of a release: a shell script that writes `marker` with its arguments when it runs.
inline std::vector<PackageEntry> program_entries(const std::filesystem::path& marker, const std::string& version) {
  // The script needs mode 0755 to be started directly. Run as version 0.2.0 with the argument
  // "restarted", it leaves "0.2.0 restarted" and a newline in the marker, which shows both which
  // version ran and what it was given.
  return {{"bin/", "", 0755, AE_IFDIR},
          {"bin/varn", "#!/bin/sh\necho \"" + version + " $*\" > '" + marker.string() + "'\n", 0755},
          {"share/readme.txt", "VARN " + version + "\n"}};
}

}  // namespace varn::update::signing
