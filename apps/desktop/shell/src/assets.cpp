/*
 * Answers page requests from brotli-compressed assets embedded in the program. serve_asset
 * normalises the path and asks AssetTable for the body, which is decompressed anew on each get, as
 * nothing is cached here. The path that was finally served, not the one requested, then picks the
 * content type and, for HTML, the script hashes added to the policy.
 */
#include "varn/shell/assets.hpp"

#include <brotli/decode.h>

#include <array>

#include "varn/shell/policy.hpp"

namespace varn::shell {

std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  const std::uint8_t* next_in = compressed.data();
  std::size_t available_in = compressed.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The decoder advances next_in and available_in itself, so each pass resumes where the last
  // stopped while chunk is reused. An output of 150,000 bytes needs at least three passes: two
  // full chunks of 65,536 and the remaining 18,928.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = chunk.data();
    std::size_t available_out = chunk.size();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
  }
  // Truncated input ends the loop asking for more input, and bytes left after a complete stream
  // also count as failure, so partial output is never returned.
  bool ok = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
  BrotliDecoderDestroyInstance(state);
  if (!ok) return std::nullopt;
  return out;
}

// Matches the exact spelling, leading slash and case included. The pointer refers into the table's
// own assets.
const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  for (const auto& asset : page_.assets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

bool AssetTable::contains(std::string_view path) const { return find(path) != nullptr; }

// An empty result means either no such asset or failed decompression, so contains can be true
// where this yields nothing.
std::optional<std::string> AssetTable::get(std::string_view path) const {
  const auto* asset = find(path);
  if (!asset) return std::nullopt;
  return brotli_decompress(asset->compressed);
}

std::vector<std::string> AssetTable::paths() const {
  std::vector<std::string> out;
  for (const auto& asset : page_.assets) out.emplace_back(asset.path);
  return out;
}

std::vector<std::string> AssetTable::script_hashes(std::string_view page) const {
  std::vector<std::string> out(page_.script_hashes.begin(), page_.script_hashes.end());
  for (const auto& entry : page_.page_hashes) {
    if (entry.page == page) out.insert(out.end(), entry.hashes.begin(), entry.hashes.end());
  }
  return out;
}

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_html(std::string_view path) { return ends_with(path, ".html") || ends_with(path, ".htm"); }

}  // namespace

std::string content_type_for(std::string_view path) {
  struct Kind {
    std::string_view suffix, type;
  };
  static constexpr std::array<Kind, 12> kinds{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".map", "application/json"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& kind : kinds) {
    if (ends_with(path, kind.suffix)) return std::string(kind.type);
  }
  return "application/octet-stream";
}

SchemeResponse serve_asset(const AssetTable& table, std::string_view policy, std::string_view path) {
  std::string wanted(path);
  // Must come before the next line, since front() needs a non-empty string.
  if (wanted.empty() || wanted == "/" || wanted == "index.html") wanted = "/index.html";
  if (wanted.front() != '/') wanted.insert(wanted.begin(), '/');
  auto body = table.get(wanted);
  if (!body) {
    // Reassigning wanted matters: an unknown "/settings" gets the index page with its HTML type
    // and its hashes.
    wanted = "/index.html";
    body = table.get(wanted);
  }
  SchemeResponse response;
  if (!body) {
    response.status = 404;
    response.content_type = "text/plain; charset=utf-8";
    response.body = "not found";
    return response;
  }
  response.content_type = content_type_for(wanted);
  response.body = std::move(*body);
  if (is_html(wanted) && !policy.empty()) {
    response.content_security_policy = policy_with_script_hashes(policy, table.script_hashes(wanted));
  }
  return response;
}

}  // namespace varn::shell
