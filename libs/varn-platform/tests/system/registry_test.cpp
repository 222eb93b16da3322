/*
 * Checks two registries that are read through the same calls: a tree in memory that the tests
 * fill, and one that shows a Linux system under Windows key names. For the second,
 * SystemRegistrySources names the files and the program to read from, and most tests point these
 * into a temporary folder to fix the answers. The last test keeps the default sources and looks at
 * the machine itself.
 */
#include "varn/platform/registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>

#include "varn/test_support/temp_folder.hpp"

namespace fs = std::filesystem;
using varn::platform::MemoryRegistry;
using varn::platform::RegistryView;

namespace {

using TempDir = varn::test_support::TempFolder;

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
// before anything reads or runs it. An existing file is replaced.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace

TEST(MemoryRegistry, ReadsOnlyStringValuesAsText) {
  MemoryRegistry tree;
  const std::string key = "SOFTWARE\\Vendor\\JDK\\17";
  // The length of 10 keeps the two NULs after the path's eight characters, which a plain literal
  // would lose. Reading the value must drop them.
  tree.set_value(key, "JavaHome", std::string("C:\\jdk17\0\0", 10));
  tree.set_value(key, "Path", MemoryRegistry::ExpandString{"%ProgramFiles%\\Java"});
  tree.set_value(key, "Lines", MemoryRegistry::MultiString{{"a", "b", "c"}});
  tree.set_value(key, "Count", MemoryRegistry::Other{7});

  auto open = tree.open_local_machine(key, RegistryView::bits64);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->read_string("JavaHome"), "C:\\jdk17");
  EXPECT_EQ(open->read_string("javahome"), "C:\\jdk17");         // names ignore case
  EXPECT_EQ(open->read_string("Path"), "%ProgramFiles%\\Java");  // not expanded
  EXPECT_EQ(open->read_string("Lines"), "a\nb\nc");
  // A value that is not text reads just like one that is missing.
  EXPECT_EQ(open->read_string("Count"), std::nullopt);
  EXPECT_EQ(open->read_string("Missing"), std::nullopt);
}

TEST(MemoryRegistry, KeepsViewsApartAndEnumeratesSubkeysInCreationOrder) {
  MemoryRegistry tree;
  tree.add_key("SOFTWARE\\Vendor\\JDK\\21");
  tree.add_key("SOFTWARE\\Vendor\\JDK\\17");
  tree.add_key("SOFTWARE\\Vendor\\JDK\\8", RegistryView::bits32);

  // This key was never added by itself: adding its subkeys created it. The lookup also differs
  // from it in case.
  auto jdk = tree.open_local_machine("software\\VENDOR\\jdk", RegistryView::bits64);
  ASSERT_NE(jdk, nullptr);
  // 21 was added first, so sorting by name or number would fail here.
  EXPECT_EQ(jdk->subkey_names(), (std::vector<std::string>{"21", "17"}));
  EXPECT_NE(jdk->open_subkey("17"), nullptr);
  EXPECT_EQ(jdk->open_subkey("8"), nullptr);

  auto jdk32 = tree.open_local_machine("SOFTWARE\\Vendor\\JDK", RegistryView::bits32);
  ASSERT_NE(jdk32, nullptr);
  EXPECT_EQ(jdk32->subkey_names(), (std::vector<std::string>{"8"}));
  EXPECT_EQ(tree.open_local_machine("SOFTWARE\\Other", RegistryView::bits64), nullptr);
  // The key exists in this view but the value does not, and that too gives nullopt.
  EXPECT_EQ(tree.read_local_machine_string("SOFTWARE\\Vendor\\JDK", "JavaHome"), std::nullopt);
}

TEST(SystemRegistry, ListsJavaAlternativesFromTheDpkgRecord) {
  TempDir dir;
  varn::platform::SystemRegistrySources sources;
  sources.java_alternatives_file = dir.path() / "java";
  sources.update_alternatives_program.clear();
  sources.os_release_file = dir.path() / "os-release";
  // The header gives the mode, the link and one slave, then a blank line. Each alternative takes
  // three lines: path, priority and the slave's file. That third line is blank for /opt/b and
  // /opt/odd, so a blank there does not end the list.
  write_file(sources.java_alternatives_file,
             "auto\n/usr/bin/java\njava.1.gz\n/usr/share/man/man1/java.1.gz\n\n"
             "/opt/a/jdk-17/bin/java\n1711\n/opt/a/jdk-17/man/man1/java.1.gz\n"
             "/opt/b/jdk-17/bin/java\n1500\n\n"
             "/opt/odd/java\n100\n\n"
             "/usr/lib/jvm/java-8/jre/bin/java\n1081\n/usr/lib/jvm/java-8/man/java.1.gz\n\n");

  // A home is the path without its closing bin/java. /opt/odd/java has no bin folder, so it gives
  // no home.
  EXPECT_EQ(varn::platform::java_alternative_homes(sources),
            (std::vector<fs::path>{"/opt/a/jdk-17", "/opt/b/jdk-17", "/usr/lib/jvm/java-8/jre"}));

  auto registry = varn::platform::system_registry(sources);
  auto jdk = registry->open_local_machine("SOFTWARE\\JavaSoft\\JDK", RegistryView::bits64);
  ASSERT_NE(jdk, nullptr);
  auto names = jdk->subkey_names();
  // Each subkey is named after the last folder of its home. Two homes end in jdk-17, so the second
  // gets a number to keep the names distinct.
  ASSERT_EQ(names, (std::vector<std::string>{"jdk-17", "jdk-17 (2)", "jre"}));
  EXPECT_EQ(jdk->open_subkey(names[1])->read_string("JavaHome"), "/opt/b/jdk-17");
  EXPECT_EQ(registry->open_local_machine("SOFTWARE\\JavaSoft\\JDK", RegistryView::bits32), nullptr);
  EXPECT_EQ(registry->open_local_machine("SOFTWARE\\JavaSoft\\JRE", RegistryView::bits64), nullptr);
}

