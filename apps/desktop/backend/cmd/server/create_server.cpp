/*
 * Turns the create screen's answers into a server on disk and opens it. The spec is read through a
 * table of fields, then checked in order: the folder, the property values, and room in the
 * settings. Only then is the provisioning handed to run_blocking, sending progress events as it
 * goes. A refusal at any step ends the command through reject. From the checks on, the resolved
 * folder is used for provisioning, for the claim and for opening, not the spelling the caller
 * sent.
 */
#include "cmd/server/create_server.hpp"

#include <filesystem>
#include <limits>
#include <string>
#include <variant>

#include "cmd/server/open.hpp"
#include "cmd/server/sources.hpp"
#include "cmd/server/wording.hpp"
#include "core/outside.hpp"
#include "core/recorder.hpp"
#include "core/state.hpp"
#include "core/stored_values.hpp"
#include "core/wording.hpp"
#include "dispatch/args.hpp"
#include "dispatch/reject.hpp"
#include "notify/emitter.hpp"
#include "shared/server/properties_catalogue.hpp"
#include "shared/server/wording.hpp"
#include "varn/json/read.hpp"
#include "varn/log/log.hpp"
#include "varn/platform/paths.hpp"
#include "varn/settings/locations.hpp"
#include "varn/settings/server_list.hpp"

namespace fs = std::filesystem;

