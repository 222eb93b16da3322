/*
 * Shows and saves the open server's server.properties. A read takes the file's values and lays
 * them over the catalogue, so the front-end gets one view per catalogue entry, in catalogue order.
 * A save reads the file again, applies the checked changes to that copy in memory, writes it back
 * and answers with a freshly built server summary. Both need an open server and take the folder
 * from the application state, not from the caller. File work goes through the two blocking
 * helpers, which turn a worker's exception into an ordinary error value.
 */
#include "cmd/server/properties_commands.hpp"

#include <string>
#include <utility>
#include <vector>

#include "cmd/server/open.hpp"
#include "cmd/server/wording.hpp"
#include "core/recorder.hpp"
#include "core/state.hpp"
#include "core/wording.hpp"
#include "dispatch/args.hpp"
#include "dispatch/reject.hpp"
#include "shared/server/properties_catalogue.hpp"
#include "varn/log/log.hpp"
#include "varn/settings/server_list.hpp"

namespace fs = std::filesystem;

namespace varn::desktop::cmd {

namespace {

using Changes = std::vector<std::pair<std::string, std::string>>;

// Accepts only a JSON object whose values read as strings, so a number or boolean property has to
// arrive as text, such as "20" or "true".
Changes read_changes(const json::Value& value) {
  if (!value.is_object()) json::fail_invalid_type(value, "a map");
  Changes changes;
  for (auto it = value.begin(); it != value.end(); ++it) changes.emplace_back(it.key(), json::read_string(it.value()));
  return changes;
}

// Returns a copy, so the result does not depend on how long the properties live. A key that is
// present with an empty value yields the empty text, not the fallback.
std::string value_or(const server::ServerProperties& properties, std::string_view key, std::string_view fallback) {
  const std::string* value = server::find_property(properties, key);
  return value ? *value : std::string(fallback);
}

// Reading and writing server.properties block on the file system: both run on the blocking pool.
async::Task<Result<server::ServerProperties>> read_properties_blocking(fs::path folder) {
  try {
    auto work = [folder] { return shared::read_server_properties(folder); };
    co_return co_await async::run_blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return make_error(ErrorKind::internal, ErrorComponent::settings, "read server.properties")
        .set_technical_text(error_chain_text(e));
  }
}

// A worker's exception is reported as an IoError of kind other, so the caller has a single failure
// path for both a refused write and a broken worker.
async::Task<platform::IoStatus> write_properties_blocking(server::ServerProperties properties, fs::path file) {
  try {
    auto work = [properties = std::move(properties), file] { return server::write_properties(properties, file); };
    co_return co_await async::run_blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return platform::IoError::custom(platform::IoErrorKind::other, error_chain_text(e));
  }
}

}  // namespace

// An IoStatus holds an error when it is set, so an empty one means success.
std::optional<VarnError> properties_file_error(const platform::IoStatus& written, AppState& state) {
  if (!written) return std::nullopt;
  return record_error(
      state, io_user_error(*written, ErrorComponent::settings, "save server.properties", "the server's settings file"));
}

async::Task<void> server_properties(Call& call) {
  auto folder = or_reject(call.app->state().require_open_server_dir());
  auto reading = read_properties_blocking(folder);
  server::ServerProperties properties = or_reject(co_await std::move(reading));
  json::Value views = json::Value::array();
  // A key missing from the file shows its catalogue default. Keys the catalogue lacks are not
  // sent.
  for (const shared::PropertySpec& spec : shared::property_catalogue())
    views.push_back(shared::property_view_to_json(spec, value_or(properties, spec.key, spec.default_value)));
  call.reply.resolve(std::move(views));
}

async::Task<void> save_server_properties(Call& call) {
  const Changes changes = Args(call).required("changes", read_changes);
  AppState& state = call.app->state();
  const fs::path folder = or_reject(state.require_open_server_dir());
  auto reading = read_properties_blocking(folder);
  server::ServerProperties properties = or_reject(co_await std::move(reading));

  // Every change is checked before anything is written: one refusal leaves the file as it was.
  for (const auto& [key, value] : changes) {
    // Only catalogue keys can be changed; an unknown one ends the command before the write.
    const shared::PropertySpec* spec = shared::find_property_spec(key);
    if (!spec) reject(record_error(state, unknown_key_error(key)));
    auto refused = shared::check_property_value(*spec, value);
    // A world outside the server folder is refused as the create screen refuses it.
    if (!refused && key == "level-name") refused = shared::level_name_refusal(value);
    if (refused) reject(record_error(state, refused_value_error(*refused)));
    // Changes only the copy in memory. With an empty set of changes the loop does nothing and the
    // file is still written.
    server::set_property(properties, key, value);
  }

  auto writing = write_properties_blocking(std::move(properties), folder / "server.properties");
  platform::IoStatus written = co_await std::move(writing);
  if (auto failed = properties_file_error(written, state)) reject(*failed);
  log::info(kServerLogTarget, "server.properties updated", {{"count", changes.size()}});

  // The file is written by now; the rest only gathers what the summary needs.
  auto identifying = identify_folder(folder);
  server::ServerIdentity identified = or_reject(co_await std::move(identifying));
  auto discovering = discover_java();
  std::vector<java::JavaInstallation> discovered = or_reject(co_await std::move(discovering));

  // The id and name are copied out under the lock, because the entry pointer belongs to the
  // settings and the lock must not be held across the next co_await.
  std::optional<std::string> id;
  std::string name;
  {
    auto s = state.lock_settings();
    if (const settings::ServerEntry* entry = settings::find_server(*s, folder)) {
      id = entry->id;
      name = entry->name;
    }
  }
  // A folder without a settings entry keeps an empty id and is named after its last real
  // component: "/srv/games/survival/" gives "survival", as the empty part after the trailing slash
  // is skipped, while "/" gives an empty name.
  if (!id) {
    fs::path last;
    for (const auto& part : folder)
      if (!part.empty() && part != folder.root_path() && part != folder.root_directory()) last = part;
    name = last.empty() ? std::string() : platform::path_display(last);
  }
  auto reading_eula = read_eula_word(folder);
  std::string eula = co_await std::move(reading_eula);
  call.reply.resolve(shared::serialize_server_summary(
      shared::build_server_summary(identified, std::move(eula), discovered, id, name)));
}

}  // namespace varn::desktop::cmd
