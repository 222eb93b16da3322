/*
 * Checks parsing, escaping, editing and saving of Java-style properties text, against written-out
 * results and against java.util.Properties itself. Text goes through parse_properties, then
 * set_property or a typed reader, and render_properties turns the list back into bytes. The Java
 * comparison first writes a before and an after file for each case, reads them in one Java run and
 * compares maps last, so its two loops depend on the same file order. The file tests use real
 * folders, because modes, links and error kinds come from the system. Running Java needs a POSIX
 * shell and two build macros that name the java command and the class folder.
 */
#include "varn/server/properties.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <stdexcept>

#include "test_folder.hpp"

namespace fs = std::filesystem;
using namespace varn::server;
using varn::server::testing::read_text;
using varn::server::testing::TempFolder;
using varn::server::testing::write_text;

namespace {

// The last member stays empty so that the result equals a parsed line whose source entries() has
// cleared.
Property prop(std::string k, std::string v) { return Property{std::move(k), std::move(v), {}}; }
Comment comment(std::string t) { return Comment{std::move(t), {}}; }

// The lines as parsed, without the bytes each came from.
std::vector<PropertyLine> entries(ServerProperties properties) {
  // The generic lambda compiles only while each alternative of PropertyLine has a source member
  // that can be cleared, so a new kind of line needs one too.
  for (PropertyLine& line : properties.lines) std::visit([](auto& l) { l.source.clear(); }, line);
  return properties.lines;
}

using Map = std::map<std::string, std::string>;

// What the server makes of the list: every key with the value of its last line.
Map effective(const ServerProperties& properties) {
  Map map;
  // Lines are visited in file order and assignment overwrites, so "a=1\na=2" ends as a -> 2.
  // Comments and blank lines add nothing.
  for (const PropertyLine& line : properties.lines)
    if (const auto* p = std::get_if<Property>(&line)) map[p->key] = p->value;
  return map;
}

// Turns two hex digits into one byte, so "6d6f" gives "mo" and "c3a9" the two UTF-8 bytes of é.
// Empty input gives an empty string, which empty keys and values rely on; std::stoi throws where a
// pair does not start with a hex digit.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Reads each file with java.util.Properties on this machine's JDK; none where Java refuses it.
std::vector<std::optional<Map>> read_with_java(const std::vector<fs::path>& files) {
  // The class folder macro must be a string literal, since it is joined to its neighbours at
  // compile time. Every file goes on one command line, so a single JVM answers for them all, in
  // the order given.
  std::string command = std::string(VARN_JAVA) + " -cp " VARN_PROPERTIES_DUMP_CLASSES " PropertiesDump";
  for (const fs::path& f : files) command += " '" + f.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("could not start java");
  std::string output;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // The output has to be read to its end first: closing the pipe while java still writes would
  // break its output and spoil the exit status checked here.
  if (pclose(pipe) != 0) throw std::runtime_error("java failed");

  std::vector<std::optional<Map>> maps;
  std::istringstream lines(output);
  std::string line;
  bool ended = false;
  // The answer has a "file" line for each file, followed by "refused" or by one line per entry:
  // key in hex, a space, value in hex. One "end" line closes the whole answer. Hex keeps line
  // breaks and spaces inside keys and values from being mistaken for this framing.
  while (std::getline(lines, line)) {
    if (line == "end") {
      ended = true;
    } else if (line == "file") {
      // Starts with an empty map rather than none, so a file without entries stays distinct from
      // one Java refuses.
      maps.emplace_back(Map{});
    } else if (line == "refused") {
      // Relies on a "file" line having come before, as the entry branch does; back() on an empty
      // vector is undefined.
      maps.back().reset();
    } else {
      // An empty key puts the space at index 0: " 32" gives the key "" and the value "2". With an
      // empty value the space is the last character, and substr from the line's end is still
      // valid.
      std::size_t space = line.find(' ');
      (*maps.back())[unhex(line.substr(0, space))] = unhex(line.substr(space + 1));
    }
  }
  // The count matters as much as the end mark: the caller indexes the result by file position, so
  // one map too few would shift or overrun its lookups.
  if (!ended || maps.size() != files.size()) throw std::runtime_error("java's answer was cut short");
  return maps;
}

}  // namespace