namespace varn::desktop::cmd {

namespace {

using json::Absent;
using json::Field;
using json::Value;
using provision::NewServerSpec;

std::string text(const Value& v) { return json::read_string(v); }

// The expression is pasted into a lambda whose parameters are s and v, so each row must use
// exactly those names.
#define VARN_SPEC_FIELD(key, expr)                                                          \
  Field<NewServerSpec> {                                                                    \
    key, [](NewServerSpec& s, const Value& v) { expr; }, Absent::required, Absent::required \
  }

// The order of the rows is part of the format, because the array form of the spec is read by
// position: a row added in the middle would shift every value after it. The integer types set the
// ranges, so a port of 70000 does not fit the 16 bits given to it.
const Field<NewServerSpec> kSpecFields[] = {
    VARN_SPEC_FIELD("directory", s.directory = fs::path(text(v))),
    VARN_SPEC_FIELD("source", s.source = read_server_source(v)),
    VARN_SPEC_FIELD("minecraftVersion", s.minecraftVersion = text(v)),
    VARN_SPEC_FIELD("levelName", s.levelName = text(v)),
    VARN_SPEC_FIELD("seed", s.seed = text(v)),
    VARN_SPEC_FIELD("port", s.port = json::read_integer<std::uint16_t>(v)),
    VARN_SPEC_FIELD("maxPlayers", s.maxPlayers = json::read_integer<std::uint32_t>(v)),
    VARN_SPEC_FIELD("motd", s.motd = text(v)),
    VARN_SPEC_FIELD("difficulty", s.difficulty = text(v)),
    VARN_SPEC_FIELD("gamemode", s.gamemode = text(v)),
    VARN_SPEC_FIELD("onlineMode", s.onlineMode = json::read_bool(v)),
    VARN_SPEC_FIELD("pvp", s.pvp = json::read_bool(v)),
    VARN_SPEC_FIELD("hardcore", s.hardcore = json::read_bool(v)),
    VARN_SPEC_FIELD("viewDistance", s.viewDistance = json::read_integer<std::uint32_t>(v)),
};

#undef VARN_SPEC_FIELD

std::string flag(bool value) { return value ? "true" : "false"; }

// The answers that would make a server Minecraft refuses, or a world folder outside the
// server folder, are refused with the settings screen's own words.
std::optional<VarnError> check_answers(const NewServerSpec& spec) {
  // Numbers and booleans become text because the check works on property values as text: port
  // 25565 is checked as "25565", pvp as "true" or "false". Each key must exist in the property
  // catalogue, since the lookup's result is dereferenced straight away.
  const std::pair<std::string_view, std::string> answers[] = {
      {"level-name", spec.levelName},
      {"level-seed", spec.seed},
      {"server-port", std::to_string(spec.port)},
      {"max-players", std::to_string(spec.maxPlayers)},
      {"motd", spec.motd},
      {"difficulty", spec.difficulty},
      {"gamemode", spec.gamemode},
      {"online-mode", flag(spec.onlineMode)},
      {"pvp", flag(spec.pvp)},
      {"hardcore", flag(spec.hardcore)},
      {"view-distance", std::to_string(spec.viewDistance)},
  };
  // The first refused answer in the order above ends the check, so the user hears of one problem
  // at a time.
  for (const auto& [key, value] : answers)
    if (auto refused = shared::check_property_value(*shared::find_property_spec(key), value))
      return refused_answer_error(*refused);
  // The level name has to pass a second check of its own, besides the one for its property value.
  if (auto refused = shared::level_name_refusal(spec.levelName)) return refused_answer_error(*refused);
  return std::nullopt;
}

}  // namespace

NewServerSpec read_new_server_spec(const Value& value) {
  return json::read_record<NewServerSpec>(value, "struct NewServerSpec", std::span(kSpecFields));
}

void emit_provision_progress(EventEmitter& emitter, std::uint64_t done, std::optional<std::uint64_t> total) {
  Value payload = Value::array();
  payload.push_back(done);
  // An unknown total is sent as null rather than left out, so the payload keeps two elements:
  // [4096, null].
  payload.push_back(total ? Value(*total) : Value(nullptr));
  (void)emitter.emit("provision:progress", payload);
}

async::Task<void> create_server(Call& call) {
  Args args(call);
  NewServerSpec spec = args.required("spec", read_new_server_spec);
  const auto heap_mb = args.optional("heapMb", json::read_integer<std::uint32_t>);
  AppState& state = call.app->state();

  if (path_too_long(spec.directory.native()))
    reject(record_error(state, path_too_long_error(ErrorComponent::provision, "create server")));
  // A relative folder would land wherever the program happens to run from.
  if (!spec.directory.is_absolute()) {
    reject(record_error(state, relative_folder_error(spec.directory)));
  }
  // Links and ".." are resolved first, so no spelling of the program's own folder gets past the guard.
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(spec.directory, ec);
  // On failure weakly_canonical gives back an empty path, so the folder is normalised by its text
  // alone: "/srv/a/../b" becomes "/srv/b", with links left unresolved.
  if (ec) folder = spec.directory.lexically_normal();
  if (settings::is_inside_install_dir(folder)) {
    // The guard tests the resolved folder, but the error names the one the caller sent, which the
    // user will recognise.
    reject(record_error(state, shared::install_folder_refusal().add_context("path", spec.directory)));
  }
  // Stored in the settings file, the folder must be writable as text.
  if (!platform::path_utf8(folder)) reject(record_error(state, unstorable_folder_error("create server", folder)));
  if (auto refused = check_answers(spec)) reject(record_error(state, std::move(*refused)));
  // Must come before the work below is built, because that copies the spec and provisions whatever
  // folder it holds.
  spec.directory = folder;
  // Before anything is downloaded: the new server's entry must fit in the settings.
  const bool room = change_would_fit(*state.lock_settings(), [&](settings::Settings& changed) {
    // Tried with the largest 32-bit heap, 4294967295, so a real heap value never needs more digits
    // than the trial had.
    settings::touch_server(changed, folder).heap_mb = std::numeric_limits<std::uint32_t>::max();
  });
  if (!room) reject(record_error(state, settings_full_error("create server")));

  using Provisioned = std::variant<provision::CreatedServer, provision::ProvisionError>;
  std::optional<Provisioned> provisioned;
  try {
    // The captures are copies, so the work does not refer back to this coroutine's locals.
    auto work = [services = state.outside().server_downloads, spec, app = call.app]() -> Provisioned {
      // Two creations for one folder run one after the other, so the second finds it taken.
      FolderClaims::Claim claim = app->state().creation_claims().claim(settings::make_directory_key(spec.directory));
      // A provisioning failure is returned as a value, which keeps its type for the wording chosen
      // below; any other exception leaves the work and is reported as an internal error.
      try {
        EventEmitter& emitter = app->emitter();
        return provision::provision_server(services, spec,
                                           [&emitter](std::uint64_t done, std::optional<std::uint64_t> total) {
                                             emit_provision_progress(emitter, done, total);
                                           });
      } catch (const provision::ProvisionError& e) {
        return e;
      }
    };
    provisioned.emplace(co_await async::run_blocking(std::move(work)));
  } catch (const std::exception& e) {
    reject(make_error(ErrorKind::internal, ErrorComponent::provision, "create server")
               .set_technical_text(error_chain_text(e)));
  }
  if (auto* failed = std::get_if<provision::ProvisionError>(&*provisioned)) {
    reject(record_error(state, creation_failed_error(*failed, provision_error_text(*failed))));
  }
  log::info(kServerLogTarget, "created a new server",
            {{"directory", platform::path_display(std::get<provision::CreatedServer>(*provisioned).folder)}});

  // The heap goes along as the caller gave it, empty when the argument was absent.
  auto attaching = attach_server(call.app, folder, heap_mb);
  shared::ServerSummary opened = or_reject(co_await std::move(attaching));
  call.reply.resolve(shared::serialize_server_summary(opened));
}

}  // namespace varn::desktop::cmd
