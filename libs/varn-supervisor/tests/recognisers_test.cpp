/*
 * Pins down the functions that read meaning out of single console lines (boot phase, start-up
 * progress, failure causes, joins and leaves), along with the maximum heap argument and the CPU
 * share. Most tests walk a table of inputs and expected results, where an empty optional means
 * that nothing was recognised. The near misses in the tables matter as much as the hits, since
 * they fix the letter case, punctuation and limits each function insists on. The functions are
 * called directly on text or numbers, so no server runs; only update_players changes something,
 * the set handed to it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "varn/supervisor/boot.hpp"
#include "varn/supervisor/diagnose.hpp"
#include "varn/supervisor/metrics.hpp"
#include "varn/supervisor/players.hpp"

namespace vs = varn::supervisor;
using vs::BootPhase;
using vs::StartupFailure;
using vs::StartupFailureKind;

TEST(BootPhaseDetection, FindsTheLowestPhaseNamedByALine) {
  struct Case {
    const char* text;
    std::optional<BootPhase> phase;
  };
  // The line with both "Preparing level" and "Loading properties" names two phases. It yields
  // starting_server, the lower one, although loading_world is named first, so the order of the
  // phases decides and not the position in the line. Letter case counts: "Starting Minecraft
  // server" with a capital M gives nothing. The "Done" line names no phase here;
  // parse_done_seconds reads it.
  const Case cases[] = {
      {"[12:00:00 INFO]: [bootstrap] Running Java 17", BootPhase::preparing_files},
      {"Downloading libraries", BootPhase::preparing_files},
      {"Preparing to remap the server", BootPhase::preparing_files},
      {"[PluginInitializerManager] Initializing plugins...", BootPhase::loading_content},
      {"[Server thread/INFO]: Loading Plugin essentials", BootPhase::loading_content},
      {"Loading 12 mods", std::nullopt},
      {"[Server thread/INFO]: Starting minecraft server version 1.20.4", BootPhase::starting_server},
      {"Starting Minecraft server version 1.20.4", std::nullopt},
      {"starting minecraft server version 1.20.4", std::nullopt},
      {"Preparing level \"world\" after Loading properties", BootPhase::starting_server},
      {"Preparing level \"world\"", BootPhase::loading_world},
      {"Preparing start region for dimension minecraft:overworld", BootPhase::generating_world},
      {"Preparing spawn area: 42%", BootPhase::generating_world},
      {"Done (4.321s)! For help, type \"help\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(vs::detect_boot_phase(c.text), c.phase) << c.text;
}

TEST(BootPhaseDetection, ReadsTheSpawnAreaPercentageAndTheDoneSeconds) {
  struct Spawn {
    const char* text;
    std::optional<std::uint8_t> percent;
  };
  // The result has eight bits. 150 fits and is lowered to 100, while 300 and 1000 exceed the
  // maximum of 255 and give nothing instead of wrapping round. The percent sign is required.
  const Spawn spawns[] = {
      {"[Server thread/INFO]: Preparing spawn area: 42%", 42},
      {"Preparing spawn area: 0%", 0},
      {"Preparing spawn area: 150%", 100},
      {"Preparing spawn area: 300%", std::nullopt},
      {"Preparing spawn area: 1000%", std::nullopt},
      {"Preparing spawn area: 42", std::nullopt},
  };
  for (const Spawn& s : spawns) EXPECT_EQ(vs::parse_spawn_area_percent(s.text), s.percent) << s.text;

  struct Done {
    const char* text;
    std::optional<double> secs;
  };
  // A match needs the capital D, a fraction in the number and the closing ")!", so each of the
  // last three rows breaks exactly one of these.
  const Done dones[] = {
      {"[Server thread/INFO]: Done (12.345s)! For help, type \"help\"", 12.345},
      {"Done (4s)! For help", std::nullopt},
      {"Done (4.5s) without the bang", std::nullopt},
      {"done (4.5s)!", std::nullopt},
  };
  // The comparison is exact: the parser must arrive at the same double as the literal 12.345.
  for (const Done& d : dones) EXPECT_EQ(vs::parse_done_seconds(d.text), d.secs) << d.text;

  // A time with more digits than a double holds is infinite, not an error.
  const auto huge = vs::parse_done_seconds("Done (" + std::string(400, '9') + ".5s)!");
  ASSERT_TRUE(huge);
  // 400 nines are close to 1e400, far beyond the largest double of about 1.8e308.
  EXPECT_TRUE(std::isinf(*huge));
}

TEST(StartupDiagnosis, RecognisesEachKindInTableOrder) {
  struct Case {
    const char* text;
    std::optional<StartupFailure> failure;
  };
  // Short name for building the failures that carry no figures.
  const auto of = StartupFailure::of;
  // A line that fits two kinds gets the earlier one: the row with both BindException and the EULA
  // is eula_not_accepted. Java versions are the class file version minus 44, so 61 gives 17 and 52
  // gives 8. A version that is absent, too low (43) or too large for the number type leaves its
  // figure empty, but the kind is still reported. Heap sizes go from KB to whole MB, rounding
  // down: 2097153 / 1024 gives 2048.
  const Case cases[] = {
      {"[Server thread/INFO]: You need to agree to the EULA in order to run the server. Go to eula.txt for more info.",
       of(StartupFailureKind::eula_not_accepted)},
      {"java.net.BindException: you must agree to the EULA", of(StartupFailureKind::eula_not_accepted)},
      {"[Server thread/WARN]: **** FAILED TO BIND TO PORT!", of(StartupFailureKind::port_in_use)},
      {"**** failed to bind to port!", std::nullopt},
      {"The exception was: java.net.BindException: Address already in use", of(StartupFailureKind::port_in_use)},
      {"java.lang.UnsupportedClassVersionError: net/minecraft/bundler/Main has been compiled by a more recent "
       "version of the Java Runtime (class file version 61.0), this version of the Java Runtime only recognizes "
       "class file versions up to 52.0",
       StartupFailure::java_too_old(17, 8)},
      {"java.lang.UnsupportedClassVersionError: Main", StartupFailure::java_too_old(std::nullopt, std::nullopt)},
      {"UnsupportedClassVersionError (class file version 43.0)",
       StartupFailure::java_too_old(std::nullopt, std::nullopt)},
      {"UnsupportedClassVersionError class file versions up to 52.0", StartupFailure::java_too_old(std::nullopt, 8)},
      {"UnsupportedClassVersionError (class file version 99999999999.0)",
       StartupFailure::java_too_old(std::nullopt, std::nullopt)},
      {"Could not reserve enough space for 2097152KB object heap", StartupFailure::heap_too_large(2048)},
      {"Could not reserve enough space for 2097153KB object heap", StartupFailure::heap_too_large(2048)},
      {"Could not reserve enough space for object heap", StartupFailure::heap_too_large(std::nullopt)},
      {"Error: Unable to access jarfile server.jar", of(StartupFailureKind::jar_unreadable)},
      {"Error: Invalid or corrupt jarfile server.jar", of(StartupFailureKind::jar_unreadable)},
      {"Error: Could not create the Java Virtual Machine.", of(StartupFailureKind::jvm_init_failed)},
      {"Unrecognized option: -Xfoo", of(StartupFailureKind::jvm_init_failed)},
      {"[Server thread/INFO]: Starting minecraft server version 1.20.4", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(vs::diagnose_line(c.text), c.failure) << c.text;
}

TEST(StartupDiagnosis, WordsEachDiagnosis) {
  EXPECT_EQ(vs::describe_startup_failure(StartupFailure::java_too_old(17, 8)),
            "This server was built for Java 17 or newer, but it was launched with Java 8.");
  EXPECT_EQ(vs::describe_startup_failure(StartupFailure::java_too_old(21, std::nullopt)),
            "This server requires Java 21 or newer.");
  // The launched version is left out of the sentence when the required one is unknown, even though
  // 8 was passed in.
  EXPECT_EQ(vs::describe_startup_failure(StartupFailure::java_too_old(std::nullopt, 8)),
            "This server was built for a newer Java version than the one it was launched with.");
  EXPECT_EQ(vs::describe_startup_failure(StartupFailure::heap_too_large(2048)),
            "The JVM could not reserve the 2048 MB heap it was asked for. The machine does not have that much "
            "memory available.");
  EXPECT_EQ(vs::describe_startup_failure(StartupFailure::heap_too_large(std::nullopt)),
            "The JVM could not reserve the heap it was asked for.");
  // Title and suggested fix depend on the kind alone, so they need no figures.
  EXPECT_EQ(vs::diagnosis_title(StartupFailureKind::eula_not_accepted), "Minecraft EULA not accepted");
  EXPECT_EQ(vs::suggested_fix(StartupFailureKind::jvm_init_failed), "Review the JVM startup flags for this server.");
}

TEST(PlayerTracking, RecognisesJoinsAndLeavesButNotChatOrOddNames) {
  struct Case {
    const char* text;
    std::optional<std::string_view> join;
    std::optional<std::string_view> leave;
  };
  // A name has 3 to 16 ASCII letters, digits or underscores: "Al" is too short, the name ending in
  // P has exactly 16 characters and the one ending in Q has 17. Nothing but the name may stand
  // between the log prefix and the phrase, which keeps out chat such as "<Alex> Bob joined the
  // game". The phrase must also end the line, so a trailing "!" rules it out.
  const Case cases[] = {
      {"[12:00:00] [Server thread/INFO]: Alex joined the game", "Alex", std::nullopt},
      {"[12:00:00 INFO]: Alex left the game", std::nullopt, "Alex"},
      {"Steve_99 joined the game", "Steve_99", std::nullopt},
      {"[12:00:00 INFO]: <Alex> Bob joined the game", std::nullopt, std::nullopt},
      {"[12:00:00 INFO]: [Not Secure] <Alex> Bob joined the game", std::nullopt, std::nullopt},
      {"[12:00:00 INFO]: [Server] Bob joined the game", std::nullopt, std::nullopt},
      {"[12:00:00 INFO]: Al joined the game", std::nullopt, std::nullopt},
      {"[12:00:00 INFO]: ABCDEFGHIJKLMNOPQ joined the game", std::nullopt, std::nullopt},
      {"[12:00:00 INFO]: ABCDEFGHIJKLMNOP joined the game", "ABCDEFGHIJKLMNOP", std::nullopt},
      {"[12:00:00 INFO]: Bad-Name joined the game", std::nullopt, std::nullopt},
      {"[12:00:00 INFO]: J\xC3\xB6rg joined the game", std::nullopt, std::nullopt},
      {"[12:00:00 INFO]: <Alex> hi ]: Zed joined the game", "Zed", std::nullopt},
      {"[12:00:00 INFO]: Alex joined the game!", std::nullopt, std::nullopt},
      {"[12:00:00 INFO]: ", std::nullopt, std::nullopt},
  };
  // Both parsers see every row, so a join that was also taken for a leave would fail.
  for (const Case& c : cases) {
    EXPECT_EQ(vs::parse_join(c.text), c.join) << c.text;
    EXPECT_EQ(vs::parse_leave(c.text), c.leave) << c.text;
  }
}

TEST(PlayerTracking, KeepsTheSetInByteOrderAndReportsOnlyRealChanges) {
  vs::PlayerNames players;
  EXPECT_TRUE(vs::update_players(players, "alex joined the game"));
  EXPECT_TRUE(vs::update_players(players, "Zed joined the game"));
  EXPECT_TRUE(vs::update_players(players, "Alex joined the game"));
  // False means the set stayed as it was: here for a name already present, then for a leave by
  // someone not in it, then for a chat line.
  EXPECT_FALSE(vs::update_players(players, "Alex joined the game"));
  EXPECT_FALSE(vs::update_players(players, "Nobody left the game"));
  EXPECT_FALSE(vs::update_players(players, "<Zed> Zed left the game"));
  // Capitals sort before small letters in byte order, so "Zed" precedes "alex", and "Alex" and
  // "alex" are two players. The parentheses around the expected vector keep the macro from
  // splitting it at its commas.
  EXPECT_EQ(std::vector<std::string>(players.begin(), players.end()),
            (std::vector<std::string>{"Alex", "Zed", "alex"}));
  EXPECT_TRUE(vs::update_players(players, "alex left the game"));
  EXPECT_EQ(std::vector<std::string>(players.begin(), players.end()), (std::vector<std::string>{"Alex", "Zed"}));
}

TEST(MaxHeap, ReadsTheFirstValidXmxArgument) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::optional<std::uint64_t> bytes;
  };
  // The suffixes k, m, g and t are powers of 1024 in either case, and a bare number is bytes:
  // 4096m is 4096 * 1048576 = 4294967296. The option name itself is case-sensitive, and "gb" is no
  // suffix. An invalid argument does not end the search: with 4gb, 1G and 2G the first is skipped,
  // 1G is taken and 2G is ignored.
  const Case cases[] = {
      {{"-Xms1G", "-Xmx4G"}, 4294967296u},
      {{"-Xmx4096m"}, 4294967296u},
      {{"-Xmx512"}, 512u},
      {{"-Xmx1t"}, 1099511627776u},
      {{"-Xmx2K "}, 2048u},
      {{"-Xmx4gb"}, std::nullopt},
      {{"-XMX4G"}, std::nullopt},
      {{"-Xmx"}, std::nullopt},
      {{"-Xmx99999999999999999999"}, std::nullopt},
      {{"-Xmx17179869184G"}, std::nullopt},  // 2^34 GiB does not fit in 64 bits
      {{"-Xmx4gb", "-Xmx1G", "-Xmx2G"}, 1073741824u},
      {{"-XX:+UseG1GC"}, std::nullopt},
  };
  // The failure message prints the first argument, so each row needs at least one.
  for (const Case& c : cases) EXPECT_EQ(vs::parse_max_heap_bytes(c.args), c.bytes) << c.args[0];
}

TEST(MachineCpuShare, DividesByTheProcessorsAndLimitsTheRange) {
  EXPECT_FLOAT_EQ(vs::machine_cpu_percent(400.0, 8), 50.0f);
  // Zero processors must still give a value within the range, here its upper limit.
  EXPECT_FLOAT_EQ(vs::machine_cpu_percent(400.0, 0), 100.0f);
  EXPECT_FLOAT_EQ(vs::machine_cpu_percent(12.5, 1), 12.5f);
  EXPECT_FLOAT_EQ(vs::machine_cpu_percent(HUGE_VAL, 4), 100.0f);
  // NaN passes through the limits unchanged. It never equals itself, so isnan is used in place of
  // a comparison.
  EXPECT_TRUE(std::isnan(vs::machine_cpu_percent(std::nan(""), 4)));
}
