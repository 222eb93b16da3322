/*
 * Fetches a jar into a ".part" file, hashing as it writes, and renames it only after the digest
 * matches, so the final name never shows an unverified download. Folder creation and the name
 * check come before the request. Failures leave as ProvisionError.
 */
#include "varn/provision/download.hpp"

#include "varn/http/download.hpp"

#include <system_error>

namespace varn::provision {
namespace {

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  // The colon is refused along with the separators because on Windows "c:b.jar" names a drive,
  // which would leave the folder when joined to it.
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
    throw ProvisionError::request_failed(download.url, e);
  }

  // The total is both what progress reports and the limit handed to stream_to_file, which fails
  // with too_long when the body exceeds it.
  std::optional<std::uint64_t> total = http::total_length(*response, download.size);
  http::DigestKind kind = download.checksum.kind == Checksum::Kind::Sha1 ? http::DigestKind::sha1
                                                                         : http::DigestKind::sha256;
  http::Downloaded written;
  try {
    // Synced: the jar must be on the disk before its name says it is complete.
    written = http::stream_to_file(
        *response, part, kind,
        [&](std::uint64_t done) {
          if (progress) progress(done, total);
        },
        true, total);
  } catch (const http::DownloadError& e) {
    if (e.stage() == http::DownloadError::Stage::too_long)
      throw ProvisionError::unexpected_response(download.url, e.what());
    throw ProvisionError::io(e.error());
  }
  response.reset();

  // Only the published digest is lowered and nothing is trimmed, so "AB " becomes "ab " and still
  // mismatches.
  std::string expected = lower_ascii(download.checksum.text);
  if (written.digest != expected) {
    std::error_code ignored;
    // A failed removal is ignored so that the mismatch stays the error the caller sees.
    std::filesystem::remove(part, ignored);
    throw ProvisionError::checksum_mismatch(expected, written.digest);
  }

  std::error_code ec;
  // Both paths share one folder, so this is a plain rename that replaces an older jar. If it
  // fails, the verified part file stays.
  std::filesystem::rename(part, target, ec);
  if (ec) throw ProvisionError::io(platform::IoError::from_error_code(ec));
  return target;
}

}  // namespace varn::provision
