/*
 * Runs provision_server against a local peer and checks what it leaves on disk, both when it
 * succeeds and when it fails. The fixture routes a chain of documents that ends in a small fake
 * jar, and a test swaps a single route to cause a bad digest or a cut download. Successful runs
 * are judged by the returned CreatedServer, the jar bytes and the text of server.properties.
 * Failing runs are judged by the kind of ProvisionError and by the state of the target folder,
 * which must be as it was before the call.
 */
#include "support.hpp"

#include "varn/provision/provision.hpp"

namespace varn::provision {
namespace {

using https_peer::Peer;
using https_peer::Reply;
using testing::error_of;
using testing::services_for;
using testing::slurp;
using testing::TempDir;

namespace fs = std::filesystem;

// The body is 28 bytes long, and the Vanilla version document in SetUp states that size as a
// literal, so changing this text means changing the number there too.
const std::string kJarBody = "pretend this is a server jar";

// A peer offering Vanilla 1.21.4 and Paper 1.21.4 build 232, both serving kJarBody.
class Provision : public ::testing::Test {
 protected:
  // Each document holds the address of the next, built with peer.url so that it carries the peer's
  // own address: the manifest leads to the version document, and that leads to the jar.
  void SetUp() override {
    peer.route("/mc/game/version_manifest_v2.json",
               Reply::json(R"({"versions":[{"id":"1.21.4","type":"release","url":")" +
                           peer.url("/v1/1.21.4.json", "meta.localhost") + R"("}]})"));
    // The sha1 is computed from the body, while the size is written by hand and has to match it.
    peer.route("/v1/1.21.4.json",
               Reply::json(R"({"downloads":{"server":{"sha1":")" + https_peer::sha1_hex(kJarBody) +
                           R"(","size":28,"url":")" + peer.url("/vanilla.jar", "files.localhost") + R"("}}})"));
    set_paper_digest(https_peer::sha256_hex(kJarBody));
    peer.route("/vanilla.jar", Reply::text(kJarBody));
    peer.route("/paper.jar", Reply::text(kJarBody));
  }
  // Calling this again routes the same path anew with another digest, which lets a test make the
  // checksum disagree while the jar itself stays intact.
  void set_paper_digest(const std::string& digest) {
    peer.route("/v3/projects/paper/versions/1.21.4/builds/latest",
               Reply::json(
                   R"({"id":232,"downloads":{"server:default":{"name":"paper-1.21.4-232.jar","checksums":{"sha256":")" +
                   digest + R"("},"url":")" + peer.url("/paper.jar", "files.localhost") + R"("}}})"));
  }
  // Returns a spec that provisions successfully against the routes of SetUp, so a test changes
  // only the field it is about.
  NewServerSpec spec(fs::path dir, ServerSource source = ServerSource::Paper) {
    NewServerSpec s;
    s.directory = std::move(dir);
    s.source = source;
    s.minecraftVersion = "1.21.4";
    s.levelName = "world";
    s.seed = "";
    s.port = 25565;
    s.maxPlayers = 20;
    s.motd = "A Minecraft Server";
    s.difficulty = "easy";
    s.gamemode = "survival";
    s.onlineMode = true;
    s.pvp = true;
    s.hardcore = false;
    s.viewDistance = 10;
    return s;
  }

  // GoogleTest builds a new fixture object for each test, so routes, request counts and the
  // temporary folder do not carry over.
  Peer peer;
  TempDir tmp;
};

