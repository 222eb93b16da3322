/*
 * Checks that the set of command names matches what the page's client source calls, that lookup
 * accepts exact names only and without allocating, and how a call is answered. The lookup tests
 * work directly on the name list and the built table. The later ones install small coroutine
 * handlers under real command names, move the table into a session, send JSON lines and compare
 * the reply lines. Replies may arrive in any order, so those tests compare sets or look answers up
 * by id.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <new>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "counting_allocator.hpp"
#include "dispatch/args.hpp"
#include "dispatch/commands.hpp"
#include "harness.hpp"
#include "test_support.hpp"

using namespace varn::desktop;
using varn::async::Task;

namespace {

using Names = std::set<std::string, std::less<>>;

// The command names the page calls: each `invoke<T>("name"` and `call<T>("name")` of its one client
// of the back end.
Names names_the_page_calls() {
  // The path is a macro supplied by the build. If the file cannot be opened the text is simply
  // empty and no names are found, which is why the caller first asserts that a well-known name is
  // present.
  std::ifstream file(VARN_PAGE_API);
  const std::string client{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // The type argument may hold anything except ">", and the name only lower-case letters and
  // underscores. For example, call<Server>("open_server") yields open_server through the single
  // capture group.
  const std::regex call(R"re((?:invoke|call)<[^>]*>\("([a-z_]+)")re");
  Names names;
  for (auto it = std::sregex_iterator(client.begin(), client.end(), call); it != std::sregex_iterator(); ++it)
    names.insert((*it)[1].str());
  return names;
}

// The names of `a` that `b` lacks.
std::vector<std::string> only_in(const Names& a, const Names& b) {
  // The set_difference algorithm needs both ranges sorted by the same order, which two Names sets
  // guarantee. The result is a list rather than a bool so that a failing expectation prints the
  // offending names.
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace

TEST(Dispatcher, ServesEveryNameThePageCallsAndTheCommunityLinkAndNothingElse) {
  auto names = command_names();
  const Names served(names.begin(), names.end());
  // The set drops duplicates, so equal sizes prove that no name is listed twice.
  EXPECT_EQ(served.size(), names.size());
  Names expected = names_the_page_calls();
  ASSERT_TRUE(expected.contains("open_server")) << "no command found in " << VARN_PAGE_API;
  // The one command the page never calls: it takes the community link from the about view.
  expected.insert("discord_url");
  EXPECT_EQ(only_in(served, expected), std::vector<std::string>{}) << "served, but the page never calls them";
  EXPECT_EQ(only_in(expected, served), std::vector<std::string>{})
      << "the page calls them (or the community link), but none is served";
  // The index of a name must equal its place in the list, since both describe the same numbering.
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(command_index(names[i]), i) << names[i];
  EXPECT_TRUE(command_index("discord_url").has_value());
  EXPECT_TRUE(command_index("diagnostics_filename").has_value());
  EXPECT_TRUE(command_index("close_after_stopping").has_value());
}

TEST(Dispatcher, EveryNameTheGroupsDeclareHasItsBodyInTheBuiltTable) {
  auto table = build_command_table();
  for (auto name : command_names()) EXPECT_TRUE(table.built(name)) << name;
  EXPECT_EQ(table.find("not_a_command"), nullptr);
}

// The near misses differ from real names by case, a space, a separator, or a character too many or
// too few, so matching by prefix or ignoring case would be caught.
TEST(Dispatcher, RefusesNearMissesOfRealNames) {
  const char* misses[] = {"Open_server",
                          "open_server ",
                          "open-server",
                          "open",
                          "",
                          "OPEN_SERVER",
                          " open_server",
                          "open_serve",
                          "open_serverx",
                          "diagnostics_file_name",  // 21 characters
                          "list_server_versionss",  // 21 characters
                          "acknowledge_alpha_notices",
                          "abou",
                          "about\n"};
  for (const char* m : misses) EXPECT_FALSE(command_index(m).has_value()) << '"' << m << '"';
  // The explicit length of 6 keeps the zero byte in the view. Passed as a plain C string, the text
  // would end at "about", which is a real command, and the lookup would rightly succeed.
  EXPECT_FALSE(command_index(std::string_view("about\0", 6)).has_value());
  EXPECT_FALSE(command_index(std::string(200, 'a')).has_value());
}

TEST(Dispatcher, MatchingAllocatesNothing) {
  // The strings are built before counting starts because constructing the longer ones may itself
  // allocate.
  std::string probes[] = {"open_server",           "Open_server", "acknowledge_alpha_notice",
                          "diagnostics_file_name", "x",           std::string(40, 'z')};
  std::size_t found = 0;
  const std::size_t served = command_names().size();  // the list is built once, before counting
  testing_support::start_counting_allocations();
  for (int round = 0; round < 100; ++round)
    for (const auto& name : command_names()) found += command_index(name).has_value();
  for (const auto& p : probes) found += command_index(p).has_value();
  std::size_t seen = testing_support::stop_counting_allocations();
  EXPECT_EQ(seen, 0u);
  // Each of the 100 rounds finds every served name, and two of the six probes are real:
  // open_server and acknowledge_alpha_notice. The sum also shows that the lookups did their work
  // while nothing was allocated.
  EXPECT_EQ(found, 100u * served + 2u);
  // The counter itself works.
  testing_support::start_counting_allocations();
  // A count of zero would prove nothing if the counter were not hooked in, so one known allocation
  // must be seen. It is freed only after counting has stopped.
  auto* p = new int(1);
  seen = testing_support::stop_counting_allocations();
  delete p;
  EXPECT_EQ(seen, 1u);
}

namespace {

// Shared by both running calls, hence atomic. The test that uses it sets it to zero first, because
// a leftover count would let a lone call pass.
std::atomic<int> arrivals{0};

Task<void> rendezvous(Call& call) {
  // Each call waits until the other has started too: they only finish if they run side by side.
  ++arrivals;
  // The waiting loop runs through run_blocking so that it does not hold up the thread that has to
  // start the other call. The ten-second limit turns calls run one after the other into a failure
  // instead of a hang.
  co_await varn::async::run_blocking([] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (arrivals.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  });
  if (arrivals.load() < 2) throw std::runtime_error("the other call never started");
  Args args(call);
  call.reply.resolve(args.required("n", varn::json::read_integer<int>));
}

Task<void> reads_path(Call& call) {
  Args args(call);
  auto path = args.required("path", [](const varn::json::Value& v) { return varn::json::read_string(v); });
  auto heap = args.optional("heapMb", varn::json::read_integer<std::uint32_t>);
  varn::json::Value out = varn::json::Value::object();
  out["path"] = path;
  // Both arms are wrapped in a JSON value because the conditional operator needs a common type. An
  // absent heapMb and an explicit null both end up as null in the reply.
  out["heapMb"] = heap ? varn::json::Value(*heap) : varn::json::Value(nullptr);
  call.reply.resolve(out);
  co_return;
}

// The co_return is not reached, but it makes this function a coroutine. Without it the exception
// would leave the plain call itself, before any task existed, rather than come out of the task.
Task<void> throws(Call&) {
  throw std::runtime_error("exploded");
  co_return;
}

// Ends normally without touching the reply, so the dispatcher has to notice this and answer in its
// place.
Task<void> forgets_to_answer(Call&) { co_return; }

}  // namespace

TEST(Dispatcher, TwoCallsOfTheSameCommandRunTogetherAndEachSettlesItsOwnCall) {
  arrivals = 0;
  CommandTable table;
  table.install("list_files", &rendezvous);
  testing_support::Session s(std::move(table));
  s.send(R"({"id":1,"cmd":"list_files","args":{"n":10}})");
  s.send(R"({"id":2,"cmd":"list_files","args":{"n":20}})");
  auto lines = s.wait_for_lines(2);
  std::set<std::string> got(lines.begin(), lines.end());
  EXPECT_EQ(got, (std::set<std::string>{R"({"id":1,"ok":true,"value":10})", R"({"id":2,"ok":true,"value":20})"}));
}

// Calls 1 and 4 succeed despite an unknown key and a null optional. Calls 2 and 3 fail with
// different texts, one for a missing key and one for a wrong type, and both name the argument and
// the command.
TEST(Dispatcher, ArgumentsAreReadByTheCommandWithExactComplaintsAndExtraKeysIgnored) {
  CommandTable table;
  table.install("open_server", &reads_path);
  testing_support::Session s(std::move(table));
  s.send(R"({"id":1,"cmd":"open_server","args":{"path":"/srv/a","extra":true}})");
  s.send(R"({"id":2,"cmd":"open_server","args":{}})");
  s.send(R"({"id":3,"cmd":"open_server","args":{"path":5}})");
  s.send(R"({"id":4,"cmd":"open_server","args":{"path":"/x","heapMb":null}})");
  auto lines = s.wait_for_lines(4);
  std::set<std::string> got(lines.begin(), lines.end());
  EXPECT_TRUE(got.count(R"({"id":1,"ok":true,"value":{"path":"/srv/a","heapMb":null}})"));
  EXPECT_TRUE(got.count(
      R"({"id":2,"ok":false,"error":"invalid args `path` for command `open_server`: command open_server missing required key path"})"));
  EXPECT_TRUE(got.count(
      R"({"id":3,"ok":false,"error":"invalid args `path` for command `open_server`: invalid type: integer `5`, expected a string"})"));
  EXPECT_TRUE(got.count(R"({"id":4,"ok":true,"value":{"path":"/x","heapMb":null}})"));
}

TEST(Dispatcher, UnknownNamesNotBuiltCommandsAndFailingBodiesAllAnswerHonestly) {
  CommandTable table;
  table.install("about", &throws);
  table.install("system_information", &forgets_to_answer);
  EXPECT_FALSE(table.built("app_settings"));
  EXPECT_TRUE(table.built("about"));
  // Only names on the command list can be installed, so a misspelt registration throws at once
  // instead of leaving a handler that nothing can reach.
  EXPECT_THROW(table.install("abut", &throws), std::logic_error);
  testing_support::Session s(std::move(table));
  s.send(R"({"id":1,"cmd":"open_server ","args":{}})");
  s.send(R"({"id":2,"cmd":"app_settings","args":{}})");
  s.send(R"({"id":3,"cmd":"about","args":{}})");
  s.send(R"({"id":4,"cmd":"system_information","args":{}})");
  auto lines = s.wait_for_lines(4);
  auto by_id = testing_support::answers_by_id(lines);
  // The unknown name is echoed exactly as sent, and its trailing space explains the double space.
  // This error is a plain string, while the other three are structured records with a kind, title
  // and technical text.
  EXPECT_EQ(by_id[1]["error"], "Command open_server  not found");
  EXPECT_EQ(by_id[2]["error"]["kind"], "internal");
  EXPECT_EQ(by_id[2]["error"]["title"], "Something went wrong inside VARN");
  EXPECT_EQ(by_id[2]["error"]["technical"], "command app_settings is not built yet");
  EXPECT_EQ(by_id[3]["error"]["technical"], "command about failed: exploded");
  EXPECT_EQ(by_id[4]["error"]["technical"], "command system_information ended without an answer");
}
