// Provisions from the loopback download services, which hand out the fake server
// jars, then identifies the new folders the way opening a server does.
#include "support.hpp"

#include "varn/https_peer/services.hpp"
#include "varn/server/identify.hpp"

namespace varn::provision {
namespace {

using testing::services_for;
using testing::TempDir;

// One peer stands in for both services, so the same Services value lists, downloads and provisions
// for each source in turn.
TEST(ProvisionEndToEnd, ProvisionedPaperAndVanillaFoldersAreIdentifiedWithTheirVersion) {
  https_peer::Peer peer;
  https_peer::serve_minecraft_services(peer, {.vanilla = {{VARN_FAKE_MC_VERSION, VARN_FAKE_SERVER_JAR}},
                                              .snapshots = {"24w14a"},
                                              .paper = {{VARN_FAKE_MC_VERSION, VARN_FAKE_PAPER_JAR}}});
  Services services = services_for(peer);
  services.manifest_base = https_peer::manifest_base(peer);
  services.paper_base = https_peer::paper_base(peer);

  struct Case {
    ServerSource source;
    server::ServerFlavor flavor;
    std::string jar_name;
    // Paper numbers its builds, so 232 appears in both the jar name and the result; a Vanilla jar
    // has no build and must report none.
    std::optional<std::string> build;
  } cases[] = {
      {ServerSource::Paper, server::ServerFlavor::Paper, "paper-" VARN_FAKE_MC_VERSION "-232.jar", "232"},
      {ServerSource::Vanilla, server::ServerFlavor::Vanilla, "minecraft_server-" VARN_FAKE_MC_VERSION ".jar",
       std::nullopt},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(source_name(c.source)));
    auto versions = list_versions(services, c.source);
    // The 24w14a snapshot is offered beside the release, so a single row shows it was left out of
    // the Vanilla list.
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0].minecraft_version, VARN_FAKE_MC_VERSION);

    NewServerSpec spec;
    // Both folders lie under one Servers parent: the first pass has to create that parent, and the
    // second finds it already there.
    spec.directory = tmp / ("Servers/" + std::string(source_id(c.source)));
    spec.source = c.source;
    spec.minecraftVersion = versions[0].minecraft_version;
    spec.levelName = "survival world";
    spec.port = 25565;
    spec.maxPlayers = 20;
    spec.motd = "made by a test";
    spec.difficulty = "normal";
    spec.gamemode = "survival";
    spec.viewDistance = 10;
    // These keep only the latest progress report, so after the call they hold the final one.
    std::uint64_t last = 0;
    std::optional<std::uint64_t> total;
    CreatedServer created = provision_server(services, spec, [&](std::uint64_t d, std::optional<std::uint64_t> t) {
      last = d;
      total = t;
    });
    EXPECT_EQ(created.jar, spec.directory / c.jar_name);
    EXPECT_EQ(created.build, c.build);
    EXPECT_EQ(last, std::filesystem::file_size(created.jar));
    // An empty total would fail here, so the last report must also know the full size and have
    // reached it.
    EXPECT_EQ(total, last);

    // Identification gets only the folder, so flavor, version, world name and port must be
    // recoverable from what provisioning wrote to disk.
    auto identity = server::inspect_server_folder(created.folder);
    ASSERT_TRUE(identity.ok()) << identity.error().message();
    EXPECT_EQ(identity.value().flavor, c.flavor);
    EXPECT_EQ(identity.value().minecraft_version, VARN_FAKE_MC_VERSION);
    EXPECT_EQ(identity.value().jar, created.jar);
    EXPECT_EQ(identity.value().world_name, "survival world");
    EXPECT_EQ(server::server_port(identity.value().properties), 25565);
  }
}

}  // namespace
}  // namespace varn::provision
