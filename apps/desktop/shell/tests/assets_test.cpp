// The embedded page table as the program carries it, and how the application scheme serves it.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <regex>
#include <string>

#include "varn/shell/assets.hpp"
#include "varn/shell/context.hpp"
#include "varn/shell/embedded_page.hpp"
#include "varn/shell/policy.hpp"
#include "varn/shell/shell.hpp"

namespace varn::shell {
namespace {

// A SHA-256 digest has 32 bytes and encodes to 44 characters. EVP_EncodeBlock also writes a
// closing NUL, which the 64-byte buffer has room for, and returns the length without it, so the
// resize leaves only the text.
std::string sha256_base64(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out(64, '\0');
  out.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(length))));
  return out;
}

std::vector<unsigned char> brotli(const std::string& text) {
  // `size` goes in as the room in the buffer and comes back as the length written, which is why
  // the vector is resized afterwards.
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<unsigned char> out(size);
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

struct Page {
  AssetTable table{embedded_page()};
  // Gives the first path with this ending, or an empty string when there is none. The whole ending
  // counts, so ".js" finds the bundle and not its ".js.map".
  std::string path_ending(std::string_view suffix) const {
    for (const auto& path : table.paths()) {
      if (path.ends_with(suffix)) return path;
    }
    return {};
  }
};

TEST(EmbeddedPage, HoldsTheMarkupOneBundleItsMapAndOneStyleSheetUnderContentHashedNames) {
  Page page;
  auto paths = page.table.paths();
  ASSERT_EQ(paths.size(), 4u);
  // regex_match has to cover the whole path, so a missing hash, a hash of another length or a
  // further folder fails.
  std::regex hashed(R"(/assets/index-[A-Za-z0-9_-]{8}\.(js|css|js\.map))");
  int hashed_count = 0;
  for (const auto& path : paths) {
    if (path == "/index.html") continue;
    EXPECT_TRUE(std::regex_match(path, hashed)) << path;
    ++hashed_count;
  }
  // Four paths less the markup leave three; together with the pattern this shows that nothing but
  // the markup goes without a hash.
  EXPECT_EQ(hashed_count, 3);

  auto markup = page.table.get("/index.html");
  ASSERT_TRUE(markup);
  auto bundle = page.path_ending(".js"), sheet = page.path_ending(".css");
  // The tag is compared as exact text, so a change in the order of its attributes fails here even
  // though a browser would read it the same way.
  EXPECT_NE(markup->find("<script type=\"module\" crossorigin src=\"" + bundle + "\"></script>"), std::string::npos)
      << *markup;
  EXPECT_NE(markup->find("<link rel=\"stylesheet\" crossorigin href=\"" + sheet + "\">"), std::string::npos);
  EXPECT_NE(markup->find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(markup->find("<html lang=\"en\">"), std::string::npos);
  // Nothing inline: the only script is the bundle.
  EXPECT_EQ(markup->find("<script", markup->find("<script") + 1), std::string::npos);
  EXPECT_EQ(markup->find("<style"), std::string::npos);

  auto script = page.table.get(bundle);
  ASSERT_TRUE(script);
  // A source map reference is relative to the script, so the folder is cut off:
  // "/assets/index-abcdefgh.js" gives "index-abcdefgh.js.map".
  auto map_name = bundle.substr(bundle.rfind('/') + 1) + ".map";
  EXPECT_TRUE(script->ends_with("//# sourceMappingURL=" + map_name + "\n") ||
              script->ends_with("//# sourceMappingURL=" + map_name))
      << script->substr(script->size() - 80);
  auto map = page.table.get(bundle + ".map");
  ASSERT_TRUE(map);
  EXPECT_NE(map->find("\"version\":3"), std::string::npos);
  EXPECT_NE(map->find("sourcesContent"), std::string::npos);
}

TEST(EmbeddedPage, WritesItsScriptAndSheetInAsciiSoTheEngineKeepsThemAtOneByteACharacter) {
  Page page;
  for (const auto* suffix : {".js", ".css"}) {
    auto text = page.table.get(page.path_ending(suffix));
    ASSERT_TRUE(text) << suffix;
    // The cast matters where char is signed: a byte such as 0xe9 would be negative and never
    // exceed 0x7f.
    auto wide = std::find_if(text->begin(), text->end(), [](char c) { return static_cast<unsigned char>(c) > 0x7f; });
    // On failure the message shows 80 characters that begin 40 before the first wide one, or at
    // the start of the text when it lies nearer than that.
    EXPECT_EQ(wide, text->end()) << suffix << " has a character beyond ASCII near: "
                                 << text->substr(std::max<std::ptrdiff_t>(0, wide - text->begin() - 40), 80);
  }
}

TEST(EmbeddedPage, CarriesTheDigestOfTheServedBundleAsItsOnlyScriptHash) {
  Page page;
  auto bundle = page.table.get(page.path_ending(".js"));
  ASSERT_TRUE(bundle);
  auto hashes = page.table.script_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  // The digest is computed here from the text the table hands out, after decompression, because a
  // browser hashes the script it receives.
  EXPECT_EQ(hashes[0], "'sha256-" + sha256_base64(*bundle) + "'");
  // An opening quote, the 7 characters of "sha256-", 44 of base64 and a closing quote make 53.
  EXPECT_EQ(hashes[0].size(), 53u);
}

TEST(ApplicationScheme, AnswersTheRootTheWindowPageAndUnknownPathsWithTheMarkup) {
  Page page;
  auto markup = page.table.get("/index.html");
  // Unknown paths get status 200 and the HTML type too, even one that ends in .js, so a page
  // address such as /dashboard opens the application.
  for (std::string path : {"", "/", "index.html", "/index.html", "/no/such/file.js", "/dashboard"}) {
    auto response = serve_asset(page.table, kSecurityPolicy, path);
    EXPECT_EQ(response.status, 200) << path;
    EXPECT_EQ(response.body, *markup) << path;
    EXPECT_EQ(response.content_type, "text/html; charset=utf-8") << path;
    EXPECT_TRUE(response.content_security_policy) << path;
  }
}

TEST(ApplicationScheme, SendsThePolicyWithTheBundleHashOnHtmlOnly) {
  Page page;
  auto html = serve_asset(page.table, kSecurityPolicy, "/index.html");
  ASSERT_TRUE(html.content_security_policy);
  auto hash = page.table.script_hashes("/index.html").at(0);
  // The configured policy has no script-src of its own, so one is added at the end, with 'self' in
  // front of the hash.
  EXPECT_EQ(*html.content_security_policy, std::string(kSecurityPolicy) + "; script-src 'self' " + hash);

  struct Row {
    std::string suffix, type;
  };
  for (const auto& row : {Row{".js", "text/javascript; charset=utf-8"}, Row{".css", "text/css; charset=utf-8"},
                          Row{".js.map", "application/json"}}) {
    auto path = page.path_ending(row.suffix);
    auto response = serve_asset(page.table, kSecurityPolicy, path);
    EXPECT_EQ(response.status, 200) << path;
    EXPECT_EQ(response.content_type, row.type) << path;
    // Only HTML carries the policy, so scripts, styles and maps must come without the header.
    EXPECT_FALSE(response.content_security_policy) << path;
    EXPECT_EQ(response.body, *page.table.get(path));
  }
}

TEST(ApplicationScheme, FailsAsNotFoundOnlyWhenTheTableHasNoMarkup) {
  auto css = brotli("body{}");
  const EmbeddedAsset only_css[] = {{"/assets/a.css", css}};
  AssetTable table(EmbeddedPage{only_css, {}, {}});
  // The style sheet is served although the table has no markup; only the fallback needs
  // /index.html.
  EXPECT_EQ(serve_asset(table, kSecurityPolicy, "/assets/a.css").body, "body{}");
  // Both the root and an unknown path fall back to the markup, and with none in the table the
  // answer is 404.
  EXPECT_EQ(serve_asset(table, kSecurityPolicy, "/").status, 404);
  EXPECT_EQ(serve_asset(table, kSecurityPolicy, "/assets/b.css").status, 404);
}

TEST(ApplicationScheme, AnswersDamagedBytesWithTheMarkupInstead) {
  auto html = brotli("<!doctype html><p>page</p>");
  const unsigned char damaged[] = {0x1b, 0x03, 0xff, 0x00, 0x42};
  const EmbeddedAsset assets[] = {{"/index.html", html}, {"/assets/x.js", damaged}};
  AssetTable table(EmbeddedPage{assets, {}, {}});
  // Bytes that cannot be decompressed give an empty result, not an exception, and serve_asset then
  // treats the path like an unknown one.
  EXPECT_FALSE(table.get("/assets/x.js"));
  auto response = serve_asset(table, kSecurityPolicy, "/assets/x.js");
  EXPECT_EQ(response.body, "<!doctype html><p>page</p>");
  // A page without script hashes keeps the configured policy as it is.
  EXPECT_EQ(response.content_security_policy, std::string(kSecurityPolicy));
}

TEST(SecurityPolicy, IsOneTextOfFourDirectives) {
  EXPECT_EQ(kSecurityPolicy.size(), 120u);
  // Three semicolons separate four directives, which also means there is none at the end.
  EXPECT_EQ(std::count(kSecurityPolicy.begin(), kSecurityPolicy.end(), ';'), 3);
}

TEST(SecurityPolicy, AddsScriptHashesToScriptSrcWithSelfInFront) {
  struct Row {
    std::string policy;
    std::vector<std::string> hashes;
    std::string expected;
  };
  // In turn: a policy without script-src gains one; an existing script-src gets 'self' in front,
  // keeps its other sources and its place; a source already present is not repeated; and without
  // hashes no script-src is added, but the spacing is still tidied.
  const Row rows[] = {
      {"default-src 'self'", {"'sha256-A'"}, "default-src 'self'; script-src 'self' 'sha256-A'"},
      {"script-src 'none'; img-src data:",
       {"'sha256-A'", "'sha256-B'"},
       "script-src 'self' 'none' 'sha256-A' 'sha256-B'; img-src data:"},
      {"script-src 'self' 'sha256-A'", {"'sha256-A'"}, "script-src 'self' 'sha256-A'"},
      {"default-src 'self';  img-src  data: ", {}, "default-src 'self'; img-src data:"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(policy_with_script_hashes(row.policy, row.hashes), row.expected) << row.policy;
  }
}

TEST(PagePermissions, GrantTheMainWindowOnlyTheDialogsAndEventSubscriptions) {
  auto table = page_permissions("main");
  for (const char* allowed :
       {"plugin:dialog|open", "plugin:dialog|save", "plugin:event|listen", "plugin:event|unlisten"}) {
    EXPECT_TRUE(table.allows(allowed, "main", true)) << allowed;
    // A permission holds for the window label it was granted to, so the same command from another
    // label is refused.
    EXPECT_FALSE(table.allows(allowed, "other", true)) << allowed;
    // With the last argument false, even the window that holds the permission is refused.
    EXPECT_FALSE(table.allows(allowed, "main", false)) << allowed;
  }
  // The last two differ from a granted name only by a trailing space and a capital letter, so
  // names have to match exactly.
  for (const char* refused : {"plugin:window|set_title", "plugin:dialog|message", "plugin:updater|check",
                              "plugin:event|emit", "plugin:dialog|open ", "plugin:Dialog|open"}) {
    EXPECT_FALSE(table.allows(refused, "main", true)) << refused;
  }
  EXPECT_EQ(not_allowed_message("plugin:window|set_title"), "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(not_found_message("x"), "Command x not found");
}

}  // namespace
}  // namespace varn::shell
