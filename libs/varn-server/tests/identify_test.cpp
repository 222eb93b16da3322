/*
 * Builds small server folders on disk and checks what inspect_server_folder concludes from them:
 * flavour, chosen jar, Minecraft version, Java requirement, world and the evidence lines. Fixtures
 * go through build_folder, which writes plain files and hand-made zip jars, and most results come
 * back through identify, which turns an error into an exception. A large table covers the flavour
 * rules; the later tests look at jar choice, version sources, Java ranges and damaged or odd
 * files. Tests that reuse a folder rewrite a file and identify again, so their steps depend on
 * order.
 */
#include "varn/server/identify.hpp"

#include <gtest/gtest.h>

#include "test_folder.hpp"
#include "varn/server/file_limits.hpp"

#include <sys/stat.h>
#include "zip_builder.hpp"

namespace fs = std::filesystem;
using namespace varn::server;
using varn::server::testing::TempFolder;
using varn::server::testing::write_text;
namespace zt = varn::zip::testing;

namespace {

// A jar to put in a fixture folder. `text_only` writes a file that is not a zip at all.
struct JarSpec {
  // The tables fill this struct by position, so a new field belongs at the end, with a default;
  // inserting one earlier would shift the values in existing rows.
  std::string name;
  // Written as the id in version.json. With neither this nor java set, the jar gets no
  // version.json at all.
  std::optional<std::string> version;
  std::optional<std::string> main_class;
  // Adds an empty META-INF/patches.list. The entry's name is what marks the bundler, so its
  // content does not matter.
  bool paperclip = false;
  std::optional<int> java = std::nullopt;
  bool text_only = false;
};

// Builds a server folder: files (a trailing "/" makes a folder) and jars.
void build_folder(const fs::path& dir, const std::vector<std::string>& files, const std::vector<JarSpec>& jars) {
  // Names must not be empty, because back() on an empty string is undefined.
  for (const auto& f : files) {
    if (f.back() == '/') fs::create_directories(dir / f.substr(0, f.size() - 1));
    else write_text(dir / f, "x: 1\n");
  }
  for (const auto& j : jars) {
    if (j.text_only) {
      // The other fields of the spec are ignored here, as there is no archive to hold them.
      write_text(dir / j.name, "this is not a zip archive\n");
      continue;
    }
    std::vector<zt::Entry> entries;
    if (j.main_class)
      entries.push_back({.name = "META-INF/MANIFEST.MF",
                         .data = "Manifest-Version: 1.0\r\nMain-Class: " + *j.main_class + "\r\n\r\n",
                         .deflate = true});
    if (j.paperclip) entries.push_back({.name = "META-INF/patches.list", .data = ""});
    // A version of 1.20.4 with Java 17 gives {"id":"1.20.4","java_version":17}, and Java alone
    // gives {"java_version":17}, without the comma. The version is pasted in unescaped, so it must
    // not hold a quote or a backslash.
    if (j.version || j.java) {
      std::string json = "{";
      if (j.version) json += "\"id\":\"" + *j.version + "\"";
      if (j.java) json += std::string(j.version ? "," : "") + "\"java_version\":" + std::to_string(*j.java);
      entries.push_back({.name = "version.json", .data = json + "}", .deflate = true});
    }
    // A spec with just a name yields an archive without entries. That still counts as a readable
    // jar, which is what the cases that test the jar name alone rely on.
    zt::write_zip(dir / j.name, entries);
  }
}

// The exception ends the calling test as a failure with the reason in it. Tests that expect an
// error call inspect_server_folder directly instead.
ServerIdentity identify(const fs::path& dir) {
  auto id = inspect_server_folder(dir);
  if (!id) throw std::runtime_error(id.error().message());
  return id.value();
}

const JarSpec kPaperclip{"paper-1.20.4.jar", "1.20.4", "io.papermc.paperclip.Main", true, 17};
// These are the lines that come from the jar itself, in the order they are reported. Lines about
// the flavour rule and the folder's files follow them, so cases append to this list.
const std::vector<std::string> kPaperclipEvidence = {
    "server jar: paper-1.20.4.jar", "version.json in the jar reports Minecraft 1.20.4",
    "the jar declares it needs Java 17", "Main-Class is io.papermc.paperclip.Main"};

// The first list is taken by value, so appending leaves the shared kPaperclipEvidence unchanged.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// One folder per flavour rule, with the exact evidence each one gives.
TEST(FolderIdentification, EachFlavourRuleWithItsEvidence) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<JarSpec> jars;
    ServerFlavor flavor;
    std::vector<std::string> evidence;
  };
  // Rows that combine signals pin down the precedence. With velocity.toml the Paper jar is still
  // described, but the line about the bundler is absent because Velocity has already won. Spigot
  // and CraftBukkit differ by config/paper-global.yml: spigot.yml and bukkit.yml alone mean
  // Spigot, while adding that file without a bundler gives CraftBukkit. A plugins folder beside an
  // otherwise vanilla jar gives Unknown. An unreadable jar is still listed as the server jar, yet
  // its name decides nothing, so spigot-1.20.jar is Unknown unless a file such as spigot.yml
  // settles it.
  const Case cases[] = {
      {"velocity.toml wins over a Paper bundler",
       {"velocity.toml"},
       {kPaperclip},
       ServerFlavor::Velocity,
       concat(kPaperclipEvidence, {"velocity.toml present"})},
      {"velocity jar name",
       {},
       {{"velocity-3.3.0.jar", {}, "com.velocitypowered.proxy.Velocity"}},
       ServerFlavor::Velocity,
       {"server jar: velocity-3.3.0.jar", "Main-Class is com.velocitypowered.proxy.Velocity"}},
      {"waterfall.yml",
       {"waterfall.yml"},
       {},
       ServerFlavor::Waterfall,
       {"no server jar found in this directory", "waterfall.yml present"}},
      {"waterfall jar name",
       {},
       {{"Waterfall-1.20.jar", {}, {}}},
       ServerFlavor::Waterfall,
       {"server jar: Waterfall-1.20.jar"}},
      {"bungee main class",
       {},
       {{"proxy.jar", {}, "net.md_5.bungee.Bootstrap"}},
       ServerFlavor::BungeeCord,
       {"server jar: proxy.jar", "Main-Class is net.md_5.bungee.Bootstrap"}},
      {"bungee layout",
       {"config.yml", "modules/"},
       {},
       ServerFlavor::BungeeCord,
       {"no server jar found in this directory"}},
      {"bungeecord jar name",
       {},
       {{"BungeeCord.jar", {}, {}}},
       ServerFlavor::BungeeCord,
       {"server jar: BungeeCord.jar"}},
      {"paper bundler",
       {"config/paper-global.yml", "plugins/"},
       {kPaperclip},
       ServerFlavor::Paper,
       concat(kPaperclipEvidence,
              {"uses the Paper bundler (paperclip)", "config/paper-global.yml present", "plugins/ directory present"})},
      {"bundler with purpur.yml",
       {"config/purpur.yml"},
       {kPaperclip},
       ServerFlavor::Purpur,
       concat(kPaperclipEvidence, {"uses the Paper bundler (paperclip)", "purpur.yml present"})},
      {"bundler named purpur",
       {},
       {{"purpur-1.20.jar", {}, {}, true}},
       ServerFlavor::Purpur,
       {"server jar: purpur-1.20.jar", "uses the Paper bundler (paperclip)"}},
      {"bundler with folia configuration",
       {"config/folia-global.yml"},
       {kPaperclip},
       ServerFlavor::Folia,
       concat(kPaperclipEvidence, {"uses the Paper bundler (paperclip)", "config/folia-global.yml present"})},
      {"bundler named folia",
       {},
       {{"folia-1.20.jar", {}, {}, true}},
       ServerFlavor::Folia,
       {"server jar: folia-1.20.jar", "uses the Paper bundler (paperclip)"}},
      {"paperclip main class without markers",
       {},
       {{"server.jar", {}, "io.papermc.paperclip.Main"}},
       ServerFlavor::Paper,
       {"server jar: server.jar", "Main-Class is io.papermc.paperclip.Main", "uses the Paper bundler (paperclip)"}},
      {"fabric main class",
       {},
       {{"launcher.jar", {}, "net.fabricmc.loader.impl.launch.server.FabricServerLauncher"}},
       ServerFlavor::Fabric,
       {"server jar: launcher.jar", "Main-Class is net.fabricmc.loader.impl.launch.server.FabricServerLauncher"}},
      {"fabric launcher files",
       {".fabric/", "mods/"},
       {},
       ServerFlavor::Fabric,
       {"no server jar found in this directory", "Fabric launcher files present", "mods/ directory present"}},
      {"fabric jar name",
       {},
       {{"fabric-server-launch.jar", {}, {}}},
       ServerFlavor::Fabric,
       {"server jar: fabric-server-launch.jar"}},
      {"quilt main class",
       {},
       {{"x.jar", {}, "org.quiltmc.loader.impl.launch.server.QuiltServerLauncher"}},
       ServerFlavor::Quilt,
       {"server jar: x.jar", "Main-Class is org.quiltmc.loader.impl.launch.server.QuiltServerLauncher"}},
      {"quilt jar name",
       {},
       {{"quilt-server-launch.jar", {}, {}}},
       ServerFlavor::Quilt,
       {"server jar: quilt-server-launch.jar"}},
      {"neoforge libraries",
       {"libraries/net/neoforged/neoforge/"},
       {},
       ServerFlavor::NeoForge,
       {"no server jar found in this directory", "libraries/net/neoforged/neoforge present"}},
      {"neoforge jar name",
       {},
       {{"neoforge-21.1.1-installer.jar", {}, {}}},
       ServerFlavor::NeoForge,
       {"server jar: neoforge-21.1.1-installer.jar"}},
      {"forge libraries",
       {"libraries/net/minecraftforge/"},
       {},
       ServerFlavor::Forge,
       {"no server jar found in this directory", "libraries/net/minecraftforge present"}},
      {"forge jar name",
       {},
       {{"forge-1.20.1-47.2.0.jar", "1.20.1", {}}},
       ServerFlavor::Forge,
       {"server jar: forge-1.20.1-47.2.0.jar", "version.json in the jar reports Minecraft 1.20.1"}},
      {"spigot.yml", {"spigot.yml", "bukkit.yml"}, {}, ServerFlavor::Spigot, {"no server jar found in this directory"}},
      {"spigot jar name", {}, {{"spigot-1.20.4.jar", {}, {}}}, ServerFlavor::Spigot, {"server jar: spigot-1.20.4.jar"}},
      {"paper configuration without the bundler is not spigot",
       {"spigot.yml", "bukkit.yml", "config/paper-global.yml"},
       {},
       ServerFlavor::CraftBukkit,
       {"no server jar found in this directory", "config/paper-global.yml present"}},
      {"craftbukkit jar name",
       {},
       {{"craftbukkit-1.20.jar", {}, {}}},
       ServerFlavor::CraftBukkit,
       {"server jar: craftbukkit-1.20.jar"}},
      {"vanilla",
       {},
       {{"server.jar", "1.20.4", "net.minecraft.bundler.Main", false, 17}},
       ServerFlavor::Vanilla,
       {"server jar: server.jar", "version.json in the jar reports Minecraft 1.20.4",
        "the jar declares it needs Java 17", "Main-Class is net.minecraft.bundler.Main"}},
      {"vanilla jar with a plugins folder is unknown",
       {"plugins/"},
       {{"server.jar", "1.20.4", {}}},
       ServerFlavor::Unknown,
       {"server jar: server.jar", "version.json in the jar reports Minecraft 1.20.4", "plugins/ directory present"}},
      {"unreadable jar: its name is not used",
       {},
       {{"spigot-1.20.jar", {}, {}, false, {}, true}},
       ServerFlavor::Unknown,
       {"could not read spigot-1.20.jar: invalid Zip archive: Could not find EOCD", "server jar: spigot-1.20.jar"}},
      {"unreadable jar with spigot.yml",
       {"spigot.yml", "server.properties"},
       {{"server.jar", {}, {}, false, {}, true}},
       ServerFlavor::Spigot,
       {"could not read server.jar: invalid Zip archive: Could not find EOCD", "server jar: server.jar",
        "server.properties present"}},
      {"empty folder", {}, {}, ServerFlavor::Unknown, {"no server jar found in this directory"}},
  };
  for (const Case& c : cases) {
    // A new folder per row keeps one row's marker files from deciding the next row's flavour.
    TempFolder dir;
    build_folder(dir.path(), c.files, c.jars);
    ServerIdentity id = identify(dir.path());
    // Comparing the display names makes a mismatch readable in the test output, where the enum
    // itself would show as a bare value.
    EXPECT_EQ(flavor_display(id.flavor), flavor_display(c.flavor)) << c.name;
    // The whole list is compared, so an extra line, a missing line or a changed order fails as
    // well.
    EXPECT_EQ(id.evidence, c.evidence) << c.name;
  }
}

