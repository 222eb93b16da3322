/*
 * Pins down the error record that is shown to the user: its default wording, its JSON form and the
 * technical text drawn from exceptions. Records start from make_error with a kind, component and
 * operation, and chained setters then fill in the rest. The JSON is compared as exact text, so key
 * order and the difference between null and an empty string both count.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/error.hpp"
#include "varn/json/json.hpp"
#include "varn/platform/io_error.hpp"

using namespace varn::desktop;

TEST(VarnError, ANewRecordHasTheKindsDefaultTitleAndNothingElse) {
  auto e = make_error(ErrorKind::diskSpace, ErrorComponent::backup, "create backup");
  EXPECT_EQ(e.title, "Not enough disk space");
  EXPECT_EQ(e.explanation, "");
  // An unset server id and technical text are written as null, not left out, so the set of keys
  // stays the same for a record with nothing filled in.
  EXPECT_EQ(varn::json::dump_compact(serialize_error(e)),
            R"({"actions":[],"component":"backup","context":{},"explanation":"","kind":"diskSpace",)"
            R"("operation":"create backup","serverId":null,"technical":null,"title":"Not enough disk space"})");
}

// Adding "path" twice keeps the later value, "/b", whereas a repeated action is kept twice in the
// order added. Numbers in the context become decimal strings: 18446744073709551615 would lose
// digits if a reader parsed it as a double. An empty technical text stays "" and does not turn
// into null.
TEST(VarnError, SerialisesEveryFieldWithKeysInByteOrder) {
  auto e = make_error(ErrorKind::notFound, ErrorComponent::files, "read file")
               .set_message("Gone", "It went.")
               .add_context("path", "/a")
               .add_context("needed_bytes", std::uint64_t{0})
               .add_context("available_bytes", std::numeric_limits<std::uint64_t>::max())
               .add_context("path", std::filesystem::path("/b"))
               .add_action(Remedy::retry)
               .add_action(Remedy::retry)
               .add_action(Remedy::reviewEula)
               .set_technical_text("");
  e.server_id = "abc";
  EXPECT_EQ(varn::json::dump_compact(serialize_error(e)),
            R"({"actions":[{"label":"Try again","remedy":"retry"},{"label":"Try again","remedy":"retry"},)"
            R"({"label":"Review the Minecraft EULA","remedy":"reviewEula"}],"component":"files",)"
            R"("context":{"available_bytes":"18446744073709551615","needed_bytes":"0","path":"/b"},)"
            R"("explanation":"It went.","kind":"notFound","operation":"read file","serverId":"abc",)"
            R"("technical":"","title":"Gone"})");
}

TEST(VarnError, NamesAndLabelsOfEveryKindComponentAndRemedy) {
  const char* titles[] = {
      "VARN couldn't find that",          "VARN isn't allowed to do that", "Not enough disk space",
      "VARN couldn't reach the internet", "That file is damaged",          "That can't be done right now",
      "VARN doesn't support that yet",    "That doesn't look right",       "That took too long",
      "Something went wrong inside VARN"};
  // The cast ties each title to its kind by number, so reordering the enum breaks this test unless
  // the table is reordered too.
  for (int k = 0; k < 10; ++k) EXPECT_EQ(default_title(static_cast<ErrorKind>(k)), titles[k]);
  EXPECT_EQ(kind_name(ErrorKind::permissionDenied), "permissionDenied");
  EXPECT_EQ(component_name(ErrorComponent::diagnostics), "diagnostics");
  EXPECT_EQ(component_name(ErrorComponent::app), "app");
  EXPECT_EQ(remedy_name(Remedy::openLaunchSettings), "openLaunchSettings");
  EXPECT_EQ(remedy_label(Remedy::freeDiskSpace), "Free up disk space");
  EXPECT_EQ(remedy_label(Remedy::stopServer), "Stop the server");
}

TEST(VarnError, TechnicalTextFollowsTheChainOfCausesNearestFirst) {
  try {
    try {
      try {
        throw std::runtime_error("C");
      } catch (...) {
        // This has to be called inside the handler, since it attaches the exception being handled
        // at that moment. Doing so twice gives A holding B holding C, which is read back as "A: B:
        // C".
        std::throw_with_nested(std::runtime_error("B"));
      }
    } catch (...) {
      std::throw_with_nested(std::runtime_error("A"));
    }
  } catch (const std::exception& a) {
    auto e = make_error(ErrorKind::internal, ErrorComponent::provision, "create server").set_technical(a);
    EXPECT_EQ(e.technical, "A: B: C");
  }
  auto lone = make_error(ErrorKind::internal, ErrorComponent::app, "x").set_technical(std::runtime_error("only"));
  EXPECT_EQ(lone.technical, "only");
  auto io =
      make_error(ErrorKind::internal, ErrorComponent::app, "x").set_technical(varn::platform::IoError::from_os(ENOENT));
  // An I/O error already carries both the system's text and its number, and these pass through
  // unchanged.
  EXPECT_EQ(io.technical, "No such file or directory (os error 2)");
}