TEST(SystemRegistry, AsksUpdateAlternativesWhenTheRecordIsMissing) {
  TempDir dir;
  varn::platform::SystemRegistrySources sources;
  // This file is never created, which forces the question to the program.
  sources.java_alternatives_file = dir.path() / "missing";
  sources.update_alternatives_program = dir.path() / "update-alternatives";
  write_file(dir.path() / "args", "");
  // The script saves its arguments in the args file, then prints a fixed reply. It must be made
  // executable afterwards, as a stream creates files without that permission.
  write_file(sources.update_alternatives_program,
             "#!/bin/sh\necho \"$@\" > '" + (dir.path() / "args").string() +
                 "'\n"
                 "cat <<'END'\nName: java\nLink: /usr/bin/java\nStatus: auto\n"
                 "Best: /x/jdk/bin/java\nValue: /x/jdk/bin/java\n\n"
                 "Alternative: /x/jdk/bin/java\nPriority: 10\nSlaves:\n java.1.gz /x/jdk/man/java.1.gz\n\n"
                 "Alternative: /y/jre/bin/java\nPriority: 5\nEND\n");
  ::chmod(sources.update_alternatives_program.c_str(), 0755);

  // Best and Value repeat the first path, yet /x/jdk is listed once: only the Alternative lines
  // count.
  EXPECT_EQ(varn::platform::java_alternative_homes(sources), (std::vector<fs::path>{"/x/jdk", "/y/jre"}));
  std::ifstream args(dir.path() / "args");
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, "--query java");
}

TEST(SystemRegistry, DescribesTheSystemUnderTheWindowsVersionKey) {
  TempDir dir;
  utsname names{};
  // The kernel's own answers vary by machine, so the expected values are taken from uname at run
  // time.
  ASSERT_EQ(::uname(&names), 0);
  const std::string key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

  varn::platform::SystemRegistrySources sources;
  sources.java_alternatives_file = dir.path() / "none";
  sources.update_alternatives_program.clear();
  sources.os_release_file = dir.path() / "os-release";
  // PRETTY_NAME is preferred to NAME, and its escaped quotes are read as plain ones.
  write_file(sources.os_release_file,
             "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian \\\"GNU\\\"/Linux 12 (bookworm)\"\n"
             "VERSION_ID=\"12\"\n");
  auto registry = varn::platform::system_registry(sources);
  EXPECT_EQ(registry->read_local_machine_string(key, "ProductName"), "Debian \"GNU\"/Linux 12 (bookworm)");
  EXPECT_EQ(registry->read_local_machine_string(key, "CurrentBuild"), std::string(names.release));
  EXPECT_EQ(registry->read_local_machine_string(key, "DisplayVersion"), std::nullopt);

  // The same registry object must show the new text, so the file is read on each request and not
  // kept from the start. Without PRETTY_NAME, the unquoted NAME is used.
  write_file(sources.os_release_file, "NAME=Plain\n");
  EXPECT_EQ(registry->read_local_machine_string(key, "ProductName"), "Plain");

  fs::remove(sources.os_release_file);
  // With the file gone, the system name from uname is the last resort.
  EXPECT_EQ(registry->read_local_machine_string(key, "ProductName"), std::string(names.sysname));
  EXPECT_EQ(registry->open_local_machine(key, RegistryView::bits32), nullptr);
}

TEST(SystemRegistry, FindsThisMachinesJavaAlternativesAsHomes) {
  varn::platform::SystemRegistrySources sources;
  std::error_code ec;
  // With an error code passed, exists does not throw: a path that cannot be examined also skips
  // the test.
  if (!fs::exists(sources.java_alternatives_file, ec)) GTEST_SKIP() << "no java alternatives here";
  auto homes = varn::platform::java_alternative_homes(sources);
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(homes.empty());
  for (const auto& home : homes) EXPECT_TRUE(fs::is_regular_file(home / "bin" / "java")) << home;
}