TEST(FolderIdentification, AnEmptyFolderHasNothingButTheDefaults) {
  TempFolder dir;
  ServerIdentity id = identify(dir.path());
  EXPECT_EQ(id.directory, dir.path());
  EXPECT_EQ(id.flavor, ServerFlavor::Unknown);
  EXPECT_FALSE(id.jar);
  EXPECT_FALSE(id.minecraft_version);
  EXPECT_FALSE(id.build);
  EXPECT_FALSE(id.java);
  // With no server.properties to name a world, the name falls back to "world". A default name
  // alone does not mean that the world exists, hence the separate has_world.
  EXPECT_EQ(id.world_name, "world");
  EXPECT_FALSE(id.has_world);
  EXPECT_EQ(id.plugin_count, 0u);
  EXPECT_EQ(id.mod_count, 0u);
  EXPECT_TRUE(id.properties.lines.empty());
  // Without a configured port the summary holds a JSON null rather than a default port number.
  EXPECT_EQ(serialize_summary_port(id), nullptr);
  EXPECT_EQ(serialize_summary_evidence(id), varn::json::Value::array({"no server jar found in this directory"}));
}

TEST(FolderIdentification, RefusesWhatIsNotAFolder) {
  TempFolder dir;
  write_text(dir / "file.txt", "x");
  // A regular file and a path that does not exist are refused alike, with the same kind and the
  // same wording.
  for (const fs::path& p : {dir / "file.txt", dir / "missing"}) {
    auto id = inspect_server_folder(p);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind(), varn::platform::IoErrorKind::not_found);
    EXPECT_EQ(id.error().message(), "not a directory: " + p.string());
  }
}

