#include "cmd/files/commands.hpp"

#include <optional>

#include "cmd/files/files_error.hpp"
#include "cmd/files/operations.hpp"
#include "core/opener.hpp"
#include "core/recorder.hpp"
#include "core/state.hpp"
#include "core/wording.hpp"
#include "dispatch/args.hpp"
#include "dispatch/reject.hpp"
#include "shared/server/properties_catalogue.hpp"
#include "varn/async/own_thread.hpp"
#include "varn/log/log.hpp"
#include "varn/platform/free_space.hpp"
#include "varn/platform/heap.hpp"
#include "varn/platform/unicode.hpp"

namespace varn::desktop::cmd {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFilesLogTarget = "varn_desktop::cmd::files";
// A listing from which on the heap is handed back afterwards.
constexpr std::size_t kLargeListing = 10'000;

// What a blocking job hands back to its command: the answer, or the error to reject with and
// whether it goes through the error recorder first.
struct Outcome {
  json::Value value;
  std::optional<json::Text> text;  // the answer as JSON text, in place of `value`
  std::optional<VarnError> error;
  bool record = false;
};

Outcome answer(json::Value value) { return Outcome{std::move(value), std::nullopt, std::nullopt, false}; }
Outcome answer_text(json::Text text) { return Outcome{nullptr, std::move(text), std::nullopt, false}; }
Outcome refuse(VarnError error, bool record = false) {
  return Outcome{nullptr, std::nullopt, std::move(error), record};
}

void settle(Call& call, Outcome outcome) {
  if (!outcome.error) {
    if (outcome.text) {
      call.reply.resolve_text(std::move(*outcome.text));
    } else {
      call.reply.resolve(std::move(outcome.value));
    }
    return;
  }
  if (outcome.record) reject(record_error(call.app->state(), std::move(*outcome.error)));
  reject(std::move(*outcome.error));
}

VarnError too_long_path(const Call& call, bool record) {
  VarnError error = path_too_long_error(ErrorComponent::files, "access file");
  return record ? record_error(call.app->state(), std::move(error)) : error;
}

std::string text_argument(const Call& call, std::string_view key) {
  return Args(call).required(key, [](const json::Value& v) { return json::read_string(v); });
}

// A path argument: one longer than the system takes is refused before any work, recorded where
// the command records its file failures.
std::string path_argument(const Call& call, std::string_view key, bool record = false) {
  return Args(call).required_path(key, [&] { return too_long_path(call, record); });
}

std::vector<std::string> paths_argument(const Call& call, std::string_view key, bool record = false) {
  return Args(call).required_paths(key, [&] { return too_long_path(call, record); });
}

// The job of a command runs on the blocking pool: every file operation may wait on the disk.
// With `walk_operation` a failed job is that operation's internal error; without, the failure
// is the dispatcher's to word.
template <class Job>
async::Task<void> run_job(Call& call, Job job, std::optional<std::string_view> walk_operation = std::nullopt) {
  if (!walk_operation) {
    Outcome outcome = co_await async::run_blocking(std::move(job));
    settle(call, std::move(outcome));
    co_return;
  }
  std::optional<Outcome> outcome;
  std::string failure;
  try {
    outcome = co_await async::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!outcome) reject(failed_job_error(*walk_operation, failure));
  settle(call, std::move(*outcome));
}

// A read of one file's contents stops waiting after this: a file on a mount that has stopped
// answering would hold its call, and the end of the program, for ever. The read itself goes on
// on a thread of its own, and what it finds then is dropped.
constexpr auto kReadDeadline = std::chrono::seconds(10);

template <class Job>
async::Task<void> run_read_job(Call& call, Job job, std::string_view operation) {
  std::optional<Outcome> outcome = co_await async::run_on_own_thread_until(std::move(job),
                                                                           async::Clock::now() + kReadDeadline);
  if (!outcome) reject(unanswered_read_error(operation, kReadDeadline));
  settle(call, std::move(*outcome));
}

// The level-name of server.properties as the server reads it; "world" when it is missing or
// blank or the file cannot be read. A name leading outside is kept as shown: the sandbox
// refuses to measure it.
std::string configured_world_name(const fs::path& folder) {
  auto properties = shared::read_server_properties(folder);
  if (!properties) return "world";
  const std::string* level = server::find_property(*properties, "level-name");
  if (!level || platform::trim_white_space(*level).empty()) return "world";
  return *level;
}

}  // namespace

async::Task<void> list_files(Call& call) {
  auto path = path_argument(call, "path");
  AppState& state = call.app->state();
  auto job = [&state, path]() -> Outcome {
    auto box = open_files_sandbox(state);
    if (!box) return refuse(std::move(box).error());
    std::string text;
    bool large = false;
    {
      auto entries = list_server_folder(*box, path);
      if (!entries) return refuse(files_user_error(entries.error(), "that folder"));
      large = entries->size() >= kLargeListing;
      text = file_entries_json(*entries);
    }
    // The records are freed: the heap gives their memory back (the text is a mapping of its
    // own, unmapped once it has been written out).
    if (large) platform::release_free_heap();
    return answer_text(json::Text::written(std::move(text)));
  };
  co_await run_job(call, std::move(job));
}

async::Task<void> read_file(Call& call) {
  auto path = path_argument(call, "path");
  AppState& state = call.app->state();
  auto job = [&state, path]() -> Outcome {
    auto box = open_files_sandbox(state);
    if (!box) return refuse(std::move(box).error());
    auto file = read_server_text_file(*box, path);
    if (!file) return refuse(files_user_error(file.error(), "that file"));
    return answer(serialize_text_file(*file));
  };
  co_await run_read_job(call, std::move(job), "read file");
}

