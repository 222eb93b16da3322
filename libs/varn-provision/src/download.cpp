#include "varn/provision/download.hpp"

#include "varn/http/text.hpp"
#include "varn/platform/output_file.hpp"

#include <openssl/evp.h>

#include <memory>
#include <system_error>
#include <vector>

namespace varn::provision {
namespace {

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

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

void check_io(const std::optional<platform::IoError>& error) {
  if (error) throw ProvisionError::io(*error);
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:") == std::string_view::npos;
}

std::filesystem::path download_verified(const Services& services, const ServerDownload& download,
                                        const std::filesystem::path& folder, const Progress& progress) {
  {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw ProvisionError::io(platform::IoError::from_error_code(ec));
  }
  if (!is_plain_file_name(download.file_name)) {
    throw ProvisionError::unexpected_response(download.url,
                                              "the file name \"" + download.file_name + "\" is not a plain file name");
  }
  const std::filesystem::path target = folder / download.file_name;
  const std::filesystem::path part = folder / (download.file_name + ".part");

  std::optional<http::Response> response;
  try {
    response.emplace(http::get(download.url, services.http));
  } catch (const http::Error& e) {
    throw ProvisionError::unreachable(download.url, e.what());
  }

  std::optional<std::uint64_t> total = download.size;
  if (auto length = response->header("content-length")) {
    if (auto parsed = http::parse_content_length(*length)) total = parsed;
  }

  platform::OutputFile file;
  check_io(platform::OutputFile::create(part, file));

  std::unique_ptr<EVP_MD_CTX, DigestFree> digest(EVP_MD_CTX_new());
  const EVP_MD* md = download.checksum.kind == Checksum::Kind::Sha1 ? EVP_sha1() : EVP_sha256();
  if (!digest || EVP_DigestInit_ex(digest.get(), md, nullptr) != 1) {
    throw ProvisionError::io(platform::IoError::custom(platform::IoErrorKind::other, "could not start a digest"));
  }

  std::vector<char> buffer(kChunkBytes);
  std::uint64_t written = 0;
  while (true) {
    std::size_t n = 0;
    try {
      n = response->read(buffer);
    } catch (const http::Error& e) {
      throw ProvisionError::io(platform::IoError::custom(platform::IoErrorKind::other, e.what()));
    }
    if (n == 0) break;
    EVP_DigestUpdate(digest.get(), buffer.data(), n);
    check_io(file.write_all(std::span<const char>(buffer.data(), n)));
    written += n;
    if (progress) progress(written, total);
  }
  response.reset();

  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  EVP_DigestFinal_ex(digest.get(), out, &out_len);
  std::string got = hex(out, out_len);
  std::string expected = lower_ascii(download.checksum.text);
  if (got != expected) {
    file.close();
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    throw ProvisionError::checksum_mismatch(expected, got);
  }
  // The jar must be on the disk before its name says it is complete.
  check_io(file.sync());
  check_io(file.close());

  std::error_code ec;
  std::filesystem::rename(part, target, ec);
  if (ec) throw ProvisionError::io(platform::IoError::from_error_code(ec));
  return target;
}

}  // namespace varn::provision
