/*
 * Pins how scheduled tasks are read from JSON and written back, with exact text on both sides. The
 * first test reads tasks, triggers and actions given as objects or as positional arrays, compares
 * them with values built by hand and checks the text they serialize to. The second feeds malformed
 * JSON through the same readers and compares the reported message word for word, so a change in
 * the wording or in the order in which faults are found shows up here.
 */
#include "varn/settings/schedule.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

namespace varn::settings {
namespace {

using json::parse;
using testing::message_of;

TEST(ScheduledTaskRead, ReadsObjectAndArrayFormsAndWritesEveryKeyBack) {
  // The members come in mixed order, and two do not belong to their variant: label on a restart
  // and hour on an every trigger. Both are ignored on reading and so are absent from the text
  // written below.
  ScheduledTask t = deserialize_scheduled_task(parse(
      R"({"x": 1, "action": {"type": "restart", "label": "ignored"}, "trigger": {"minutes": 10, "type": "every", "hour": 3},
          "enabled": true, "name": "n", "id": "a"})"));
  EXPECT_EQ(t,
            (ScheduledTask{"a", "n", true, Trigger{Trigger::Every{10}}, Action{Action::Restart{}}, {}, std::nullopt}));
  // The written key order is fixed and does not follow the input. warnMinutes appears as [] and
  // lastRunMs as null although the input left both out.
  EXPECT_EQ(serialize_scheduled_tasks({t}),
            R"([{"id":"a","name":"n","enabled":true,"trigger":{"type":"every","minutes":10},)"
            R"("action":{"type":"restart"},"warnMinutes":[],"lastRunMs":null}])");

  // In the array form position alone decides the member: id, name, enabled, trigger, action,
  // warnMinutes, lastRunMs. Nested arrays put the variant's tag first. The warning list keeps its
  // order and its repeated 5.
  ScheduledTask a = deserialize_scheduled_task(
      parse(R"(["b", "m", false, ["daily", 4, 0], ["command", "say hi"], [5, 5, 1], 7])"));
  EXPECT_EQ(a, (ScheduledTask{
                   "b", "m", false, Trigger{Trigger::Daily{4, 0}}, Action{Action::Command{"say hi"}}, {5, 5, 1}, 7}));
  EXPECT_EQ(serialize_scheduled_tasks({a}),
            R"([{"id":"b","name":"m","enabled":false,"trigger":{"type":"daily","hour":4,"minute":0},)"
            R"("action":{"type":"command","command":"say hi"},"warnMinutes":[5,5,1],"lastRunMs":7}])");
  EXPECT_EQ(deserialize_schedule_action(parse(R"(["backup", "nightly"])")), (Action{Action::Backup{"nightly"}}));
  // Reading does not hold hour and minute to a time of day: 24 and 99 come back as given, so code
  // that uses a trigger cannot rely on the reader for those limits.
  EXPECT_EQ(deserialize_schedule_trigger(parse(R"({"type": "daily", "hour": 24, "minute": 99})")),
            (Trigger{Trigger::Daily{24, 99}}));
  // This is the largest value an unsigned 32-bit number holds; the next test expects 4294967296 to
  // be refused.
  EXPECT_EQ(deserialize_schedule_trigger(parse(R"({"type": "every", "minutes": 4294967295})")),
            (Trigger{Trigger::Every{4294967295u}}));
  EXPECT_EQ(serialize_scheduled_tasks({}), "[]");
}

TEST(ScheduledTaskRead, ReportsEachFaultWithItsMessage) {
  // The base holds the required members except the trigger, so with_trigger varies just that one
  // value.
  const std::string base = R"("id": "a", "name": "n", "enabled": true, "action": {"type": "restart"})";
  auto with_trigger = [&](const std::string& trigger) { return "{" + base + R"(, "trigger": )" + trigger + "}"; };
  const std::string every = R"("trigger": {"type": "every", "minutes": 1})";
  // The extra member comes last, so for enabled and name it repeats a key that base already has.
  // The expected messages name the later value, 1 or null, and not the valid one before it.
  auto with = [&](const std::string& member) { return "{" + base + ", " + every + ", " + member + "}"; };
  auto with_action = [&](const std::string& action) {
    return R"({"id": "a", "name": "n", "enabled": true, )" + every + R"(, "action": )" + action + "}";
  };
  struct Case {
    std::string json;
    const char* message;
  };
  // Array lengths need care. For triggers and actions the tag is not counted, so ["daily", 4] has
  // length 1. For a short task array the number is the position of the missing element complained
  // about: three elements give 3, while five and six both give 6, because a missing warnMinutes at
  // position 5 is passed over.
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected struct ScheduledTask"},
      {R"({"name": "n"})", "missing field `id`"},
      {R"({"id": "a", "name": "n", "trigger": {"type": "every", "minutes": 1}, "action": {"type": "restart"}})",
       "missing field `enabled`"},
      {with(R"("enabled": 1)"), "invalid type: integer `1`, expected a boolean"},
      {with(R"("name": null)"), "invalid type: null, expected a string"},
      {with(R"("warnMinutes": null)"), "invalid type: null, expected a sequence"},
      {with(R"("warnMinutes": [-1])"), "invalid value: integer `-1`, expected u32"},
      {with(R"("lastRunMs": -1)"), "invalid value: integer `-1`, expected u64"},
      {with(R"("lastRunMs": "5")"), R"(invalid type: string "5", expected u64)"},
      {with_trigger(R"({"type": "every", "minutes": 4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {with_trigger(R"({"type": "every", "minutes": -1})"), "invalid value: integer `-1`, expected u32"},
      {with_trigger(R"({"type": "every", "minutes": 5.0})"), "invalid type: floating point `5.0`, expected u32"},
      {with_trigger(R"({"type": "every", "minutes": 1e3})"), "invalid type: floating point `1000.0`, expected u32"},
      {with_trigger(R"({"type": "every", "minutes": "5"})"), R"(invalid type: string "5", expected u32)"},
      {with_trigger(R"({"type": "every"})"), "missing field `minutes`"},
      {with_trigger(R"({"minutes": 5})"), "missing field `type`"},
      {with_trigger("[]"), "missing field `type`"},
      {with_trigger(R"({"type": 3})"), "invalid type: integer `3`, expected variant identifier"},
      {with_trigger(R"({"type": "Every"})"), "unknown variant `Every`, expected `every` or `daily`"},
      {with_trigger(R"("every")"), R"(invalid type: string "every", expected internally tagged enum Trigger)"},
      {with_trigger(R"(["every"])"), "invalid length 0, expected struct variant Trigger::Every with 1 element"},
      {with_trigger(R"(["daily", 4])"), "invalid length 1, expected struct variant Trigger::Daily with 2 elements"},
      {with_trigger(R"(["every", 1, 2])"), "invalid length 2, expected 1 element in sequence"},
      {with_trigger(R"(["daily", 1, 2, 3])"), "invalid length 3, expected 2 elements in sequence"},
      {with_action("null"), "invalid type: null, expected internally tagged enum Action"},
      {with_action(R"({"type": "Restart"})"),
       "unknown variant `Restart`, expected one of `restart`, `backup`, `command`"},
      {with_action(R"({"type": "backup"})"), "missing field `label`"},
      {with_action(R"(["backup"])"), "invalid length 0, expected struct variant Action::Backup with 1 element"},
      {with_action(R"(["command"])"), "invalid length 0, expected struct variant Action::Command with 1 element"},
      {with_action(R"(["restart", 1])"), "invalid length 1, expected 0 elements in sequence"},
      {with_action(R"(["backup", "a", "b"])"), "invalid length 2, expected 1 element in sequence"},
      {with_action(R"({"type": "command", "command": 5})"), "invalid type: integer `5`, expected a string"},
      {R"(["a", "n", true, ["every", 1], ["restart"]])",
       "invalid length 6, expected struct ScheduledTask with 7 elements"},
      {R"(["a", "n", true, ["every", 1], ["restart"], []])",
       "invalid length 6, expected struct ScheduledTask with 7 elements"},
      {R"(["a", "n", true])", "invalid length 3, expected struct ScheduledTask with 7 elements"},
      {R"(["a", "n", true, ["every", 1], ["restart"], [], null, 0])",
       "invalid length 8, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    // The input is printed on failure because all rows share this one assertion.
    EXPECT_EQ(message_of([&] { deserialize_scheduled_task(parse(c.json)); }), c.message) << c.json;
  }
  // A list does not skip a bad element: the element's own message comes out, with no position
  // added.
  EXPECT_EQ(message_of([] { deserialize_scheduled_tasks(parse("{}")); }), "invalid type: map, expected a sequence");
  EXPECT_EQ(message_of([] { deserialize_scheduled_tasks(parse("[1]")); }),
            "invalid type: integer `1`, expected struct ScheduledTask");
}

}  // namespace
}  // namespace varn::settings
