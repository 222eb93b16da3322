/*
 * Runs discovery over fake Java homes in temporary folders and checks what is listed, by which
 * route and in what order. World holds the inputs of one search, namely variables, registry,
 * folders and time limit, and passes them on as a DiscoveryEnvironment. The invocation log of a
 * fake home shows how often its launcher was started, which is how the tests tell a skipped probe
 * from a failed one. Some tests also look at the real system, and their checks on the installed
 * OpenJDK apply only where it exists.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "varn/java/discovery.hpp"
#include "varn/test_support/fake_java.hpp"
#include "varn/test_support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace varn::java;
using namespace varn::test_support;
using varn::platform::MemoryRegistry;
using varn::platform::RegistryView;

namespace {

const fs::path real_jdk = "/usr/lib/jvm/java-17-openjdk-amd64";

struct World {
  // The transparent comparison lets the lookups below search with a string_view without building a
  // string.
  std::map<std::string, std::string, std::less<>> variables;
  std::shared_ptr<MemoryRegistry> registry = std::make_shared<MemoryRegistry>();
  std::vector<fs::path> vendor;
  std::vector<fs::path> launcher;
  std::chrono::milliseconds limit = probe_time_limit;

  std::vector<JavaInstallation> discover() const {
    DiscoveryEnvironment environment;
    // The lookup function owns its copy of the variables, so it does not depend on this World
    // staying alive or unchanged.
    auto copy = variables;
    environment.environment = [copy](std::string_view name) -> std::optional<std::string> {
      auto it = copy.find(name);
      if (it == copy.end()) return std::nullopt;
      return it->second;
    };
    environment.registry = registry;
    environment.vendor_folders = vendor;
    environment.launcher_folders = launcher;
    environment.probe_limit = limit;
    return discover_installations(environment);
  }
};

// Keeps the order of the list, so comparing a summary checks the sorting as well as the content.
std::vector<std::pair<std::string, JavaSource>> summary(const std::vector<JavaInstallation>& list) {
  std::vector<std::pair<std::string, JavaSource>> out;
  for (const auto& i : list) out.emplace_back(i.version.full, i.source);
  return out;
}

}  // namespace

// JAVA_HOME reaches the home through a link, while the registry and the vendor folder name it
// directly. All three must be recognised as one folder.
TEST(Discovery, ListsARuntimeReachedThreeWaysOnceWithItsFirstRoute) {
  TempFolder dir;
  auto home = make_java_home(dir / "vendor" / "jdk-17", FakeJava::reporting("17.0.9"));
  fs::create_directory_symlink(home, dir / "alias");
  World world;
  world.variables["JAVA_HOME"] = (dir / "alias").string();
  world.registry->set_value("SOFTWARE\\JavaSoft\\JDK\\17.0.9", "JavaHome", home.string());
  world.vendor = {dir / "vendor"};

  auto list = world.discover();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].source, JavaSource::java_home);
  EXPECT_EQ(list[0].home, dir / "alias");   // the JAVA_HOME text, not its resolved form
  EXPECT_EQ(invocations(home).size(), 1u);  // later routes are not probed again
}

// Failures have to be remembered like successes: three routes lead to the same broken home, yet
// its launcher may run only once in a search.
TEST(Discovery, DoesNotProbeAgainAFolderThatFailedOnAnEarlierRoute) {
  TempFolder dir;
  FakeJava broken;  // no release file and no java.version in its answer
  auto home = make_java_home(dir / "vendor" / "broken", broken);
  World world;
  world.variables["JAVA_HOME"] = home.string();
  world.registry->set_value("SOFTWARE\\Eclipse Adoptium\\JDK\\17", "Path", home.string());
  world.vendor = {dir / "vendor"};
  EXPECT_TRUE(world.discover().empty());
  EXPECT_EQ(invocations(home).size(), 1u);

  // The registry still names the broken home here. A JAVA_HOME that does not exist and a vendor
  // folder without any Java must add nothing and cause no error.
  world.variables["JAVA_HOME"] = (dir / "no-such-folder").string();
  fs::create_directories(dir / "empty");
  world.vendor = {dir / "empty"};
  EXPECT_TRUE(world.discover().empty());
}

TEST(Discovery, ProbesOnlyTheFirstJavaOnTheSearchPath) {
  TempFolder dir;
  auto first = make_java_home(dir / "first", FakeJava::reporting("21.0.1"));
  auto second = make_java_home(dir / "vendor" / "second", FakeJava::reporting("17.0.9"));
  World world;
  // The first entry does not exist and is passed over, the second holds a java and ends the
  // search, so the third must not even be started.
  world.variables["PATH"] = (dir / "nothing").string() + ":" + (first / "bin").string() + ":" +
                            (second / "bin").string();
  auto list = world.discover();
  EXPECT_EQ(summary(list), (std::vector<std::pair<std::string, JavaSource>>{{"21.0.1", JavaSource::path}}));
  EXPECT_TRUE(invocations(second).empty());

  // A first java that does not answer still ends the search path; the second is found elsewhere.
  FakeJava mute;
  make_java_home(dir / "mute", mute);
  world.variables["PATH"] = (dir / "mute" / "bin").string() + ":" + (second / "bin").string();
  world.vendor = {dir / "vendor"};
  list = world.discover();
  EXPECT_EQ(summary(list),
            (std::vector<std::pair<std::string, JavaSource>>{{"17.0.9", JavaSource::well_known_directory}}));
  // The single run comes from the vendor folder. A second one would mean that the search path had
  // gone on past the mute java.
  EXPECT_EQ(invocations(second).size(), 1u);
}

TEST(Discovery, NeverRunsAJavaFromTheCurrentFolder) {
  TempFolder dir;
  auto here = make_java_home(dir / "cwd", FakeJava::reporting("17.0.9"));
  // The extra copy gives the empty and "." entries of the search path a java to find, just as
  // "bin" and "./bin" have one.
  fs::copy_file(here / "bin" / "java", here / "java");
  auto previous = fs::current_path();
  fs::current_path(here);
  std::vector<std::vector<JavaInstallation>> lists;
  // The last two values lead to the fake home from the current folder, and the empty one must not
  // be taken for that folder either.
  for (auto java_home : {"", ".", "bin/.."}) {
    World world;
    // The leading colon makes an empty entry, which by Unix custom means the current folder. The
    // other three entries are relative as well.
    world.variables["PATH"] = ":.:bin:./bin";
    world.variables["JAVA_HOME"] = java_home;
    lists.push_back(world.discover());
  }
  // The old folder is restored before anything is checked and before the temporary folder goes
  // away, which is why the lists were collected first.
  fs::current_path(previous);
  for (const auto& list : lists) EXPECT_TRUE(list.empty());
  EXPECT_TRUE(invocations(here).empty());
}

TEST(Discovery, DoesNotWaitForAHangingJavaOnTheSearchPath) {
  TempFolder dir;
  auto hanging = FakeJava::reporting("17.0.9");
  hanging.hang = true;
  auto stuck = make_java_home(dir / "stuck", hanging);
  // This home has a release file, so it is listed without being run and the short limit below
  // cannot affect it.
  make_java_home(dir / "vendor" / "jdk-21", FakeJava::with_release("21.0.1"));
  World world;
  world.variables["PATH"] = (stuck / "bin").string();
  world.vendor = {dir / "vendor"};
  // Keeps the wait for the hanging launcher short; the search must then go on to the vendor
  // folder.
  world.limit = std::chrono::milliseconds(300);
  EXPECT_EQ(summary(world.discover()),
            (std::vector<std::pair<std::string, JavaSource>>{{"21.0.1", JavaSource::well_known_directory}}));
}

// The values are stored in the order c, b, a, so the expected b, a, c cannot come from insertion
// order. The 64-bit view yields b first; in the 32-bit view the JavaSoft key precedes the Semeru
// key, giving a and then c. The key of the unknown vendor is not in the table, so its folder must
// not appear.
TEST(Discovery, ReadsRegistryKeysInTableOrderAndThe64BitViewFirst) {
  TempFolder dir;
  auto a = make_java_home(dir / "a", FakeJava::with_release("17.0.9"));
  auto b = make_java_home(dir / "b", FakeJava::with_release("17.0.9"));
  auto c = make_java_home(dir / "c", FakeJava::with_release("17.0.9"));
  World world;
  world.registry->set_value("SOFTWARE\\Semeru\\JDK\\17", "JavaHome", c.string(), RegistryView::bits32);
  world.registry->set_value("SOFTWARE\\Semeru\\JDK\\17", "JavaHome", b.string());
  world.registry->set_value("SOFTWARE\\JavaSoft\\JDK\\17", "JavaHome", a.string(), RegistryView::bits32);
  world.registry->set_value("SOFTWARE\\Unknown\\JDK\\17", "JavaHome", (dir / "x").string());
  auto list = world.discover();
  ASSERT_EQ(list.size(), 3u);
  // Equal versions sort by home, so look at the order the probe saw them in instead.
  for (const auto& i : list) EXPECT_EQ(i.source, JavaSource::registry);
  std::vector<fs::path> homes;
  for (auto view : {RegistryView::bits64, RegistryView::bits32}) {
    for (auto key : java_registry_keys) {
      if (auto open = world.registry->open_local_machine(key, view)) read_registry_homes(*open, 3, homes);
    }
  }
  EXPECT_EQ(homes, (std::vector<fs::path>{b, a, c}));
}

// The starting key is level 0, so "\\17\\a\\b" is level 3 and still read, while "c" below it is
// level 4 and left out. Blanks around a path are kept, but a value of blanks alone is dropped.
// Variables in an expandable string stay as written, several strings are joined by newlines, and a
// value of another type is ignored.
TEST(ReadRegistryHomes, ReadsThreeLevelsDeepAndKeepsBlanksAroundNonBlankValues) {
  MemoryRegistry tree;
  const std::string key = "SOFTWARE\\JavaSoft\\JDK";
  tree.set_value(key, "JavaHome", std::string(" /opt/top "));
  tree.set_value(key, "Path", std::string("   "));
  tree.set_value(key + "\\17", "InstallationPath", MemoryRegistry::ExpandString{"%ProgramFiles%\\jdk"});
  tree.set_value(key + "\\17", "JavaHome", MemoryRegistry::Other{1});
  tree.set_value(key + "\\17\\a", "Path", MemoryRegistry::MultiString{{"/x", "/y"}});
  tree.set_value(key + "\\17\\a\\b", "JavaHome", std::string("/level3"));
  tree.set_value(key + "\\17\\a\\b\\c", "JavaHome", std::string("/level4"));
  tree.set_value(key + "\\21", "JavaHome", std::string("/second"));

  std::vector<fs::path> homes;
  read_registry_homes(*tree.open_local_machine(key, RegistryView::bits64), 3, homes);
  // The order shows that a subkey is read to its full depth before its sibling: everything under
  // 17 comes before 21.
  EXPECT_EQ(homes, (std::vector<fs::path>{" /opt/top ", "%ProgramFiles%\\jdk", "/x\n/y", "/level3", "/second"}));
}

// Depth counts folders below the root: "a" is at 1, "x/b" at 2, "x/y/c" at 3, "x/y/z/d" at 4 and
// "x/y/z/w/e" at 5. Limits of 3 and 4 therefore differ by exactly "d".
TEST(ScanForJavaHomes, FindsHomesDownToTheDepthAndNeverInsideAHome) {
  TempFolder dir;
  auto root = dir / "root";
  for (auto relative : {"a", "x/b", "x/y/c", "x/y/z/d", "x/y/z/w/e"}) {
    make_java_home(root / relative, FakeJava::with_release("17"));
  }
  // At depth 2 this home is within both limits, so only the rule of not looking inside a home
  // keeps it out.
  make_java_home(root / "a" / "nested", FakeJava::with_release("17"));
  // A plain file among the folders must not disturb the scan.
  spit(root / "x" / "file", "not a folder");

  auto names = [](const std::vector<fs::path>& found) {
    std::vector<std::string> out;
    for (const auto& p : found) out.push_back(p.filename().string());
    // Folder iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(scan_for_java_homes(root, 3)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(names(scan_for_java_homes(root, 4)), (std::vector<std::string>{"a", "b", "c", "d"}));
  // The starting folder may itself be a home; it is then the only result, and the nested one stays
  // hidden.
  EXPECT_EQ(scan_for_java_homes(root / "a", 3), (std::vector<fs::path>{root / "a"}));
  EXPECT_TRUE(scan_for_java_homes(dir / "missing", 3).empty());

  // A linked folder is followed like a real one.
  fs::create_directories(dir / "links");
  fs::create_directory_symlink(root / "x" / "y", dir / "links" / "via");
  // The link is at depth 1, which puts "c" at 2 and "z/d" at 3. "z/w/e" would be at 4 and is left
  // out.
  EXPECT_EQ(names(scan_for_java_homes(dir / "links", 3)), (std::vector<std::string>{"c", "d"}));
}

// Homes at depths 3 and 4 below the launcher folder are found and the one at 5 is not. Under the
// vendor folder depth 4 is already too deep, so 11.0.2 is missing from the result. The absent
// launcher folder is simply passed over.
TEST(Discovery, SearchesLauncherRuntimesOneLevelDeeperThanVendorFolders) {
  TempFolder dir;
  auto runtime = dir / "profile" / ".minecraft" / "runtime";
  make_java_home(runtime / "java-runtime-gamma" / "linux" / "java-runtime-gamma", FakeJava::with_release("17.0.8"));
  make_java_home(runtime / "four" / "b" / "c" / "home", FakeJava::with_release("21.0.3"));
  make_java_home(runtime / "five" / "b" / "c" / "d" / "home", FakeJava::with_release("8"));
  make_java_home(dir / "vendor" / "a" / "b" / "c" / "four", FakeJava::with_release("11.0.2"));
  World world;
  world.launcher = {runtime, dir / "absent"};
  world.vendor = {dir / "vendor"};
  EXPECT_EQ(summary(world.discover()),
            (std::vector<std::pair<std::string, JavaSource>>{{"21.0.3", JavaSource::minecraft_launcher},
                                                             {"17.0.8", JavaSource::minecraft_launcher}}));
}

// As text "17.0.9" would sort above "17.0.10"; as numbers it comes after it. "1.8.0_392" counts as
// major 8 and goes last. Among the three 17.0.9 homes the architecture counts before the kind, so
// the 64-bit runtime precedes the 32-bit kit.
TEST(Discovery, SortsNewestFirstByVersionNumbers) {
  TempFolder dir;
  for (auto version : {"1.8.0_392", "17.0.10", "17.0.9", "21.0.1"}) {
    make_java_home(dir / "vendor" / version, FakeJava::with_release(version, "amd64"));
  }
  make_java_home(dir / "vendor" / "17.0.9-x86", FakeJava::with_release("17.0.9", "x86"));
  auto jre = FakeJava::with_release("17.0.9", "amd64");
  jre.jdk = false;
  make_java_home(dir / "vendor" / "17.0.9-jre", jre);
  World world;
  world.vendor = {dir / "vendor"};
  std::vector<std::string> homes;
  for (const auto& i : world.discover()) homes.push_back(i.home.filename().string());
  EXPECT_EQ(homes, (std::vector<std::string>{"21.0.1", "17.0.10", "17.0.9", "17.0.9-jre", "17.0.9-x86", "1.8.0_392"}));
}

TEST(Discovery, FindsNothingWhenNothingIsInstalled) {
  World world;
  EXPECT_TRUE(world.discover().empty());
  // An environment in which nothing was filled in must work too and find nothing.
  DiscoveryEnvironment bare;
  EXPECT_TRUE(discover_installations(bare).empty());
}

TEST(Discovery, ListsTheMachinesOpenJdkOnceThroughPathAlternativesFoldersAndAnAlias) {
  if (!is_java_home(real_jdk)) GTEST_SKIP() << "no OpenJDK 17 here";
  TempFolder dir;
  fs::create_directories(dir / "aliases");
  fs::create_directory_symlink(real_jdk, dir / "aliases" / "jdk-17-alias");
  World world;
  world.variables["PATH"] = (real_jdk / "bin").string();
  // The alias folder stands before the system folder on purpose: the second half of the test
  // expects the alias to be the name that is kept.
  world.vendor = {dir / "aliases", "/usr/lib/jvm"};
  auto system = varn::platform::system_registry();

  DiscoveryEnvironment environment;
  environment.environment = [&](std::string_view name) -> std::optional<std::string> {
    auto it = world.variables.find(name);
    if (it == world.variables.end()) return std::nullopt;
    return it->second;
  };
  environment.registry = std::shared_ptr<const varn::platform::RegistryReader>(std::move(system));
  environment.vendor_folders = world.vendor;
  auto count_real = [&](const std::vector<JavaInstallation>& list) {
    std::vector<JavaInstallation> matches;
    for (const auto& i : list) {
      // Comparing resolved keys counts every linked name of the JDK, so a duplicate listed under
      // another name would be noticed.
      if (home_key(i.home) == fs::canonical(real_jdk)) matches.push_back(i);
    }
    return matches;
  };

  auto matches = count_real(discover_installations(environment));
  ASSERT_EQ(matches.size(), 1u);
  // The search path is consulted before the folders, so it is the route recorded although the
  // folders lead to the same JDK.
  EXPECT_EQ(matches[0].source, JavaSource::path);
  EXPECT_EQ(matches[0].version.major, 17u);
  EXPECT_TRUE(matches[0].is_jdk);

  // Without the search path the alias folder comes first among the folders.
  environment.environment = {};
  environment.registry = nullptr;
  matches = count_real(discover_installations(environment));
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].source, JavaSource::well_known_directory);
  EXPECT_EQ(matches[0].home, dir / "aliases" / "jdk-17-alias");
}

// Calls discovery without an environment, so the variables of the test process itself count. They
// must be set before the call. JAVA_HOME is removed so that it cannot add a home or claim one by
// an earlier route.
TEST(Discovery, OnThisSystemLooksInTheUsersProfileAndTheSystemFolders) {
  TempFolder dir;
  ::setenv("USERPROFILE", dir.path().c_str(), 1);
  ::unsetenv("JAVA_HOME");
  auto launcher = make_java_home(dir / ".minecraft" / "runtime" / "java-runtime-delta" / "linux" / "java-runtime-delta",
                                 FakeJava::with_release("21.0.3"));
  auto sdk = make_java_home(dir / ".sdkman" / "candidates" / "java" / "17.0.9-tem", FakeJava::with_release("17.0.9"));
  auto list = discover_installations();
  // The pointer refers into list, so list must stay unchanged while it is used.
  auto find = [&](const fs::path& home) -> const JavaInstallation* {
    for (const auto& i : list) {
      if (i.home == home) return &i;
    }
    return nullptr;
  };
  ASSERT_NE(find(launcher), nullptr);
  EXPECT_EQ(find(launcher)->source, JavaSource::minecraft_launcher);
  ASSERT_NE(find(sdk), nullptr);
  EXPECT_EQ(find(sdk)->source, JavaSource::well_known_directory);
  // Other Java installations on the machine may be listed too, so only this one is counted, and it
  // must appear once however many links lead to it.
  if (is_java_home(real_jdk)) {
    auto real = std::count_if(list.begin(), list.end(),
                              [](const auto& i) { return home_key(i.home) == fs::canonical(real_jdk); });
    EXPECT_EQ(real, 1);
  }
}
