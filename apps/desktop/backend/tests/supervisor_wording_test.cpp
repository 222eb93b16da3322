// The user's words for each supervisor failure, as the front-end receives them.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "shared/server/wording.hpp"

using namespace varn::desktop;
using varn::supervisor::ServerState;
using varn::supervisor::SupervisorError;

// Each failure is turned into a user error, serialized without spaces and compared as one whole
// string. A changed word, an extra or dropped member or a different key order therefore fails the
// row. The expected records have their keys in alphabetical order, inside each action as well.
TEST(SupervisorWording, EveryFailureHasItsOwnErrorRecord) {
  // The same path is handed over for every row, but only the two launch failures show it in their
  // context. The missing-Java row shows the path carried by the error itself, /gone/java.
  const std::filesystem::path java = "/opt/jdk/bin/java";
  // Pairs an error with the full record expected for it. The text is a string literal, so the
  // plain pointer stays valid for as long as the test runs.
  struct Case {
    SupervisorError error;
    const char* json;
  };
  // Adjacent raw literals join into one string, so a line break in the source adds nothing to the
  // record. The two launch rows differ in their error code: EACCES gets the wording about
  // something blocking Java, ENOENT the one about a damaged installation. In both, the detail text
  // passed in appears twice in the technical line, while the system's own message for the code
  // does not appear.
  const Case cases[] = {
      {SupervisorError::directory_missing("/srv/mc"),
       R"({"actions":[{"label":"Show technical details","remedy":"showDetails"}],"component":"supervisor",)"
       R"("context":{"directory":"/srv/mc"},"explanation":"The folder VARN knows this server by no longer exists. )"
       R"(It may have been moved, renamed or deleted.","kind":"notFound","operation":"start server","serverId":null,)"
       R"("technical":"server directory does not exist: /srv/mc","title":"That server folder is gone"})"},
      {SupervisorError::java_missing("/gone/java"),
       R"({"actions":[{"label":"Install Java","remedy":"installJava"},{"label":"Open launch settings",)"
       R"("remedy":"openLaunchSettings"}],"component":"java","context":{"java":"/gone/java"},)"
       R"("explanation":"The Java VARN was going to use is no longer on this computer. It may have been )"
       R"(uninstalled or moved. VARN can download a copy for you.","kind":"notFound","operation":"start server",)"
       R"("serverId":null,"technical":"java executable not found: /gone/java",)"
       R"("title":"Minecraft couldn't start — Java is missing"})"},
      {SupervisorError::jar_missing("/srv/mc/server.jar"),
       R"({"actions":[{"label":"Open server folder","remedy":"openServerFolder"}],"component":"supervisor",)"
       R"("context":{"jar":"/srv/mc/server.jar"},"explanation":"The server .jar file isn't in the server folder )"
       R"(any more. If it was deleted, restoring a backup will bring it back.","kind":"notFound",)"
       R"("operation":"start server","serverId":null,"technical":"server jar not found: /srv/mc/server.jar",)"
       R"("title":"Minecraft couldn't start — the server file is missing"})"},
      {SupervisorError::launch(std::error_code(EACCES, std::generic_category()), "permission denied"),
       R"({"actions":[{"label":"Install Java","remedy":"installJava"},{"label":"Show technical details",)"
       R"("remedy":"showDetails"}],"component":"java","context":{"java":"/opt/jdk/bin/java"},)"
       R"("explanation":"Something is blocking VARN from starting Java — most often antivirus software, or a )"
       R"(Java installed under a different Windows account. VARN can install its own copy, which usually avoids )"
       R"(the problem.","kind":"internal","operation":"start server","serverId":null,)"
       R"("technical":"could not launch java: permission denied: permission denied",)"
       R"("title":"Windows wouldn't let VARN run Java"})"},
      {SupervisorError::launch(std::error_code(ENOENT, std::generic_category()), "no such file"),
       R"({"actions":[{"label":"Install Java","remedy":"installJava"},{"label":"Show technical details",)"
       R"("remedy":"showDetails"}],"component":"java","context":{"java":"/opt/jdk/bin/java"},)"
       R"("explanation":"Java is there but wouldn't start. This usually means the installation is damaged or )"
       R"(incomplete. VARN can download a fresh copy.","kind":"internal","operation":"start server",)"
       R"("serverId":null,"technical":"could not launch java: no such file: no such file",)"
       R"("title":"VARN couldn't run Java"})"},
      {SupervisorError::already_active(ServerState::running),
       R"({"actions":[],"component":"supervisor","context":{},"explanation":"It is currently online.",)"
       R"("kind":"conflict","operation":"start server","serverId":null,"technical":"server is already running",)"
       R"("title":"That server is already running"})"},
      {SupervisorError::not_running(),
       R"({"actions":[],"component":"supervisor","context":{},"explanation":"Start it before sending commands )"
       R"(to it.","kind":"conflict","operation":"command server","serverId":null,)"
       R"("technical":"server is not running","title":"The server isn't running"})"},
      {SupervisorError::task_ended(),
       R"({"actions":[{"label":"Export diagnostics","remedy":"exportDiagnostics"}],"component":"supervisor",)"
       R"("context":{},"explanation":"The connection to the running server was lost. Its current state is shown )"
       R"(on the dashboard; you may need to stop and start it again.","kind":"internal",)"
       R"("operation":"command server","serverId":null,"technical":"supervisor task ended unexpectedly",)"
       R"("title":"VARN lost track of the server"})"},
      {SupervisorError::invalid_command(),
       R"({"actions":[],"component":"supervisor","context":{},"explanation":"A console command is a single )"
       R"(line. Remove the line breaks and try again.","kind":"invalid","operation":"command server",)"
       R"("serverId":null,"technical":"console command must be a single line",)"
       R"("title":"That command can't be sent"})"},
  };
  // The expectation does not stop the loop, so one run shows all the rows that differ. The
  // supervisor's own text for the error is added to the failure message to tell which row it was.
  for (const auto& c : cases)
    EXPECT_EQ(varn::json::dump_compact(serialize_error(shared::supervisor_user_error(c.error, java))), c.json)
        << varn::supervisor::fmt_supervisor_error(c.error);
}

// Two forms of the state are at work here: the explanation uses a readable label, the technical
// line the name from state_name. For never_started the label reads "not started yet".
TEST(SupervisorWording, AlreadyActiveNamesTheStateByItsLowerCasedLabel) {
  // The running state is left out because the table of full records above already fixes its whole
  // text.
  const std::pair<ServerState, const char*> cases[] = {
      {ServerState::starting, "It is currently starting."},
      {ServerState::stopping, "It is currently stopping."},
      {ServerState::never_started, "It is currently not started yet."},
      {ServerState::unknown, "It is currently checking."},
  };
  for (auto [state, text] : cases) {
    // The Java path is only a filler here: the already-active record has an empty context, so the
    // path has no place to show.
    VarnError e = shared::supervisor_user_error(SupervisorError::already_active(state), "java");
    EXPECT_EQ(e.explanation, text);
    // The expected text is built from state_name itself, so this line checks that the name is
    // used, not how it is spelled. The literal "server is already running" in the table above
    // fixes the spelling for one state.
    EXPECT_EQ(e.technical, "server is already " + std::string(varn::supervisor::state_name(state)));
  }
}
