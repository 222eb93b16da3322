#include "varn/diagnostics/redact.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varn::diagnostics {
namespace {

const std::string M(REDACTION_MARKER);

struct LineCase {
  const char* line;
  std::string expected;
};

TEST(RedactLine, CutsAfterTheFirstSeparatorThatFollowsASensitiveName) {
  const LineCase cases[] = {
      {"password: hunter2 and more", "password: " + M},
      {"db password = hunter2", "db password = " + M},
      {"password=hunter2", "password= " + M},
      {"PASSWORD: Hunter2", "PASSWORD: " + M},
      {"Authorization: Bearer abc", "Authorization: " + M},
      {"set rcon.password to x=1", "set rcon.password to x= " + M},
      {"[12:00] session id=1; token=2", "[12:00] session id= " + M},
      {"Server=db;Uid=sa;Pwd=hunter2;", "Server=db;Uid=sa;Pwd= " + M},
      {"login user=bob pass=hunter2", "login user=bob pass= " + M},
      {"my_key: x", "my_key: " + M},
      {"api_keys=abc", "api_keys= " + M},
  };
  for (const LineCase& c : cases) EXPECT_EQ(redact_line(c.line), c.expected) << c.line;
}

TEST(RedactLine, LeavesLinesWithoutASecretAlone) {
  const char* unchanged[] = {
      "password:",
      "password:   ",
      "password=",
      "my password is hunter2",
      "passwords: 3",
      "the keystore is fine",
      "bypass=1",
      "tests pass: 5",
      "compass=north",
      "version abcd.efgh.ijklmnopqrstu",
      "ghp_abc123",
      "",
      "[redacted by VARN]",
      "password: [redacted by VARN]",
      "Käse ist lecker: ja",
      "-----END RSA PRIVATE KEY-----",
  };
  for (const char* line : unchanged) EXPECT_EQ(redact_line(line), line) << line;
}

TEST(RedactLine, ReplacesCredentialLookingTokensAnywhereKeepingTheirWhiteSpace) {
  const LineCase cases[] = {
      {"got eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U\tdone",
       "got " + M + "\tdone"},
      {"(\"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.abcd\")", M},
      {"id AKIAIOSFODNN7EXAMPLE here", "id " + M + " here"},
      {"temporary ASIAIOSFODNN7EXAMPLE", "temporary " + M},
      {"ghp_1234567890abcdefghij", M},
      {"gho_1234567890abcdefghij ghu_1234567890abcdefghij ghs_1234567890abcdefghij ghr_1234567890abcdefghij",
       M + " " + M + " " + M + " " + M},
      {"github_pat_11ABCDEFG0123456789", M},
      {"using sk-proj-abcdefghijklmnop", "using " + M},
      {"xoxb-1234-5678-abcdefgh xoxp-1234-5678-abcdefgh xapp-1-A0123-456789", M + " " + M + " " + M},
      {"glpat-abcdefghij123456", M},
      {"maps AIzaSyA1234567890abcdefgh", "maps " + M},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", M + " OPENSSH PRIVATE KEY-----"},
      {"a\u00a0ghp_1234567890abcdefghij\u3000b", "a\u00a0" + M + "\u3000b"},
      // After a sensitive name without a separator, long mixed tokens go too; ordinary words stay.
      {"the session token is a1b2c3d4e5f6g7h8i9j0 ok", "the session token is " + M + " ok"},
      {"cookie abcdefghijklmnopqrstuvwxyz stays", "cookie abcdefghijklmnopqrstuvwxyz stays"},
      {"A1B2C3D4E5F6G7H8I9J0 before any name stays", "A1B2C3D4E5F6G7H8I9J0 before any name stays"},
  };
  for (const LineCase& c : cases) EXPECT_EQ(redact_line(c.line), c.expected) << c.line;
}

TEST(RedactLine, RemovesUserInformationOfUrlsAndWebhookTokens) {
  const LineCase cases[] = {
      {"connecting to https://admin:hunter2@example.com/path", "connecting to https://" + M + "@example.com/path"},
      {"jdbc:mysql://bob:p@ss@db.local:3306/mc", "jdbc:mysql://" + M + "@db.local:3306/mc"},
      {"clone https://x-access-token@github.com/a/b", "clone https://" + M + "@github.com/a/b"},
      {"see https://example.com/a@b", "see https://example.com/a@b"},
      {"mail me at bob@example.com", "mail me at bob@example.com"},
      {"posting https://discord.com/api/webhooks/123456789012345678/AbC-dEf_GhI?wait=true",
       "posting https://discord.com/api/webhooks/123456789012345678/" + M + "?wait=true"},
      {"https://discord.com/api/v10/webhooks/1/tok", "https://discord.com/api/v10/webhooks/1/" + M},
  };
  for (const LineCase& c : cases) EXPECT_EQ(redact_line(c.line), c.expected) << c.line;
}

TEST(FindSensitiveName, GivesTheEndOfTheMatchThatEndsFirst) {
  EXPECT_EQ(find_sensitive_name("a session and a token"), 9u);
  EXPECT_EQ(find_sensitive_name("keyring key"), 11u);  // "keyring" is no whole word
  EXPECT_EQ(find_sensitive_name("my-private_key"), 14u);
  EXPECT_EQ(find_sensitive_name("x.api_key.y"), 9u);
  EXPECT_EQ(find_sensitive_name("pwd=1"), 3u);
  EXPECT_EQ(find_sensitive_name("xpwd=1 pass=2"), 11u);
  EXPECT_EQ(find_sensitive_name("nothing here"), std::nullopt);
  EXPECT_EQ(find_sensitive_name("passwords"), std::nullopt);
  EXPECT_EQ(find_sensitive_name(""), std::nullopt);
}

TEST(PropertyKeys, SensitiveByWholeWordExceptTheKeysKeptInClear) {
  for (const char* key : {"rcon.password", "  rcon.password ", "management-server-secret", "my.secret.key", "db_secret",
                          "RCON.PASSWORD", "db.pass", "pwd", "webhook-url", "license-key-x"}) {
    EXPECT_TRUE(is_sensitive_property_key(key)) << key;
  }
  for (const char* key :
       {"rcon.port", "enable-rcon", "auth-servers", "authentication", "broadcast-rcon-to-ops", "enforce-secure-profile",
        "passwords", "keystore", "monkey", "level-name", "pass.through", "online-mode"}) {
    EXPECT_FALSE(is_sensitive_property_key(key)) << key;
  }
}

TEST(RedactPropertyLine, ReplacesTheWholeValueOfASensitiveKey) {
  const LineCase cases[] = {
      {"rcon.password=hunter2", "rcon.password=" + M},
      {"rcon.password=", "rcon.password=" + M},
      {"  rcon.password : hunter2", "  rcon.password :" + M},
      {"rcon.password:hunter2=x", "rcon.password:" + M},
      {"management-server-secret=abc", "management-server-secret=" + M},
      // A commented-out password is still a password.
      {"#rcon.password=hunter2", "#rcon.password=" + M},
      {"  ! rcon.password=hunter2", "  ! rcon.password=" + M},
      // Tokens under harmless keys.
      {"resource-pack=https://bob:hunter2@packs.example/p.zip", "resource-pack=https://" + M + "@packs.example/p.zip"},
      {"motd=ghp_1234567890abcdefghij", "motd=" + M},
  };
  for (const LineCase& c : cases) EXPECT_EQ(redact_property_line(c.line), c.expected) << c.line;
  const char* unchanged[] = {"enable-rcon=true",
                             "rcon.port=25575",
                             "auth-servers=https://a.example",
                             "level-name=world",
                             "#Minecraft server properties",
                             "#Sat Jan 01 12:00:00 UTC 2025",
                             "",
                             "   ",
                             "no separator here",
                             "motd=A Minecraft Server",
                             "resource-pack-sha1=0123456789abcdef0123456789abcdef01234567"};
  for (const char* line : unchanged) EXPECT_EQ(redact_property_line(line), line) << line;
}

TEST(RedactText, JoinsLinesWithLineFeedsAndCountsOnlyReplacementsAsRedaction) {
  struct Case {
    const char* text;
    RedactedText expected;
  } cases[] = {
      {"", {"", false}},
      {"a\r\nb\r\n", {"a\nb", false}},
      {"a\rb\n\nc", {"a\rb\n\nc", false}},
      {"\n", {"", false}},
      {"x\npassword: y\r\nz", {"x\npassword: " + M + "\nz", true}},
      {"already [redacted by VARN]\n", {"already [redacted by VARN]", false}},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_text(c.text), c.expected) << c.text;
  EXPECT_EQ(redact_properties("a=1\r\nrcon.password=x\r\n"), (RedactedText{"a=1\nrcon.password=" + M, true}));
  EXPECT_EQ(redact_properties("a=1\r\nb=2\n"), (RedactedText{"a=1\nb=2", false}));
  EXPECT_EQ(redact_properties("rcon.password=[redacted by VARN]"),
            (RedactedText{"rcon.password=[redacted by VARN]", false}));
}

TEST(RedactText, RemovesPrivateKeyBodiesFromBeginToEnd) {
  const std::string text =
      "loading\n"
      "-----BEGIN RSA PRIVATE KEY-----\n"
      "MIIEowIBAAKCAQEAzCANARYbody1\n"
      "\n"
      "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY\n"
      "-----END RSA PRIVATE KEY-----\n"
      "cert\n"
      "-----BEGIN CERTIFICATE-----\n"
      "MIIBCERTIFICATEBODYSTAYS\n"
      "-----END CERTIFICATE-----\n"
      "key=\"-----BEGIN PRIVATE KEY-----\\nMIIEvINLINEBODY\\n-----END PRIVATE KEY-----\" end\n";
  const RedactedText out = redact_text(text);
  EXPECT_TRUE(out.replaced);
  EXPECT_EQ(out.text, "loading\n" + M + " RSA PRIVATE KEY-----\n" + M + "\n\n" + M +
                          "\n-----END RSA PRIVATE KEY-----\ncert\n" + M +
                          " CERTIFICATE-----\nMIIBCERTIFICATEBODYSTAYS\n-----END CERTIFICATE-----\nkey= " + M);
  // The inline body goes even where no sensitive name cuts the line.
  EXPECT_EQ(redact_text("x \"-----BEGIN EC PRIVATE KEY-----\\nMIIEvINLINEBODY\\n-----END EC PRIVATE KEY-----\"").text,
            "x \"-----BEGIN EC PRIVATE KEY-----" + M + "-----END EC PRIVATE KEY-----\"");
  // A key that never ends takes the rest of the text with it.
  EXPECT_EQ(redact_text("-----BEGIN PRIVATE KEY-----\nMIIEvQ\nmore").text, M + " PRIVATE KEY-----\n" + M + "\n" + M);
}

}  // namespace
}  // namespace varn::diagnostics