TEST_F(Provision, WritesTheJarAndAFirstServerPropertiesInTheirFixedOrder) {
  NewServerSpec s = spec(tmp / "Servers" / "My Server");
  s.levelName = "Welt \xC3\xBC";
  s.seed = "";
  s.port = 0;
  s.maxPlayers = 7;
  s.motd = "line one\nline\\two\ttab";
  s.onlineMode = false;
  s.pvp = true;
  s.hardcore = true;
  s.viewDistance = 12;
  std::vector<std::uint64_t> done;
  CreatedServer created = provision_server(services_for(peer), s,
                                           [&](std::uint64_t d, std::optional<std::uint64_t>) { done.push_back(d); });
  EXPECT_EQ(created.folder, s.directory);
  EXPECT_EQ(created.jar, s.directory / "paper-1.21.4-232.jar");
  EXPECT_EQ(created.minecraft_version, "1.21.4");
  EXPECT_EQ(created.build, "232");
  EXPECT_EQ(created.source, ServerSource::Paper);
  EXPECT_EQ(slurp(created.jar), kJarBody);
  // The 28 bytes arrive as one progress report, and its value is the count so far.
  EXPECT_EQ(done, std::vector<std::uint64_t>{kJarBody.size()});
  // Comparing the whole file fixes the order of the lines as well as their values, and the
  // non-ASCII level name must come through as the same UTF-8 bytes.
  EXPECT_EQ(slurp(s.directory / "server.properties"),
            "#Minecraft server properties\n"
            "#Created by VARN\n"
            "level-name=Welt \xC3\xBC\n"
            "level-seed=\n"
            "server-port=0\n"
            "max-players=7\n"
            "motd=line one\\nline\\\\two\\ttab\n"
            "difficulty=easy\n"
            "gamemode=survival\n"
            "online-mode=false\n"
            "pvp=true\n"
            "hardcore=true\n"
            "view-distance=12\n"
            "simulation-distance=10\n"
            "white-list=false\n"
            "spawn-protection=16\n"
            "enable-command-block=false\n");
  // Directory iteration has no specified order, so the names are sorted before they are compared.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(s.directory)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"paper-1.21.4-232.jar", "server.properties"}));  // no eula.txt
}

// The simulation distance follows the view distance but is held between 3 and 10: 12 gives 10, 6
// stays 6, and 2 and 0 give 3. The view distance itself is written unchanged, even at the largest
// 32-bit value.
TEST_F(Provision, CapsTheSimulationDistanceAtTen) {
  struct Case {
    std::uint32_t view;
    std::string lines;
  } cases[] = {{12, "view-distance=12\nsimulation-distance=10\n"},
               {6, "view-distance=6\nsimulation-distance=6\n"},
               {2, "view-distance=2\nsimulation-distance=3\n"},
               {0, "view-distance=0\nsimulation-distance=3\n"},
               {4294967295u, "view-distance=4294967295\nsimulation-distance=10\n"}};
  for (const auto& c : cases) {
    // Each case needs its own folder, because one that has been provisioned is no longer empty and
    // would be refused.
    NewServerSpec s = spec(tmp / ("v" + std::to_string(c.view)), ServerSource::Vanilla);
    s.viewDistance = c.view;
    // An empty progress callback is allowed.
    CreatedServer created = provision_server(services_for(peer), s, {});
    EXPECT_EQ(created.build, std::nullopt);
    EXPECT_EQ(created.jar, s.directory / "minecraft_server-1.21.4.jar");
    EXPECT_NE(slurp(s.directory / "server.properties").find(c.lines), std::string::npos) << c.view;
  }
}

TEST_F(Provision, AcceptsAnExistingEmptyFolderAndRefusesAnyOtherExistingPath) {
  fs::create_directory(tmp / "empty");
  provision_server(services_for(peer), spec(tmp / "empty"), {});
  EXPECT_TRUE(fs::exists(tmp / "empty" / "server.properties"));

  // A lone subfolder, a hidden file of zero length and a plain file at the target path must each
  // be enough for a refusal.
  fs::create_directories(tmp / "with-subfolder" / "sub");
  fs::create_directory(tmp / "with-hidden");
  testing::write_text(tmp / "with-hidden" / ".hidden", "");
  testing::write_text(tmp / "a-file", "x");
  for (std::string name : {"with-subfolder", "with-hidden", "a-file"}) {
    SCOPED_TRACE(name);
    ProvisionError e = error_of([&] { provision_server(services_for(peer), spec(tmp / name), {}); });
    EXPECT_EQ(e.kind(), ProvisionError::Kind::NotEmpty);
    EXPECT_EQ(e.message(),
              (tmp / name).string() + " already contains files -- choose an empty folder so nothing is overwritten");
  }
  // A path whose metadata cannot be read is neither built over nor removed.
  fs::create_symlink(tmp / "loop", tmp / "loop");
  // The link points to itself, so following it ends in a file system error instead of an answer
  // about what is there.
  EXPECT_EQ(error_of([&] { provision_server(services_for(peer), spec(tmp / "loop"), {}); }).kind(),
            ProvisionError::Kind::Io);
  EXPECT_TRUE(fs::is_symlink(tmp / "loop"));
  EXPECT_TRUE(fs::is_directory(tmp / "with-subfolder" / "sub"));
  EXPECT_EQ(slurp(tmp / "a-file"), "x");
  // The one request belongs to the empty folder provisioned first; the refused paths must not cost
  // a download.
  EXPECT_EQ(peer.request_count("/paper.jar"), 1u);
}