// Each text is checked twice: for the meaning of its lines and for its exact bytes. "  key  =
// value  " must parse to "key" and "value  ", yet be written back with the leading spaces and the
// spacing around = that the parsed pair no longer shows.
TEST(PropertiesParse, ReadsEachLineAsTheServerDoesAndWritesAnUntouchedListBackByteForByte) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<PropertyLine> lines;
  };
  // C++ escaping doubles the backslashes here. "a=x\\\\\\\nb=1" is x, three backslashes and a line
  // feed: the first two make one literal backslash, the third joins the next line, and the value
  // is x\b=1. With two backslashes nothing is left over to join, so b=1 is an entry of its own.
  // The bytes e3 80 80 are U+3000, a space in Unicode but plain text in this format, where only
  // space, tab and form feed count as white space.
  const Case cases[] = {
      {"empty text", "", {}},
      {"a lone line feed", "\n", {Blank{}}},
      {"no final line feed", "a=b", {prop("a", "b")}},
      {"crlf", "a=b\r\nc=d\r\n", {prop("a", "b"), prop("c", "d")}},
      {"a lone carriage return ends a line", "a=b\rc=d", {prop("a", "b"), prop("c", "d")}},
      {"indented comment kept raw", "   # note \\u00e9\n", {comment("   # note \\u00e9")}},
      {"bang comment", "!x", {comment("!x")}},
      {"comment after tab and form feed", "\t\f#x", {comment("\t\f#x")}},
      {"space, tab and form feed only is blank", " \t\f\n", {Blank{}}},
      {"other white space is text", "\xe3\x80\x80=1", {prop("\xe3\x80\x80", "1")}},
      {"white space separates key and value", "difficulty hard", {prop("difficulty", "hard")}},
      {"tab separates, then one = is skipped", "a\t = b", {prop("a", "b")}},
      {"only one separator is skipped", "a = = b", {prop("a", "= b")}},
      {"escaped = does not separate", "a\\=b=c", {prop("a=b", "c")}},
      {"colon separates", "a:b", {prop("a", "b")}},
      {"spaces around separator", "  key  =  value  ", {prop("key", "value  ")}},
      {"escaped space ends a key", "key\\ =v", {prop("key ", "v")}},
      {"key alone", "key", {prop("key", "")}},
      {"continued value, leading white space of the next line dropped",
       "motd=Hello \\\n  \tworld",
       {prop("motd", "Hello world")}},
      {"continuation over crlf and lone cr", "a=1\\\r\n 2\\\r 3\r\n", {prop("a", "123")}},
      {"continued key", "ke\\\n  y=v", {prop("key", "v")}},
      {"even backslashes do not continue", "a=C:\\\\\nb=1", {prop("a", "C:\\"), prop("b", "1")}},
      {"three backslashes continue", "a=x\\\\\\\nb=1", {prop("a", "x\\b=1")}},
      {"a comment never continues", "# c \\\nb=1", {comment("# c \\"), prop("b", "1")}},
      {"continued into a line that looks like a comment", "a=1\\\n#2", {prop("a", "1#2")}},
      {"an empty line ends a continuation", "a=1\\\n\nb=2", {prop("a", "1"), prop("b", "2")}},
      {"a white-space line ends a continuation", "a=1\\\n  \nb=2", {prop("a", "1"), prop("b", "2")}},
      {"a backslash at the end of the file escapes nothing", "a=1\\", {prop("a", "1")}},
      {"a lone backslash then a line starts that line afresh",
       "\\\n#c\n\\\nk=v",
       {Blank{}, comment("#c"), Blank{}, prop("k", "v")}},
      {"a lone backslash at the end is an empty key", "\\\n", {prop("", "")}},
      {"a lone backslash ended by a lone carriage return at the end is an empty key", "\\\r", {prop("", "")}},
      {"a lone backslash ended by crlf at the end is no entry", "a=1\r\n \\\r\n", {prop("a", "1"), Blank{}}},
      {"unicode escape", "motd=caf\\u00e9", {prop("motd", "caf\xc3\xa9")}},
      {"a surrogate pair makes one character", "a=\\uD83D\\uDE00", {prop("a", "\xf0\x9f\x98\x80")}},
      {"a lone surrogate stays literal", "a=\\uD83Dx", {prop("a", "\\uD83Dx")}},
      {"escapes f n r t and others", "a=\\f\\n\\r\\t\\x\\#", {prop("a", "\f\n\r\tx#")}},
      {"key with space colon equals", "a\\ b\\:c\\=d=x y:z=w", {prop("a b:c=d", "x y:z=w")}},
      {"duplicates are all kept", "a=1\na=2", {prop("a", "1"), prop("a", "2")}},
  };
  for (const Case& c : cases) {
    ServerProperties parsed = parse_properties(c.text);
    EXPECT_EQ(entries(parsed), c.lines) << c.name;
    // The source bytes are still in parsed, because entries() takes its argument by value and
    // clears only its copy.
    EXPECT_EQ(render_properties(parsed), c.text) << c.name;
  }
}

