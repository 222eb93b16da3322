/*
 * Checks what inspect_server_jar reads out of a jar: version id, main class, Java version and
 * bundler kind. The jars come from three sources: the JDK's jar tool for realistic archives, the
 * zip builder for odd or damaged ones, and prebuilt fake server jars. The manifest rules are
 * tested apart from any archive through parse_manifest. The last tests cover the error texts, the
 * counting of jars in a folder and the lower-casing of file names.
 */
#include "varn/server/jar.hpp"

#include <gtest/gtest.h>

#include "test_folder.hpp"
#include "varn/platform/run_program.hpp"
#include "zip_builder.hpp"

namespace fs = std::filesystem;
using namespace varn::server;
using varn::server::testing::TempFolder;
using varn::server::testing::write_text;
namespace zt = varn::zip::testing;

namespace {

// Packs `dir` with the JDK's own jar tool.
void make_jar_with_jdk(const fs::path& jar, const fs::path& manifest, const fs::path& dir, bool stored) {
  // The jar tool merges the lines of the given manifest file into the manifest it writes, which is
  // how the main class gets in.
  std::vector<std::string> args = {"--create", "--file", jar.string(), "--manifest", manifest.string()};
  if (stored) args.push_back("--no-compress");
  // Changing into the folder and packing "." puts version.json at the root of the archive, where
  // the inspection looks for it.
  args.insert(args.end(), {"-C", dir.string(), "."});
  auto result = varn::platform::run_program(VARN_JAR_TOOL, args, {std::chrono::seconds(60)});
  // ASSERT_EQ leaves this helper but not the test that called it. After a failed run the caller
  // goes on and reports a second failure when it inspects the jar.
  ASSERT_EQ(result.exit_code, 0) << result.standard_error;
}

// The same file name is reused from call to call, so each result must be read before the next jar
// is built. A failed inspection throws, because the ASSERT macros cannot be used in a function
// that returns a value.
JarInfo inspect_built(const TempFolder& dir, const std::vector<zt::Entry>& entries) {
  fs::path jar = dir / "built.jar";
  zt::write_zip(jar, entries);
  auto info = inspect_server_jar(jar);
  if (!info) throw std::runtime_error(info.error().message());
  return info.value();
}

}  // namespace

TEST(JarInspection, ReadsJarsWrittenByTheJdkJarTool) {
  // One pass leaves compression to the tool and the other stores the entries as they are, so both
  // ways of reading an entry are covered.
  for (bool stored : {false, true}) {
    TempFolder dir;
    write_text(dir / "content" / "version.json",
               "{\n  \"id\": \"1.20.1\",\n  \"name\": \"1.20.1\",\n  \"java_version\": 17\n}\n");
    write_text(dir / "content" / "net" / "example" / "Main.class", "not really a class");
    write_text(dir / "manifest.txt", "Main-Class: net.minecraft.bundler.Main\n");
    make_jar_with_jdk(dir / "server.jar", dir / "manifest.txt", dir / "content", stored);
    auto info = inspect_server_jar(dir / "server.jar");
    // The text after << is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info.value().path, dir / "server.jar");
    EXPECT_EQ(info.value().version_id, "1.20.1");
    EXPECT_EQ(info.value().main_class, "net.minecraft.bundler.Main");
    EXPECT_EQ(info.value().java_major, 17u);
    // The word bundler in the main class is not a marker; this package is not the Paperclip one.
    EXPECT_EQ(info.value().bundler, BundlerKind::None);
  }
  auto paper = inspect_server_jar(VARN_FAKE_PAPER_JAR);
  ASSERT_TRUE(paper) << paper.error().message();
  EXPECT_EQ(paper.value().bundler, BundlerKind::Paperclip);
  EXPECT_EQ(paper.value().version_id, VARN_FAKE_MC_VERSION);
  auto plain = inspect_server_jar(VARN_FAKE_SERVER_JAR);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain.value().main_class, "fakeserver.FakeServer");
  EXPECT_EQ(plain.value().bundler, BundlerKind::None);
}

