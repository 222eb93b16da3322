// VarnError: the one error record every front-end command rejects with. Built as a chain:
//
//   return make_error(ErrorKind::notFound, ErrorComponent::app, "open folder")
//       .set_message("That folder isn't there", "It may have been moved ...")
//       .add_context("path", path);
//
// Serialised by serialize_error with its keys in byte order.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn/json/text.hpp"

namespace varn::platform {
class IoError;
}

namespace varn::desktop {

enum class ErrorKind {
  notFound,
  permissionDenied,
  diskSpace,
  network,
  corrupt,
  conflict,
  unsupported,
  invalid,
  timeout,
  internal,
};

enum class ErrorComponent {
  supervisor,
  backup,
  restore,
  java,
  provision,
  import,
  files,
  settings,
  schedule,
  updater,
  diagnostics,
  app,
};

enum class Remedy {
  retry,
  installJava,
  openServerFolder,
  openLogs,
  showDetails,
  exportDiagnostics,
  reviewEula,
  openLaunchSettings,
  freeDiskSpace,
  stopServer,
};

std::string_view kind_name(ErrorKind kind);
std::string_view default_title(ErrorKind kind);
std::string_view component_name(ErrorComponent component);
std::string_view remedy_name(Remedy remedy);
std::string_view remedy_label(Remedy remedy);

struct ErrorAction {
  std::string label;
  Remedy remedy;
  bool operator==(const ErrorAction&) const = default;
};

class VarnError {
 public:
  ErrorKind kind = ErrorKind::internal;
  ErrorComponent component = ErrorComponent::app;
  std::string operation;
  std::optional<std::string> server_id;
  std::string title;
  std::string explanation;
  std::vector<ErrorAction> actions;
  std::optional<std::string> technical;
  std::map<std::string, std::string> context;  // ordered by key, byte by byte

  VarnError& set_message(std::string_view new_title, std::string_view new_explanation) &;
  VarnError&& set_message(std::string_view new_title, std::string_view new_explanation) && {
    return std::move(set_message(new_title, new_explanation));
  }

  VarnError& add_context(std::string_view key, std::string_view value) &;
  VarnError& add_context(std::string_view key, const char* value) & {
    return add_context(key, std::string_view(value));
  }
  VarnError& add_context(std::string_view key, const std::string& value) & {
    return add_context(key, std::string_view(value));
  }
  VarnError& add_context(std::string_view key, std::uint64_t value) &;
  // A path is stored as its display text (ill-formed parts as U+FFFD).
  VarnError& add_context(std::string_view key, const std::filesystem::path& value) &;
  template <class V>
  VarnError&& add_context(std::string_view key, V&& value) && {
    return std::move(add_context(key, std::forward<V>(value)));
  }

  VarnError& add_action(Remedy remedy) &;
  VarnError&& add_action(Remedy remedy) && { return std::move(add_action(remedy)); }

  // The error's message, then ": " and the message of each nested cause, nearest first.
  VarnError& set_technical(const std::exception& error) &;
  // An operating-system error: its message ends in "(os error N)".
  VarnError& set_technical(const platform::IoError& error) &;
  // Technical text already put together by the caller.
  VarnError& set_technical_text(std::string_view text) &;
  template <class E>
  VarnError&& set_technical(const E& error) && {
    return std::move(set_technical(error));
  }
  VarnError&& set_technical_text(std::string_view text) && { return std::move(set_technical_text(text)); }
};

VarnError make_error(ErrorKind kind, ErrorComponent component, std::string_view operation);

// The JSON object for the front-end: nine keys, written in byte order.
json::Value serialize_error(const VarnError& error);

// The message chain of an exception and its nested causes, joined by ": ".
std::string error_chain_text(const std::exception& error);

}  // namespace varn::desktop