async::Task<void> write_file(Call& call) {
  auto path = path_argument(call, "path", true);
  auto contents = text_argument(call, "contents");
  AppState& state = call.app->state();
  auto job = [&state, path, contents]() -> Outcome {
    auto box = open_files_sandbox(state);
    if (!box) return refuse(std::move(box).error());
    auto written = write_server_file(*box, path, contents);
    if (!written) return refuse(files_user_error(written.error(), "that file"), true);
    return answer(nullptr);
  };
  co_await run_job(call, std::move(job));
}

async::Task<void> create_folder(Call& call) {
  auto path = path_argument(call, "path", true);
  AppState& state = call.app->state();
  auto job = [&state, path]() -> Outcome {
    auto box = open_files_sandbox(state);
    if (!box) return refuse(std::move(box).error());
    auto made = create_server_folder_entry(*box, path);
    if (!made) return refuse(files_user_error(made.error(), "that folder"), true);
    return answer(nullptr);
  };
  co_await run_job(call, std::move(job));
}

async::Task<void> rename_path(Call& call) {
  auto from = path_argument(call, "from", true);
  auto to = path_argument(call, "to", true);
  AppState& state = call.app->state();
  auto job = [&state, from, to]() -> Outcome {
    auto box = open_files_sandbox(state);
    if (!box) return refuse(std::move(box).error());
    auto moved = move_server_entry(*box, from, to);
    if (!moved) return refuse(files_user_error(moved.error(), "that file"), true);
    return answer(nullptr);
  };
  co_await run_job(call, std::move(job));
}

async::Task<void> delete_paths(Call& call) {
  auto paths = paths_argument(call, "paths", true);
  AppState& state = call.app->state();
  auto job = [&state, paths]() -> Outcome {
    auto box = open_files_sandbox(state);
    if (!box) return refuse(std::move(box).error());
    for (const auto& path : paths) {
      // Logged before the attempt, so a path that then fails is on record too.
      log::info(kFilesLogTarget, "deleting from the server folder", {{"path", path}});
      auto removed = delete_server_entry(*box, path);
      if (!removed) return refuse(files_user_error(removed.error(), path), true);
    }
    return answer(nullptr);
  };
  co_await run_job(call, std::move(job));
}

async::Task<void> import_files(Call& call) {
  auto sources = paths_argument(call, "sources", true);
  auto directory = path_argument(call, "directory", true);
  AppState& state = call.app->state();
  auto job = [&state, sources, directory]() -> Outcome {
    auto box = open_files_sandbox(state);
    if (!box) return refuse(std::move(box).error());
    json::Value imported = json::Value::array();
    for (const auto& source : sources) {
      auto path = import_server_file(*box, source, directory, state.dialog_choices());
      if (!path) return refuse(files_user_error(path.error(), source), true);
      imported.push_back(std::move(*path));
    }
    return answer(std::move(imported));
  };
  co_await run_job(call, std::move(job));
}

async::Task<void> export_file(Call& call) {
  auto path = path_argument(call, "path");
  auto destination = path_argument(call, "destination");
  AppState& state = call.app->state();
  auto job = [&state, path, destination]() -> Outcome {
    auto box = open_files_sandbox(state);
    if (!box) return refuse(std::move(box).error());
    auto exported = export_server_file(*box, path, destination, state.dialog_choices());
    if (!exported) return refuse(std::move(exported.error().error), exported.error().record);
    return answer(nullptr);
  };
  co_await run_job(call, std::move(job));
}

async::Task<void> preview_image(Call& call) {
  auto path = path_argument(call, "path");
  AppState& state = call.app->state();
  auto job = [&state, path]() -> Outcome {
    auto box = open_files_sandbox(state);
    if (!box) return refuse(std::move(box).error());
    auto encoded = preview_server_image(*box, path);
    if (!encoded) return refuse(std::move(encoded).error());
    return answer(std::move(*encoded));
  };
  co_await run_read_job(call, std::move(job), "preview image");
}

async::Task<void> open_server_folder(Call& call) {
  AppState& state = call.app->state();
  auto job = [&state]() -> Outcome {
    auto folder = state.require_open_server_dir();
    if (!folder) return refuse(std::move(folder).error());
    if (auto failed = open_in_explorer(*folder, state.file_manager_program())) return refuse(std::move(*failed));
    return answer(nullptr);
  };
  co_await run_job(call, std::move(job));
}

async::Task<void> search_files(Call& call) {
  auto query = text_argument(call, "query");
  AppState& state = call.app->state();
  auto job = [&state, query]() -> Outcome {
    auto box = open_files_sandbox(state);
    if (!box) return refuse(std::move(box).error());
    return answer(serialize_file_entries(search_server_folder(*box, query, SEARCH_RESULT_LIMIT)));
  };
  co_await run_job(call, std::move(job), "search");
}

async::Task<void> disk_usage(Call& call) {
  AppState& state = call.app->state();
  auto job = [&state]() -> Outcome {
    auto folder = state.require_open_server_dir();
    if (!folder) return refuse(std::move(folder).error());
    std::string world = configured_world_name(*folder);
    auto box = open_files_sandbox_at(*folder);
    if (!box) return refuse(std::move(box).error());
    auto free_space = [&folder]() -> std::optional<std::uint64_t> {
      auto free = platform::query_free_space(*folder);
      if (!free) return std::nullopt;
      return *free;
    };
    return answer(serialize_disk_usage(measure_disk_usage(*box, std::move(world), free_space)));
  };
  co_await run_job(call, std::move(job), "measure disk usage");
}

}  // namespace varn::desktop::cmd