TEST(JarManifest, FollowsTheLineAndSectionRules) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> main_class;
  };
  // A line starting with a space continues the one before it, and exactly one space is removed:
  // "com.exam" and " ple.Main" join to com.example.Main, while two spaces leave "a b". Sections
  // share one table, so a Main-Class in a later section overwrites the first. A continuation is
  // dropped when the line before it is blank or has no colon.
  const Case cases[] = {
      {"lf", "Manifest-Version: 1.0\nMain-Class: a.B\n", "a.B"},
      {"crlf", "Manifest-Version: 1.0\r\nMain-Class: a.B\r\n", "a.B"},
      {"no space after colon, trailing blanks", "Main-Class:a.B \t\n", "a.B"},
      {"continuation joins without its space", "Main-Class: com.exam\r\n ple.Main\r\n", "com.example.Main"},
      {"a second leading space stays", "Main-Class: a\n  b\n", "a b"},
      {"name case matters", "main-class: a.B\n", std::nullopt},
      {"per-entry section replaces the main one", "Main-Class: a.B\n\nName: x\nMain-Class: c.D\n", "c.D"},
      {"a line without a colon drops its continuation", "Main-Class: a\nnocolon\n tail\n", "a"},
      {"continuation after a blank line is dropped", "Main-Class: a\n\n tail\n", "a"},
      {"carriage returns alone make one line", "X: 1\rMain-Class: a.B\r", std::nullopt},
      {"no final line end", "Main-Class: a.B", "a.B"},
  };
  for (const Case& c : cases) {
    auto table = parse_manifest(c.text);
    auto it = table.find("Main-Class");
    std::optional<std::string> found = it == table.end() ? std::nullopt : std::optional(it->second);
    EXPECT_EQ(found, c.main_class) << c.name;
  }
  // A lone carriage return does not end a line, so the second header becomes part of the value of
  // X. The one at the very end is trimmed as trailing white space.
  EXPECT_EQ(parse_manifest("X: 1\rMain-Class: a.B\r").at("X"), "1\rMain-Class: a.B");
}