TEST(PropertiesParse, EscapesWhatTheReaderWouldOtherwiseTakeAsSyntax) {
  struct Case {
    std::string text;
    // Selects the stricter rules. In a key each space, colon and equals sign is escaped, and a #
    // or ! only at the start, where it would begin a comment. In a value only leading white space
    // needs it, as the reader would skip that.
    bool is_key;
    std::string escaped;
  };
  const Case cases[] = {
      {" two  spaces ", false, "\\ two  spaces "},
      {"a b:c=d", true, "a\\ b\\:c\\=d"},
      {"a b:c=d#!", false, "a b:c=d#!"},
      {"#key", true, "\\#key"},
      {"!key", true, "\\!key"},
      {"k#!", true, "k#!"},
      {"\ttab\fform\nline\rreturn\\", false, "\\ttab\\fform\\nline\\rreturn\\\\"},
      {"caf\xc3\xa9", false, "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_property_text(c.text, c.is_key), c.escaped) << c.text;
    // The way back needs no key flag: a backslash before any of these characters is undone alike
    // in both, so one function serves keys and values.
    EXPECT_EQ(unescape_property_text(c.escaped), c.text) << c.text;
  }
}

TEST(PropertiesEdit, SetsTheLastOccurrenceAndRewritesOnlyThatLine) {
  // max-players stands here twice as an entry and once inside a comment, so the test shows which
  // of the three is touched.
  std::string original =
      "#Minecraft server properties\r\n#Mon Jan 01\r\nmotd=A Minecraft Server\r\n\r\n"
      "custom-key=1\r\nmax-players=20\r\nmax-players = 30\r\n# max-players=99\r\n";
  ServerProperties p = parse_properties(original);
  set_property(p, "max-players", "42");
  set_property(p, "difficulty", "hard");
  // The second max-players line is rebuilt whole: the spaces around its = go, its \r\n stays. The
  // first keeps 20, although only the last counts for the server. difficulty had no line, so it is
  // appended, ending in \n even though the other lines end in \r\n.
  EXPECT_EQ(render_properties(p),
            "#Minecraft server properties\r\n#Mon Jan 01\r\nmotd=A Minecraft Server\r\n\r\n"
            "custom-key=1\r\nmax-players=20\r\nmax-players=42\r\n# max-players=99\r\ndifficulty=hard\n");
  EXPECT_EQ(*find_property(p, "max-players"), "42");
  EXPECT_EQ(find_property(p, "# max-players"), nullptr);
}

// Each text is read by us and by java.util.Properties; one key is set and the list written;
// Java reads the result: the set key has its new value and every other key its old one, and
// every line that was not set is still there byte for byte.
TEST(PropertiesEdit, ASaveChangesWhatTheServerReadsOnlyInTheKeyThatWasSet) {
  struct Case {
    const char* name;
    std::string text;
    std::string key;
    std::string value;
    // The exact text expected after the save; Java's reading of it is checked separately, so a
    // wrong expectation here would not pass unnoticed.
    std::string written;
  };
  // Appending is the delicate part. In "motd=end\\" the final backslash escapes nothing, but with
  // pvp=false added after it, it would become an escape or join the lines, so that line is written
  // anew without it. "\\\n" at the end is an empty key only while nothing follows; a line added
  // below would turn it into a blank, so it is written as "=". After \r\n the same backslash was
  // no entry to begin with, and its bytes stay.
  const Case cases[] = {
      {"white space as separator survives a save of another key", "difficulty hard\nmax-players=20\n", "max-players",
       "10", "difficulty hard\nmax-players=10\n"},
      {"a continued value survives a save of another key", "motd=Hello \\\n  world\nmax-players=20\n", "max-players",
       "5", "motd=Hello \\\n  world\nmax-players=5\n"},
      {"the copy the server uses is the one set", "motd=first\nlevel-name=a\nmotd=second\n", "motd", "new",
       "motd=first\nlevel-name=a\nmotd=new\n"},
      {"a continued value is set as one line, a leading space escaped, its line end kept",
       "motd=Hello \\\r\n  world\r\npvp=true\r\n", "motd", "  two  ", "motd=\\  two  \r\npvp=true\r\n"},
      {"colon and spaces around it", "  server-port : 25565\nonline-mode=true\n", "server-port", "25570",
       "server-port=25570\nonline-mode=true\n"},
      {"lone carriage returns", "a=1\rb=2\r", "b", "3", "a=1\rb=3\r"},
      {"even backslashes at a line end", "path=C:\\\\\nnext=1\n", "next", "2", "path=C:\\\\\nnext=2\n"},
      {"a comment ending in a backslash", "# note \\\nlevel-name=w\n", "level-name", "x", "# note \\\nlevel-name=x\n"},
      {"continued into a comment-like line, new key appended", "motd=a\\\n#not a comment\n", "pvp", "true",
       "motd=a\\\n#not a comment\npvp=true\n"},
      {"a key that needs escapes", "a=1", "#odd key:=", "x", "a=1\n\\#odd\\ key\\:\\==x\n"},
      {"escapes and a surrogate pair", "motd=caf\\u00e9 \\uD83D\\uDE00\nx=1\n", "x", "2",
       "motd=caf\\u00e9 \\uD83D\\uDE00\nx=2\n"},
      {"a value with tab, form feed and backslash", "motd=x\n", "motd", "\t\fx\\", "motd=\\t\\fx\\\\\n"},
      {"a value with a line break", "motd=x\n", "motd", "one\ntwo\rthree", "motd=one\\ntwo\\rthree\n"},
      {"a backslash at the very end is not joined to a new line", "motd=end\\", "pvp", "false",
       "motd=end\npvp=false\n"},
      {"an empty key at the end is not joined to a new line", "a=1\n\\\n", "b", "2", "a=1\n=\nb=2\n"},
      {"a lone backslash at the end after crlf is no key, and a new key after it is that key", "a=1\r\n\\\r\n", "b",
       "2", "a=1\r\n\\\r\nb=2\n"},
      {"a lone backslash at the end after a lone carriage return is an empty key", "a=1\r\\\r", "b", "2",
       "a=1\r=\nb=2\n"},
      {"a white-space line after a continuation", "motd=x\\\n   \nlevel-name=w\n", "level-name", "v",
       "motd=x\\\n   \nlevel-name=v\n"},
      {"a lone backslash before a comment", "\\\n#c=1\nk=v\n", "k", "w", "\\\n#c=1\nk=w\n"},
      {"blank lines of tab and form feed, tab as separator", " \t\f\nkey\tvalue\n", "key", "x", " \t\f\nkey=x\n"},
      {"a second separator is part of the value", "a = = b\nc=1\n", "c", "2", "a = = b\nc=2\n"},
      {"trailing spaces of a value", "motd=hi  \nc=1", "c", "2", "motd=hi  \nc=2\n"},
      {"other white space is no separator", "motd\xe3\x80\x80x=1\n", "motd", "y", "motd\xe3\x80\x80x=1\nmotd=y\n"},
      {"an escaped space ends a key", "key\\ =v\n", "key ", "w", "key\\ =w\n"},
      {"an empty file", "", "max-players", "10", "max-players=10\n"},
      {"setting the value a line has leaves it alone", " pvp : true\n", "pvp", "true", " pvp : true\n"},
      {"a continued duplicate is the one set", "level-name=a\nlevel-\\\n  name=b\n", "level-name", "c",
       "level-name=a\nlevel-name=c\n"},
      {"a malformed escape elsewhere is left as it stood", "a=\\uZZZZ\nb=1\n", "b", "2", "a=\\uZZZZ\nb=2\n"},
  };

  TempFolder dir;
  std::vector<fs::path> files;
  std::vector<Map> ours;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ServerProperties parsed = parse_properties(c.text);
    // Taken before set_property, because it is compared with Java's reading of the unchanged text.
    ours.push_back(effective(parsed));
    set_property(parsed, c.key, c.value);
    std::string written = render_properties(parsed);
    EXPECT_EQ(written, c.written) << c.name;
    files.push_back(dir / ("before-" + std::to_string(i)));
    files.push_back(dir / ("after-" + std::to_string(i)));
    // Both paths were just pushed, so the second from the end is the before file and the last one
    // the after file. Case i therefore owns files 2i and 2i+1, which the second loop counts on.
    write_text(files[files.size() - 2], c.text);
    write_text(files.back(), written);
  }
  // Runs while dir is still alive, as Java opens the files by path.
  auto java = read_with_java(files);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const auto& before = java[2 * i];
    const auto& after = java[2 * i + 1];
    if (!before) {
      // Java refuses the file as a whole; ours reads what it can and leaves the line alone.
      EXPECT_FALSE(after) << c.name;
      continue;
    }
    EXPECT_EQ(ours[i], *before) << c.name;
    // ASSERT rather than EXPECT, since the comparison below dereferences after.
    ASSERT_TRUE(after) << c.name;
    Map expected = *before;
    // Changes the key or adds it: an empty file goes from {} to {max-players: 10}. Comparing whole
    // maps also catches a key that was lost, or one that appeared by accident.
    expected[c.key] = c.value;
    EXPECT_EQ(*after, expected) << c.name;
  }
}

