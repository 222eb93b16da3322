// The page's files as the program carries them: Brotli-compressed bytes under absolute paths,
// with the script hashes that the security policy names. The table itself is generated at build
// time from the page's build output (see embed/embed_page.cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varn::shell {

struct EmbeddedAsset {
  std::string_view path;                      // "/index.html", "/assets/index-….js"
  std::span<const unsigned char> compressed;  // Brotli stream
};

struct PageScriptHashes {
  std::string_view page;                     // an HTML asset's path
  std::span<const std::string_view> hashes;  // its inline scripts, "'sha256-…'"
};

struct EmbeddedPage {
  std::span<const EmbeddedAsset> assets;
  std::span<const std::string_view> script_hashes;  // every script asset, for all pages
  std::span<const PageScriptHashes> page_hashes;
};

class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(EmbeddedPage page) : page_(page) {}

  // The asset's bytes, decompressed; nothing when the path is not in the table or its bytes do
  // not decompress.
  std::optional<std::string> get(std::string_view path) const;
  bool contains(std::string_view path) const;
  std::vector<std::string> paths() const;

  // The hashes for all pages followed by those of `page`.
  std::vector<std::string> script_hashes(std::string_view page) const;

 private:
  const EmbeddedAsset* find(std::string_view path) const;
  EmbeddedPage page_{};
};

// What the application scheme answers for one request.
struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::optional<std::string> content_security_policy;  // only on HTML
};

// Answers a request path of the application scheme from the table: the empty path, "/" and
// "index.html" mean "/index.html"; a path that names no asset is answered with "/index.html" too,
// so a reload anywhere shows the page. Only a table without "/index.html" gives 404.
// `policy` is the configured policy; HTML gets it with the page's script hashes added.
SchemeResponse serve_asset(const AssetTable& table, std::string_view policy, std::string_view path);

// The content type for a served file, from its extension.
std::string content_type_for(std::string_view path);

// Brotli decompression of one whole stream; nothing when the bytes are not a valid stream.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed);

}  // namespace varn::shell