TEST(JarInspection, ReadsHandBuiltOddJars) {
  TempFolder dir;
  // The value is broken in the middle of a word, so the cases expect io.example.LongName, joined
  // without the continuation's space.
  const std::string manifest = "Manifest-Version: 1.0\r\nMain-Class: io.example.Lon\r\n gName\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<zt::Entry> entries;
    std::optional<std::string> version_id;
    std::optional<std::uint32_t> java;
    std::optional<std::string> main_class;
    BundlerKind bundler;
  };
  // An entry that cannot be used leaves its own fields empty and does not fail the jar: after the
  // bad checksum the main class is still read. The padded version.json unpacks to 22 bytes more
  // than 1 MiB but deflates to far less, so the limit has to apply to the unpacked size. In the
  // broken character case the bytes C3 and A9 are separated by a line end and a space, so the
  // manifest is not valid UTF-8 as it stands.
  const Case cases[] = {
      {"crlf manifest with continuation, deflated version.json",
       {{.name = "META-INF/MANIFEST.MF", .data = manifest, .deflate = true},
        {.name = "version.json", .data = R"({"id":"1.21.4","java_version":21})", .deflate = true}},
       "1.21.4",
       21u,
       "io.example.LongName",
       BundlerKind::None},
      {"a byte-order mark makes version.json unreadable",
       {{.name = "META-INF/MANIFEST.MF", .data = manifest},
        {.name = "version.json", .data = "\xef\xbb\xbf{\"id\":\"1.21\"}"}},
       std::nullopt,
       std::nullopt,
       "io.example.LongName",
       BundlerKind::None},
      {"a bad crc hides the entry",
       {{.name = "META-INF/MANIFEST.MF", .data = manifest},
        {.name = "version.json", .data = R"({"id":"1.21"})", .deflate = true, .crc = 7u}},
       std::nullopt,
       std::nullopt,
       "io.example.LongName",
       BundlerKind::None},
      {"id of another type falls to name; java_version as text falls to javaVersion",
       {{.name = "version.json",
         .data = R"({"id":3,"name":"1.19.2","java_version":"17","javaVersion":{"majorVersion":16}})"}},
       "1.19.2",
       16u,
       std::nullopt,
       BundlerKind::None},
      {"a fractional java_version is not taken",
       {{.name = "version.json", .data = R"({"id":"1.18","java_version":17.0})"}},
       "1.18",
       std::nullopt,
       std::nullopt,
       BundlerKind::None},
      {"zero counts; negative does not",
       {{.name = "version.json", .data = R"({"java_version":0})"}},
       std::nullopt,
       0u,
       std::nullopt,
       BundlerKind::None},
      {"negative java_version and majorVersion",
       {{.name = "version.json", .data = R"({"java_version":-1,"javaVersion":{"majorVersion":-2}})"}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       BundlerKind::None},
      {"a top level that is not an object",
       {{.name = "version.json", .data = "[1]"}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       BundlerKind::None},
      {"version.json above 1 MiB is not read",
       {{.name = "version.json",
         .data = "{\"id\":\"1.21\",\"pad\":\"" + std::string(1 << 20, ' ') + "\"}",
         .deflate = true}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       BundlerKind::None},
      {"a character broken across a continuation makes the manifest unreadable",
       {{.name = "META-INF/MANIFEST.MF", .data = "Main-Class: caf\xc3\n \xa9\n"}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       BundlerKind::None},
      {"version.json in a folder is not the root one",
       {{.name = "data/version.json", .data = R"({"id":"1.21"})"}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       BundlerKind::None},
      {"patches.list marks the bundler",
       {{.name = "META-INF/patches.list", .data = ""}, {.name = "META-INF/versions.list", .data = ""}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       BundlerKind::Paperclip},
      {"main-class marks the bundler",
       {{.name = "META-INF/main-class", .data = "x"}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       BundlerKind::Paperclip},
      {"marker names are exact",
       {{.name = "META-INF/Main-Class", .data = "x"}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       BundlerKind::None},
  };
  // A case that made the inspection itself fail would throw in inspect_built, so these rows also
  // show that odd contents are tolerated.
  for (const Case& c : cases) {
    JarInfo info = inspect_built(dir, c.entries);
    EXPECT_EQ(info.version_id, c.version_id) << c.name;
    EXPECT_EQ(info.java_major, c.java) << c.name;
    EXPECT_EQ(info.main_class, c.main_class) << c.name;
    EXPECT_EQ(info.bundler, c.bundler) << c.name;
  }
}

TEST(JarInspection, FailsWithTheSystemOrArchiveText) {
  TempFolder dir;
  write_text(dir / "notes.jar", "just some text\n");
  auto text = inspect_server_jar(dir / "notes.jar");
  ASSERT_FALSE(text);
  // The file opens normally, so the message comes from the zip reader, which finds no
  // end-of-central-directory record.
  EXPECT_EQ(text.error().message(), "invalid Zip archive: Could not find EOCD");

  auto missing = inspect_server_jar(dir / "missing.jar");
  ASSERT_FALSE(missing);
  // Here the system refuses the file, and the message carries its error number: 2 for a missing
  // file, and 21 for the folder below.
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  fs::create_directory(dir / "folder.jar");
  auto folder = inspect_server_jar(dir / "folder.jar");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "Is a directory (os error 21)");
}

TEST(JarCount, CountsJarNamesInAnyCaseDirectlyInTheFolder) {
  TempFolder dir;
  for (const char* name :
       {"a.jar", "b.JAR", "c.Jar", "folder.jar/", ".jar", "d.jar.disabled", "nodot", "sub/e.jar", "f.jarx"}) {
    std::string n = name;
    if (n.back() == '/') fs::create_directories(dir / n.substr(0, n.size() - 1));
    else write_text(dir / n, "x");
  }
  // Subfolders are not searched, so sub/e.jar adds nothing, and neither do names that merely
  // contain .jar, such as d.jar.disabled and f.jarx.
  EXPECT_EQ(count_jars(dir.path()), 4u);
  // A missing folder, or a file in place of one, counts as 0 instead of being an error.
  EXPECT_EQ(count_jars(dir / "missing"), 0u);
  EXPECT_EQ(count_jars(dir / "a.jar"), 0u);
}

TEST(JarFileName, LowerCasesTheFinalComponentWithFullUnicodeMapping) {
  EXPECT_EQ(lowercase_file_name("/srv/mc/PAPER-1.20.4.JAR"), "paper-1.20.4.jar");
  // Lower-casing works on characters, not ASCII bytes: C3 89 is a capital E with an acute accent
  // and becomes C3 A9.
  EXPECT_EQ(lowercase_file_name("\xc3\x89TAPE.jar"), "\xc3\xa9tape.jar");
  EXPECT_EQ(lowercase_file_name("/srv/Server.jar/"), "server.jar");
  // A path ending in .. or consisting of the root alone has no file name, so the result is empty,
  // whereas a trailing slash after Server.jar is ignored.
  EXPECT_EQ(lowercase_file_name("/srv/mc/.."), "");
  EXPECT_EQ(lowercase_file_name("/"), "");
  // The invalid byte FF is replaced by U+FFFD, which is EF BF BD in UTF-8, so the result is valid
  // text.
  EXPECT_EQ(lowercase_file_name("bad\xff.jar"), "bad\xef\xbf\xbd.jar");
}