// A named pipe where a file should be used to block identification for ever.
TEST(FolderIdentification, ReportsANamedPipeForTheJarAndSkipsPipesForTheOtherFiles) {
  TempFolder dir;
  ASSERT_EQ(::mkfifo((dir / "server.jar").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((dir / "version_history.json").c_str(), 0644), 0);
  ServerIdentity id = identify(dir.path());
  // The pipe is still picked as the server jar by its name, and the read failure is reported ahead
  // of it. The exact list also shows that the pipe at version_history.json adds no line of its
  // own.
  EXPECT_EQ(id.evidence, (std::vector<std::string>{"could not read server.jar: not a regular file (a named pipe)",
                                                   "server jar: server.jar"}));
  EXPECT_EQ(id.build, std::nullopt);

  // A server.properties far past its cap leaves the properties empty, like an unreadable one.
  write_text(dir / "server.properties", "level-name=big\n" + std::string(kMaxPropertiesFileBytes, '#'));
  // The level-name line sits at the very start, well inside the cap, so reading just the first
  // part of the file would have produced the world name "big".
  EXPECT_TRUE(identify(dir.path()).properties.lines.empty());
  EXPECT_EQ(identify(dir.path()).world_name, "world");
}

TEST(FolderIdentification, ChoosesTheServerJarByNameThenSize) {
  TempFolder dir;
  // The decoys are a jar name in upper case, a backup suffix and a folder called notes.jar.
  // Between the two real candidates, the paper name outranks server.jar.
  build_folder(dir.path(), {"Server.JAR", "server.jar.bak", "notes.jar/"},
               {{"server.jar", "1.20.4", {}}, {"paper-1.20.4.jar", "1.20.4", {}}});
  EXPECT_EQ(identify(dir.path()).jar, dir / "paper-1.20.4.jar");

  TempFolder two;
  // Both names score the same and both versions have the same length, so the manifest added by
  // x.Main is what makes paper-b.jar the larger file.
  build_folder(two.path(), {}, {{"paper-a.jar", "1.20.1", {}}, {"paper-b.jar", "1.20.2", "x.Main"}});
  EXPECT_EQ(identify(two.path()).jar, two / "paper-b.jar");  // the larger of two equal scores

  TempFolder upper;
  // With the real jars gone, the decoys alone must yield no jar. The .jar ending is matched in
  // lower case here, unlike in the plugin count, where C.JAR is counted.
  build_folder(upper.path(), {"Server.JAR", "server.jar.bak"}, {});
  EXPECT_FALSE(identify(upper.path()).jar);

  TempFolder any;
  build_folder(any.path(), {}, {{"whatever.jar", {}, {}}});
  EXPECT_EQ(identify(any.path()).jar, any / "whatever.jar");  // score 0, but the only one
}

TEST(FolderIdentification, TakesTheVersionFromTheJarBeforeTheVersionFile) {
  TempFolder dir;
  // This jar has a manifest but no version.json, which leaves version_history.json as the source
  // of the version.
  build_folder(dir.path(), {}, {{"server.jar", {}, "a.Main"}});
  // The raw string needs the delimiter j because the text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  write_text(dir / "version_history.json", R"j({"currentVersion":"git-Paper-196 (MC: 1.20.1)"})j");
  ServerIdentity id = identify(dir.path());
  EXPECT_EQ(id.minecraft_version, "1.20.1");
  EXPECT_EQ(id.build, "git-Paper-196 (MC: 1.20.1)");
  // Index 0 is the server jar line, so the version_history line comes directly after it, in the
  // place where a version from the jar would stand.
  EXPECT_EQ(id.evidence[1], "version_history.json reports git-Paper-196 (MC: 1.20.1)");
  // The version taken from the parentheses, 1.20.1, also feeds the Java rule, giving at least 17
  // with no upper bound.
  EXPECT_EQ(id.java, (JavaRequirement{17, std::nullopt, RequirementOrigin::InferredFromVersion}));

  TempFolder both;
  build_folder(both.path(), {}, {{"server.jar", "1.21.1", {}}});
  write_text(both / "version_history.json", R"({"currentVersion":"git-Paper-1 (MC: 1.20.1"})");
  ServerIdentity id2 = identify(both.path());
  // The jar says 1.21.1 and the history file names 1.20.1; the jar wins.
  EXPECT_EQ(id2.minecraft_version, "1.21.1");

  // In turn: a top level that is not an object, a currentVersion that is a number, a byte-order
  // mark before valid JSON, and cut-off JSON. None of them fails the identification; the build is
  // merely left empty.
  for (const char* broken : {"[1]", "{\"currentVersion\": 5}", "\xef\xbb\xbf{\"currentVersion\":\"x\"}", "{"}) {
    write_text(both / "version_history.json", broken);
    EXPECT_FALSE(identify(both.path()).build) << broken;
  }
}

TEST(FolderIdentification, InfersJavaFromTheVersionAndDropsAMaximumBelowTheDeclaredMinimum) {
  struct Case {
    std::string version;
    std::optional<int> declared;
    std::optional<JavaRequirement> java;
  };
  using O = RequirementOrigin;
  // The rows sit on both sides of the steps: 1.20.4 needs Java 17 and 1.20.5 needs 21. For 1.16.5
  // the inferred range is 8 to 16. A declared 11 raises the minimum and keeps the 16, but a
  // declared 17 would give the impossible range 17 to 16, so the maximum is dropped. A name like
  // 24w14a yields no inferred range, so its requirement is the declared one or none.
  const Case cases[] = {
      {"1.12.2", {}, JavaRequirement{8, 11u, O::InferredFromVersion}},
      {"1.16.5", {}, JavaRequirement{8, 16u, O::InferredFromVersion}},
      {"1.17.1", {}, JavaRequirement{16, 17u, O::InferredFromVersion}},
      {"1.19.4", {}, JavaRequirement{17, std::nullopt, O::InferredFromVersion}},
      {"1.20.4", {}, JavaRequirement{17, std::nullopt, O::InferredFromVersion}},
      {"1.20.5", {}, JavaRequirement{21, std::nullopt, O::InferredFromVersion}},
      {"1.21", {}, JavaRequirement{21, std::nullopt, O::InferredFromVersion}},
      {"25.1", {}, JavaRequirement{21, std::nullopt, O::InferredFromVersion}},
      {"1.16.5", 11, JavaRequirement{11, 16u, O::DeclaredByJar}},
      {"1.16.5", 17, JavaRequirement{17, std::nullopt, O::DeclaredByJar}},
      {"24w14a", 21, JavaRequirement{21, std::nullopt, O::DeclaredByJar}},
      {"24w14a", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    TempFolder dir;
    build_folder(dir.path(), {}, {{"server.jar", c.version, {}, false, c.declared}});
    // The -1 appears only in the failure message and stands for a jar that declares no Java
    // version.
    EXPECT_EQ(identify(dir.path()).java, c.java) << c.version << " declared " << c.declared.value_or(-1);
  }
}

TEST(FolderIdentification, ReadsWorldSettingsAndCountsPluginsAndMods) {
  TempFolder dir;
  // Three of the four plugin files count, C.JAR included, and readme.txt does not. The empty mods
  // folder gives 0.
  build_folder(dir.path(), {"plugins/a.jar", "plugins/b.jar", "plugins/C.JAR", "plugins/readme.txt", "mods/"}, {});
  // The key level-name appears twice and the later one wins. Its line has no equals sign, so the
  // first blank separates key from value, and the two trailing spaces stay part of the world name.
  write_text(dir / "server.properties",
             "#Minecraft server properties\nlevel-name=first\nlevel-name survival  \nserver-port=25570\n");
  // The folder name carries the same two trailing spaces. A trimmed name would look for a folder
  // that is not there, and has_world would be false.
  write_text(dir / "survival  " / "level.dat", "x");
  ServerIdentity id = identify(dir.path());
  EXPECT_EQ(id.world_name, "survival  ");
  EXPECT_TRUE(id.has_world);
  EXPECT_EQ(id.plugin_count, 3u);
  EXPECT_EQ(id.mod_count, 0u);
  // The comment and both level-name lines are kept, which makes four with the port; the final line
  // end does not add a fifth.
  EXPECT_EQ(id.properties.lines.size(), 4u);
  EXPECT_EQ(serialize_summary_port(id), 25570);
  EXPECT_EQ(id.evidence.back(), "server.properties present");

  // A value made of blanks alone counts as not set, so the default name applies again.
  write_text(dir / "server.properties", "level-name=   \n");
  EXPECT_EQ(identify(dir.path()).world_name, "world");
  // A level-name that climbs out names no world of this server, whatever lies out there.
  write_text(dir / "level.dat", "x");
  // Seen from inner, the name .. leads to the level.dat written just above. A plain existence
  // check would find it, so has_world being false shows that the name itself is refused. The name
  // is still reported as written.
  write_text(dir / "inner" / "server.properties", "level-name=..\n");
  ServerIdentity climbing = identify(dir / "inner");
  EXPECT_EQ(climbing.world_name, "..");
  EXPECT_FALSE(climbing.has_world);
  fs::remove(dir / "level.dat");
  // An unreadable file counts as empty but is still reported as present.
  write_text(dir / "server.properties", "level-name=caf\xe9\n");
  // The byte E9 on its own is not valid UTF-8, so the whole file is dropped and level-name is not
  // taken from it.
  ServerIdentity latin = identify(dir.path());
  EXPECT_TRUE(latin.properties.lines.empty());
  EXPECT_EQ(latin.world_name, "world");
  EXPECT_EQ(latin.evidence.back(), "server.properties present");
}

TEST(FolderIdentification, IdentifiesTheFakeServerJarsAsTheirFlavours) {
  TempFolder vanilla;
  // The copy gets the neutral name server.jar, so the flavour has to come from what is inside the
  // jar.
  fs::copy_file(VARN_FAKE_SERVER_JAR, vanilla / "server.jar");
  EXPECT_EQ(identify(vanilla.path()).flavor, ServerFlavor::Vanilla);
  TempFolder paper;
  fs::copy_file(VARN_FAKE_PAPER_JAR, paper / "paper-1.20.4.jar");
  ServerIdentity id = identify(paper.path());
  EXPECT_EQ(id.flavor, ServerFlavor::Paper);
  EXPECT_EQ(id.minecraft_version, VARN_FAKE_MC_VERSION);
  // The origin is DeclaredByJar, so the 17 comes from the jar's own version.json. Inference from
  // the version would carry the other origin.
  EXPECT_EQ(id.java, (JavaRequirement{17, std::nullopt, RequirementOrigin::DeclaredByJar}));
}
