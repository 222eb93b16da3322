#include "varn/server/properties.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_folder.hpp"

namespace fs = std::filesystem;
using namespace varn::server;
using varn::server::testing::read_text;
using varn::server::testing::TempFolder;
using varn::server::testing::write_text;

namespace {

Property prop(std::string k, std::string v) { return Property{std::move(k), std::move(v)}; }
Comment comment(std::string t) { return Comment{std::move(t)}; }

}  // namespace

TEST(PropertiesParse, ReadsEachLineAsTheFormatSaysAndRendersItBack) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<PropertyLine> lines;
    std::string rendered;
  };
  const Case cases[] = {
      {"empty text", "", {}, ""},
      {"a lone line feed", "\n", {Blank{}}, "\n"},
      {"no final line feed", "a=b", {prop("a", "b")}, "a=b\n"},
      {"crlf", "a=b\r\nc=d\r\n", {prop("a", "b"), prop("c", "d")}, "a=b\nc=d\n"},
      {"two carriage returns keep one", "a=b\r\r\n", {prop("a", "b\r")}, "a=b\\r\n"},
      {"lone carriage return is text", "a=b\rc=d", {prop("a", "b\rc=d")}, "a=b\\rc=d\n"},
      {"indented comment kept raw", "   # note \\u00e9\n", {comment("   # note \\u00e9")}, "   # note \\u00e9\n"},
      {"bang comment", "!x", {comment("!x")}, "!x\n"},
      {"whitespace-only is blank", " \t\xe3\x80\x80\n", {Blank{}}, "\n"},
      {"no separator: whole line is the key", "motd Hi", {prop("motd Hi", "")}, "motd\\ Hi=\n"},
      {"escaped = does not separate", "a\\=b=c", {prop("a=b", "c")}, "a\\=b=c\n"},
      {"colon separates", "a:b", {prop("a", "b")}, "a=b\n"},
      {"spaces around separator", "  key  =  value  ", {prop("key", "value  ")}, "key=value  \n"},
      {"lone trailing backslash", "a=b\\", {prop("a", "b\\")}, "a=b\\\\\n"},
      {"unicode escape", "motd=caf\\u00e9", {prop("motd", "caf\xc3\xa9")}, "motd=caf\xc3\xa9\n"},
      {"surrogate escape stays literal", "a=\\uD83D\\uDE00", {prop("a", "\\uD83D\\uDE00")},
       "a=\\\\uD83D\\\\uDE00\n"},
      {"short escape at the end", "a=\\u41", {prop("a", "A")}, "a=A\n"},
      {"short escape before a non-digit", "a=\\u41x", {prop("a", "\\u41x")}, "a=\\\\u41x\n"},
      {"plus sign in escape", "a=\\u+41", {prop("a", "A")}, "a=A\n"},
      {"taken characters are not looked at again", "a=\\u\\n12", {prop("a", "\\u\\n12")},
       "a=\\\\u\\\\n12\n"},
      {"escapes f n r t and others", "a=\\f\\n\\r\\t\\x\\#", {prop("a", "\f\n\r\tx#")}, "a=\f\\n\\r\\tx#\n"},
      {"escaped space at key end is trimmed", "key\\ =v", {prop("key\\", "v")}, "key\\\\=v\n"},
      {"key with space colon equals", "a\\ b\\:c\\=d=x y:z=w", {prop("a b:c=d", "x y:z=w")},
       "a\\ b\\:c\\=d=x y:z=w\n"},
      {"no continuation lines", "a=b\\\nc=d", {prop("a", "b\\"), prop("c", "d")}, "a=b\\\\\nc=d\n"},
  };
  for (const Case& c : cases) {
    ServerProperties parsed = parse_properties(c.text);
    EXPECT_EQ(parsed.lines, c.lines) << c.name;
    EXPECT_EQ(render_properties(parsed), c.rendered) << c.name;
  }
}

TEST(PropertiesParse, KeepsCommentsOrderUnknownAndDuplicateKeysThroughAnEdit) {
  std::string original =
      "#Minecraft server properties\r\n#Mon Jan 01\r\nmotd=A Minecraft Server\r\n\r\n"
      "custom-key=1\r\nmax-players=20\r\nmax-players=30\r\n# max-players=99\r\n";
  ServerProperties p = parse_properties(original);
  set_property(p, "max-players", "42");
  set_property(p, "difficulty", "hard");
  EXPECT_EQ(render_properties(p),
            "#Minecraft server properties\n#Mon Jan 01\nmotd=A Minecraft Server\n\n"
            "custom-key=1\nmax-players=42\nmax-players=30\n# max-players=99\ndifficulty=hard\n");
}

TEST(PropertiesTypedReaders, ReadOnlyTheFirstLineAsAPlainDecimalNumber) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> players;
  };
  const Case cases[] = {
      {"max-players=  20  ", 20u},  {"max-players=+20", 20u},          {"max-players=-5", std::nullopt},
      {"max-players=20abc", std::nullopt}, {"max-players=", std::nullopt}, {"max-players=++1", std::nullopt},
      {"max-players=4294967295", 4294967295u}, {"max-players=4294967296", std::nullopt},
      {"max-players=x\nmax-players=5", std::nullopt}, {"other=1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(max_players(parse_properties(c.text)), c.players) << c.text;
  EXPECT_EQ(server_port(parse_properties("server-port=25565")), std::uint16_t{25565});
  EXPECT_EQ(server_port(parse_properties("server-port=70000")), std::nullopt);
  EXPECT_EQ(view_distance(parse_properties("view-distance=\xe3\x80\x80" "12")), 12u);
}

TEST(PropertiesFile, WritesThroughASyncedSiblingKeepingTheFileMode) {
  TempFolder dir;
  fs::path file = dir / "server.properties";
  write_text(file, "motd=old\n");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ServerProperties p = parse_properties(read_text(file));
  set_property(p, "motd", "new");
  ASSERT_FALSE(write_properties(p, file));
  EXPECT_EQ(read_text(file), "motd=new\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Nothing but the file itself is left in the folder.
  std::size_t entries = 0;
  for (auto it = fs::directory_iterator(dir.path()); it != fs::directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, 1u);

  // A link stays a link; the file it names gets the text.
  fs::path real = dir / "real.properties";
  write_text(real, "a=1\n");
  fs::path link = dir / "link.properties";
  fs::create_symlink(real, link);
  ASSERT_FALSE(write_properties(parse_properties("a=2\n"), link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_text(real), "a=2\n");

  // A new file is created; a missing folder is the system's error and leaves nothing behind.
  ASSERT_FALSE(write_properties(parse_properties("b=1"), dir / "new.properties"));
  EXPECT_EQ(read_text(dir / "new.properties"), "b=1\n");
  auto error = write_properties(p, dir / "missing" / "server.properties");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), varn::platform::IoErrorKind::not_found);
}

TEST(PropertiesFile, ReadsUtf8AndRefusesOtherText) {
  TempFolder dir;
  write_text(dir / "ok.properties", "motd=caf\xc3\xa9\n");
  auto ok = read_properties(dir / "ok.properties");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok.value().lines, (std::vector<PropertyLine>{prop("motd", "caf\xc3\xa9")}));

  write_text(dir / "latin1.properties", "motd=caf\xe9\n");
  auto bad = read_properties(dir / "latin1.properties");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), varn::platform::IoErrorKind::invalid_data);

  auto missing = read_properties(dir / "none.properties");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}