TEST_F(Provision, RemovesTheFolderItMadeWhenItFails) {
  auto services = services_for(peer);
  // Unknown version: the folder and the parents made for it are gone again.
  NewServerSpec unknown = spec(tmp / "parent" / "deeper" / "server", ServerSource::Vanilla);
  // The manifest offers only 1.21.4, so the lookup finds no entry for this version.
  unknown.minecraftVersion = "9.9";
  EXPECT_EQ(error_of([&] { provision_server(services, unknown, {}); }).kind(), ProvisionError::Kind::NoSuchVersion);
  EXPECT_FALSE(fs::exists(tmp / "parent"));

  // Wrong digest and a cut download, each into a folder that did not exist.
  set_paper_digest(https_peer::sha256_hex("something else"));
  EXPECT_EQ(error_of([&] { provision_server(services, spec(tmp / "mismatch"), {}); }).kind(),
            ProvisionError::Kind::ChecksumMismatch);
  EXPECT_FALSE(fs::exists(tmp / "mismatch"));

  // The right digest is restored so that the shortened body is the only cause of the next failure.
  set_paper_digest(https_peer::sha256_hex(kJarBody));
  Reply cut = Reply::text(kJarBody);
  // The reply breaks off after 5 of its 28 bytes.
  cut.stop_after = 5;
  peer.route("/paper.jar", cut);
  EXPECT_EQ(error_of([&] { provision_server(services, spec(tmp / "cut"), {}); }).kind(), ProvisionError::Kind::Io);
  EXPECT_FALSE(fs::exists(tmp / "cut"));
  // Cleanup must stop at folders that existed before the call, so the temporary root stays.
  EXPECT_TRUE(fs::exists(tmp.path()));
}

TEST_F(Provision, EmptiesAnExistingFolderAgainWhenItFailsAndLeavesTheFolder) {
  auto services = services_for(peer);
  Reply cut = Reply::text(kJarBody);
  cut.stop_after = 5;
  peer.route("/paper.jar", cut);
  fs::create_directory(tmp / "kept");
  EXPECT_EQ(error_of([&] { provision_server(services, spec(tmp / "kept"), {}); }).kind(), ProvisionError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(tmp / "kept"));
  // A partial jar left behind would make the next attempt fail with NotEmpty.
  EXPECT_TRUE(fs::is_empty(tmp / "kept"));
  // So trying again with the same folder works.
  peer.route("/paper.jar", Reply::text(kJarBody));
  EXPECT_EQ(slurp(provision_server(services, spec(tmp / "kept"), {}).jar), kJarBody);
}

TEST_F(Provision, FailsWhenTheServiceIsUnreachableWithoutTouchingTheDisk) {
  auto services = services_for(peer);
  // Nothing is expected to listen on this port, so the request for the build document fails before
  // there is a jar to fetch.
  services.paper_base = "https://paper.localhost:9";
  ProvisionError e = error_of([&] { provision_server(services, spec(tmp / "x" / "y"), {}); });
  EXPECT_EQ(e.kind(), ProvisionError::Kind::Unreachable);
  // Checking the outer folder x also covers the parent that would have been made for y.
  EXPECT_FALSE(fs::exists(tmp / "x"));
}

}  // namespace
}  // namespace varn::provision
