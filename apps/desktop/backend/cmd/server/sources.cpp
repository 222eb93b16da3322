/*
 * Answers two questions of the create screen: which server software can be chosen, and which
 * Minecraft versions one choice offers. The list of sources is built in memory from the
 * provisioning library's enum, followed by a fixed table of loaders shown as unavailable. The list
 * of versions runs as blocking work off the coroutine, and its failure comes back as a value,
 * which is recorded and worded for the user. The id sent out for an available source is the text
 * read_server_source accepts back.
 */
#include "cmd/server/sources.hpp"

#include <array>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/server/wording.hpp"
#include "core/outside.hpp"
#include "core/recorder.hpp"
#include "core/state.hpp"
#include "core/wording.hpp"
#include "dispatch/args.hpp"
#include "dispatch/reject.hpp"
#include "varn/json/read.hpp"
#include "varn/platform/unicode.hpp"
#include "varn/provision/sources.hpp"

namespace varn::desktop::cmd {

namespace {

// Both members are views, so an entry must be built from text that outlives it, as the string
// literals below do.
struct Planned {
  std::string_view label;
  std::string_view description;
};

// The label also yields the option's id, lower-cased when the list is built: "NeoForge" becomes
// "neoforge". These ids are not values of ServerSource, so read_server_source refuses them.
constexpr std::array<Planned, 3> kPlannedSources = {{
    {"Fabric", "Lightweight mod loader, popular for performance mods."},
    {"Forge", "The long-established mod loader for large modpacks."},
    {"NeoForge", "The current fork of Forge."},
}};

// Builds one row of the list. A null unavailable_reason becomes JSON null rather than a missing
// key, so available and planned rows have the same shape.
json::Value source_option(std::string id, std::string_view label, std::string_view description, bool recommended,
                          bool available, const char* unavailable_reason) {
  json::Value o = json::Value::object();
  o["id"] = std::move(id);
  o["label"] = std::string(label);
  o["description"] = std::string(description);
  o["recommended"] = recommended;
  o["available"] = available;
  o["unavailableReason"] = unavailable_reason ? json::Value(unavailable_reason) : json::Value(nullptr);
  return o;
}

// The switch has no default, so a new source needs its own case here; without one it would be
// listed with the empty description returned at the end.
std::string_view source_description(provision::ServerSource source) {
  switch (source) {
    case provision::ServerSource::Paper:
      return "Vanilla gameplay with much better performance, plugin support, and the configuration VARN needs for "
             "detailed monitoring. Recommended.";
    case provision::ServerSource::Vanilla:
      return "Mojang's own server, exactly as shipped. No plugins, and no way for VARN to read in-game performance "
             "data.";
  }
  return "";
}

}  // namespace

provision::ServerSource read_server_source(const json::Value& value) {
  // The type is checked first, so a number or null is reported as a wrong type and not as an
  // unknown source name.
  if (!value.is_string()) json::fail_invalid_type(value, "a string");
  return json::read_enum(value, provision::source_id);
}

std::string provision_error_text(const provision::ProvisionError& error) {
  std::string text = error.message();
  // A message "a" with the causes "b" and "c" gives "a: b: c", in the order causes() holds them.
  for (const std::string& cause : error.causes()) text += ": " + cause;
  return text;
}

async::Task<void> list_server_sources(Call& call) {
  json::Value list = json::Value::array();
  // Walks the enum itself, so a source added to provision::source_id is offered without a change
  // here. Paper alone is marked as recommended.
  for (auto source : json::enum_values(provision::source_id))
    list.push_back(source_option(std::string(provision::source_id(source)), provision::source_name(source),
                                 source_description(source), source == provision::ServerSource::Paper, true, nullptr));
  for (const Planned& planned : kPlannedSources)
    list.push_back(source_option(platform::to_lower(planned.label), planned.label, planned.description, false, false,
                                 "Coming in a later version of VARN"));
  call.reply.resolve(std::move(list));
  co_return;
}

async::Task<void> list_server_versions(Call& call) {
  const provision::ServerSource source = Args(call).required("source", read_server_source);
  AppState& state = call.app->state();
  using Listed = std::variant<std::vector<server::VersionOption>, provision::ProvisionError>;
  std::optional<Listed> listed;
  try {
    // The download services are captured by value and the source is copied, so the work does not
    // reach into the application state while it runs.
    auto work = [services = state.outside().server_downloads, source]() -> Listed {
      // A provisioning error is turned into a result here, which keeps it apart from any other
      // exception: the first gets wording the user can act on, the second is reported as internal.
      try {
        return provision::list_versions(services, source);
      } catch (const provision::ProvisionError& e) {
        return e;
      }
    };
    listed.emplace(co_await async::run_blocking(std::move(work)));
  } catch (const std::exception& e) {
    // The code after this block dereferences listed, which is still empty here, so it relies on
    // reject not returning.
    reject(make_error(ErrorKind::internal, ErrorComponent::provision, "list versions")
               .set_technical_text(error_chain_text(e)));
  }
  if (auto* failed = std::get_if<provision::ProvisionError>(&*listed)) {
    reject(record_error(state, versions_unreachable_error(*failed, provision_error_text(*failed))));
  }
  json::Value list = json::Value::array();
  // The variant has two alternatives and the error was dealt with above, so index 0 is sure to
  // hold the versions, possibly none.
  for (const auto& option : std::get<0>(*listed)) {
    json::Value row = json::Value::object();
    row["minecraftVersion"] = option.minecraft_version;
    row["stable"] = option.stable;
    list.push_back(std::move(row));
  }
  call.reply.resolve(std::move(list));
}

}  // namespace varn::desktop::cmd