TEST(PropertiesTypedReaders, ReadOnlyTheLastLineAsAPlainDecimalNumber) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> players;
  };
  // 4294967295 is the largest 32-bit value, and one more must give none instead of wrapping to 0.
  // When the last line is not a number the answer is none, not the 5 of the line before it. One
  // plus sign is accepted, two are not.
  const Case cases[] = {
      {"max-players=  20  ", 20u},
      {"max-players=+20", 20u},
      {"max-players=-5", std::nullopt},
      {"max-players=20abc", std::nullopt},
      {"max-players=", std::nullopt},
      {"max-players=++1", std::nullopt},
      {"max-players=4294967295", 4294967295u},
      {"max-players=4294967296", std::nullopt},
      {"max-players=5\nmax-players=x", std::nullopt},
      {"max-players=x\nmax-players=5", 5u},
      {"other=1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(max_players(parse_properties(c.text)), c.players) << c.text;
  EXPECT_EQ(server_port(parse_properties("server-port=25565")), std::uint16_t{25565});
  // A port has 16 bits, at most 65535; cutting 70000 down to that width would give 4464, a port
  // nobody wrote.
  EXPECT_EQ(server_port(parse_properties("server-port=70000")), std::nullopt);
  // The parser leaves U+3000 in the value, so it is the number reader that trims it. The literal
  // is split because "\x80" directly followed by 12 would be read as one longer hex escape.
  EXPECT_EQ(view_distance(parse_properties("view-distance=\xe3\x80\x80"
                                           "12")),
            12u);
}

TEST(PropertiesFile, WritesThroughASyncedSiblingKeepingTheFileMode) {
  TempFolder dir;
  fs::path file = dir / "server.properties";
  write_text(file, "motd=old\n");
  // Mode 0640 is set explicitly so that a replacement file created with default permissions,
  // commonly 0644, would fail the check below.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ServerProperties p = parse_properties(read_text(file));
  set_property(p, "motd", "new");
  // The result is an optional error, so false means the write succeeded.
  ASSERT_FALSE(write_properties(p, file));
  EXPECT_EQ(read_text(file), "motd=new\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Nothing but the file itself is left in the folder.
  std::size_t entries = 0;
  // A leftover sibling would raise the count to 2. The local counter hides the entries() helper in
  // this test.
  for (auto it = fs::directory_iterator(dir.path()); it != fs::directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, 1u);

  // A link is replaced by the file, never written through: what it named keeps its text.
  fs::path real = dir / "real.properties";
  write_text(real, "a=1\n");
  fs::path link = dir / "link.properties";
  fs::create_symlink(real, link);
  ASSERT_FALSE(write_properties(parse_properties("a=2\n"), link));
  // Checked on the link itself; read_text follows links and could not tell a replaced link from
  // one written through.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_text(link), "a=2\n");
  EXPECT_EQ(read_text(real), "a=1\n");

  // A new file is created; a missing folder is the system's error and leaves nothing behind.
  ASSERT_FALSE(write_properties(parse_properties("b=1"), dir / "new.properties"));
  // The text had no final line feed and none is added, as the list was not edited.
  EXPECT_EQ(read_text(dir / "new.properties"), "b=1");
  auto error = write_properties(p, dir / "missing" / "server.properties");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), varn::platform::IoErrorKind::not_found);
}

TEST(PropertiesFile, ReadsUtf8AndRefusesOtherText) {
  TempFolder dir;
  write_text(dir / "ok.properties", "motd=caf\xc3\xa9\n");
  auto ok = read_properties(dir / "ok.properties");
  ASSERT_TRUE(ok);
  EXPECT_EQ(entries(ok.value()), (std::vector<PropertyLine>{prop("motd", "caf\xc3\xa9")}));

  // In Latin-1 the byte e9 is é, but in UTF-8 it opens a three-byte sequence that the line feed
  // breaks off. The read must fail with invalid_data and not substitute a character.
  write_text(dir / "latin1.properties", "motd=caf\xe9\n");
  auto bad = read_properties(dir / "latin1.properties");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), varn::platform::IoErrorKind::invalid_data);

  auto missing = read_properties(dir / "none.properties");
  ASSERT_FALSE(missing);
  // 2 is ENOENT, so the wording is that of a POSIX system.
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}
