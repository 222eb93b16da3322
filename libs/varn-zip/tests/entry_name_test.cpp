/*
 * Checks how entry names from an archive become path components and places under a destination
 * folder, with the Windows and the POSIX name rules passed in by hand so that both can run on one
 * platform. split_entry_name yields the components or nothing, entry_place puts a name below a
 * folder or yields nothing, and is_plain_entry_name accepts a narrower set of spellings. Most
 * cases are tables run through one loop, with the name in the failure message.
 */
#include "varn/zip/entry_name.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using varn::zip::entry_place;
using varn::zip::is_plain_entry_name;
using varn::zip::split_entry_name;
using varn::platform::NameRule;

namespace {
constexpr NameRule kWindows = NameRule::windows;
}

// The names fall into groups: roots and drives, ways up with either slash, a colon that names a
// drive or a stream, device names, and endings that Windows drops. A device name counts in any
// case and with an extension, so "con.txt" is the console, and "COM\xC2\xB9" is COM with a
// superscript one. "name." would land on the file "name".
TEST(EntryNameRule, RefusesEveryNameThatCouldLandOutsideOrOnAnotherFileOnWindows) {
  const char* unsafe[] = {
      "",
      "/etc/passwd",
      "\\windows\\system32",
      "//server/share/x",
      "\\\\server\\share\\x",
      "\\\\?\\C:\\x",
      "//?/C:/x",
      "..",
      "../x",
      "a/../../x",
      "a\\..\\x",
      "C:\\x",
      "C:x",
      "c:/x",
      "file.txt:stream",
      "a/b:c/d",
      "CON",
      "con.txt",
      "world/Aux.dat",
      "NUL.tar.gz",
      "COM1",
      "lpt9.log",
      "COM\xC2\xB9",
      "LPT\xC2\xB3.txt",
      "CONIN$",
      "conout$.x",
      "nul .txt",
      "name.",
      "dir./x",
      "name ",
      "a/ /b",
      "...",
      "a\\.\\..\\b",
  };
  for (const char* name : unsafe) {
    EXPECT_FALSE(split_entry_name(name, kWindows).has_value()) << '"' << name << '"';
  }
  // The length is given because a plain C string would stop at the NUL and test the name "a"
  // instead.
  EXPECT_FALSE(split_entry_name(std::string_view("a\0b", 3), kWindows).has_value());
}

// The POSIX rule still refuses leading backslashes, drive prefixes and ".." between backslashes,
// though "\" is otherwise an ordinary character there.
TEST(EntryNameRule, RefusesRootsDrivesAndWaysUpOnLinuxToo) {
  const char* unsafe[] = {
      "",
      "/etc/passwd",
      "\\windows\\system32",
      "//server/share/x",
      "\\\\server\\share\\x",
      "\\\\?\\C:\\x",
      "..",
      "../x",
      "a/../../x",
      "a\\..\\x",
      "C:\\x",
      "c:/x",
      "C:",
      "a\\.\\..\\b",
  };
  for (const char* name : unsafe) {
    EXPECT_FALSE(split_entry_name(name, NameRule::posix).has_value()) << '"' << name << '"';
  }
  EXPECT_FALSE(split_entry_name(std::string_view("a\0b", 3), NameRule::posix).has_value());
}

TEST(EntryNameRule, AcceptsOrdinaryNamesAndSplitsThemOnEitherSlash) {
  struct Case {
    const char* name;
    std::vector<std::string> components;
  } cases[] = {
      {"world/region/r.0.0.mca", {"world", "region", "r.0.0.mca"}},
      {"world\\region\\r.0.0.mca", {"world", "region", "r.0.0.mca"}},
      {"./a//b/./c", {"a", "b", "c"}},
      {"dir/", {"dir"}},
      {"console.log", {"console.log"}},  // only the exact device names are devices
      {"COM10", {"COM10"}},
      {"auxiliary/lpt", {"auxiliary", "lpt"}},
      {".hidden", {".hidden"}},
      {"..data", {"..data"}},
      {"caf\xC3\xA9", {"caf\xC3\xA9"}},
  };
  for (const Case& c : cases) {
    // Empty and "." components vanish while splitting: "./a//b/./c" gives a, b, c, and "dir/"
    // gives only dir.
    auto got = split_entry_name(c.name, kWindows);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.components) << c.name;
  }
  // On Linux "\" is a character of the name.
  EXPECT_EQ(split_entry_name("world\\region\\r.0.0.mca", NameRule::posix),
            (std::vector<std::string>{"world\\region\\r.0.0.mca"}));
}

TEST(EntryNameRule, PlacesRuntimePackageNamesAndRefusesRootsPrefixesParentsAndColons) {
  const fs::path dest = "/tmp/stage";
  const std::pair<const char*, const char*> safe[] = {
      {"jdk/bin/java", "/tmp/stage/jdk/bin/java"},
      {"jdk\\bin\\java.exe", "/tmp/stage/jdk/bin/java.exe"},
      {"./jdk//lib/", "/tmp/stage/jdk/lib"},
      {"a..b/..c", "/tmp/stage/a..b/..c"},
  };
  for (auto [name, place] : safe) {
    auto got = entry_place(dest, name, kWindows);
    ASSERT_TRUE(got) << name;
    // Normalizing first makes the check about the place reached, not about how separators or a
    // trailing slash are spelled in the result.
    EXPECT_EQ(got->lexically_normal(), fs::path(place)) << name;
  }
  const char* unsafe[] = {
      "../x",
      "jdk/../../x",
      "jdk/../x",  // even a ".." that stays inside
      "..",
      "/x",
      "/tmp/stage/x",
      "\\x",
      "\\\\server\\share\\x",
      "//server/share/x",
      "C:x",
      "C:\\x",
      "c:/x",
      "a:b",
      "jdk/bin/java.exe:stream",
      "jdk/bin/java.exe::$DATA",
      "jdk\\..\\..\\x",
      "..\\x",
      "...",  // Windows drops the dots: the folder itself
  };
  for (const char* name : unsafe) EXPECT_FALSE(entry_place(dest, name, kWindows)) << name;
}

TEST(EntryNameRule, PlacesEntriesInsideTheDestinationOnly) {
  fs::path dest = "/srv/staging";
  EXPECT_EQ(entry_place(dest, "world\\level.dat", kWindows), fs::path("/srv/staging/world/level.dat"));
  EXPECT_EQ(entry_place(dest, "world\\level.dat", NameRule::posix), fs::path("/srv/staging/world\\level.dat"));
  EXPECT_EQ(entry_place(dest, "a/./b"), fs::path("/srv/staging/a/b"));
  // The result would be /srv/staging2/x, which begins with the same characters as the destination,
  // so a bare text prefix comparison would let it through.
  EXPECT_FALSE(entry_place(dest, "../staging2/x").has_value());
  EXPECT_FALSE(entry_place(dest, "C:x", kWindows).has_value());
}

// Plain is stricter than splittable: "a//b" splits into a and b, but so does "a/b", and only the
// latter spelling is accepted.
TEST(EntryNameRule, APlainNameIsTheOneFormAWriterStores) {
  EXPECT_TRUE(is_plain_entry_name("world/region/r.0.0.mca"));
  EXPECT_TRUE(is_plain_entry_name("a"));
  for (const char* name : {"", "a/", "./a", "a//b", "a\\b", "/a", "a/./b"}) {
    EXPECT_FALSE(is_plain_entry_name(name, kWindows)) << name;
  }
  // The same name is refused under the Windows rule above, where "\" separates components.
  EXPECT_TRUE(is_plain_entry_name("a\\b", NameRule::posix));
}
