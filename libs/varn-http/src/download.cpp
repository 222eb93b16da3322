/*
 * Copies a response body to a file chunk by chunk while hashing it, and holds the length to a
 * limit. Each round reads, checks the limit, hashes, writes and then reports progress, so the
 * reported count covers only bytes already written. Failures of the client and of the file both
 * leave as DownloadError, with the stage telling them apart. The digest is finished only after the
 * file has closed without error.
 */
#include "varn/http/download.hpp"

#include "varn/http/text.hpp"
#include "varn/platform/output_file.hpp"

#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace varn::http {
namespace {

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Two digits per byte, high half first: 0xAF becomes "af" and 0x05 becomes "05".
std::string hex(const unsigned char* bytes, unsigned int n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace

// A missing header and one that does not parse are treated alike: both give `fallback`, which may
// itself be empty.
std::optional<std::uint64_t> total_length(const Response& response, std::optional<std::uint64_t> fallback) {
  if (auto length = response.header("content-length")) {
    if (auto parsed = parse_content_length(*length)) return parsed;
  }
  return fallback;
}

Downloaded stream_to_file(Response& response, const std::filesystem::path& path, DigestKind kind,
                          const std::function<void(std::uint64_t)>& progress, bool sync,
                          std::optional<std::uint64_t> announced) {
  const std::uint64_t limit = announced.value_or(kUnannouncedDownloadLimit);
  using Stage = DownloadError::Stage;
  platform::OutputFile file;
  if (auto error = platform::OutputFile::create(path, file)) throw DownloadError(Stage::create, *error);

  std::unique_ptr<EVP_MD_CTX, DigestFree> digest(EVP_MD_CTX_new());
  const EVP_MD* md = kind == DigestKind::sha1 ? EVP_sha1() : EVP_sha256();
  // Reported as Stage::create although the file exists by now, still empty.
  if (!digest || EVP_DigestInit_ex(digest.get(), md, nullptr) != 1) {
    throw DownloadError(Stage::create,
                        platform::IoError::custom(platform::IoErrorKind::other, "could not start a digest"));
  }

  std::vector<char> buffer(kDownloadChunkBytes);
  Downloaded result;
  while (true) {
    std::size_t n = 0;
    try {
      n = response.read(buffer);
    } catch (const Error& e) {
      throw DownloadError(Stage::read, platform::IoError::custom(platform::IoErrorKind::other, e.what()));
    }
    // A body that ends short of the limit is no error here; `bytes` tells the caller how much
    // came.
    if (n == 0) break;
    // `result.bytes` never exceeds `limit`, so the subtraction cannot wrap. With a limit of 100
    // and 90 bytes written, a chunk of 10 passes and one of 11 throws before any of it is written.
    if (n > limit - result.bytes) {
      throw DownloadError(Stage::too_long, platform::IoError::custom(platform::IoErrorKind::invalid_data,
                                                                     "the download is longer than the " +
                                                                         std::to_string(limit) + " bytes announced"));
    }
    EVP_DigestUpdate(digest.get(), buffer.data(), n);
    if (auto error = file.write_all(std::span<const char>(buffer.data(), n))) throw DownloadError(Stage::write, *error);
    result.bytes += n;
    if (progress) progress(result.bytes);
  }
  if (sync) {
    if (auto error = file.sync()) throw DownloadError(Stage::write, *error);
  }
  // Closed explicitly so that an error at this point still reaches the caller.
  if (auto error = file.close()) throw DownloadError(Stage::write, *error);

  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  EVP_DigestFinal_ex(digest.get(), out, &out_len);
  result.digest = hex(out, out_len);
  return result;
}

}  // namespace varn::http
