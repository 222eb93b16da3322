/*
 * Builds the error record, fills it step by step and turns it into JSON. make_error sets the kind,
 * component, operation and a stock title; the setters then replace or add to fields and return the
 * same object, so calls can be chained. The functions from enum to text supply both the
 * identifiers sent to the front end and the English wording, and serialize_error draws on them.
 * Nested exceptions are flattened into one technical text.
 */
#include "core/error.hpp"

#include "varn/platform/io_error.hpp"
#include "varn/platform/paths.hpp"

namespace varn::desktop {
namespace {

// Follows the causes by recursion: rethrow_if_nested throws the stored cause, and the handler
// appends it and goes one level deeper. An outer "save failed" with a nested "disk full" gives
// "save failed: disk full". A cause that is not a std::exception has no message to read, so the
// chain ends before it.
void append_chain(std::string& out, const std::exception& error) {
  out += error.what();
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    out += ": ";
    // Must run inside the handler, where the reference to the caught cause is still valid.
    append_chain(out, cause);
  } catch (...) {
  }
}

}  // namespace

// serialize_error sends these texts as "kind", so changing one changes what the front end
// receives.
std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::notFound:
      return "notFound";
    case ErrorKind::permissionDenied:
      return "permissionDenied";
    case ErrorKind::diskSpace:
      return "diskSpace";
    case ErrorKind::network:
      return "network";
    case ErrorKind::corrupt:
      return "corrupt";
    case ErrorKind::conflict:
      return "conflict";
    case ErrorKind::unsupported:
      return "unsupported";
    case ErrorKind::invalid:
      return "invalid";
    case ErrorKind::timeout:
      return "timeout";
    case ErrorKind::internal:
      return "internal";
  }
  // The switch has no default, which lets a compiler warn about an enumerator left out; only a
  // value outside the enum gets here.
  return {};
}

// The title an error carries until set_message replaces it.
std::string_view default_title(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::notFound:
      return "VARN couldn't find that";
    case ErrorKind::permissionDenied:
      return "VARN isn't allowed to do that";
    case ErrorKind::diskSpace:
      return "Not enough disk space";
    case ErrorKind::network:
      return "VARN couldn't reach the internet";
    case ErrorKind::corrupt:
      return "That file is damaged";
    case ErrorKind::conflict:
      return "That can't be done right now";
    case ErrorKind::unsupported:
      return "VARN doesn't support that yet";
    case ErrorKind::invalid:
      return "That doesn't look right";
    case ErrorKind::timeout:
      return "That took too long";
    case ErrorKind::internal:
      return "Something went wrong inside VARN";
  }
  return {};
}

// Used both as "component" in the JSON and as the bracketed start of a recorded log line, such as
// "[files]".
std::string_view component_name(ErrorComponent component) {
  switch (component) {
    case ErrorComponent::supervisor:
      return "supervisor";
    case ErrorComponent::backup:
      return "backup";
    case ErrorComponent::restore:
      return "restore";
    case ErrorComponent::java:
      return "java";
    case ErrorComponent::provision:
      return "provision";
    case ErrorComponent::import:
      return "import";
    case ErrorComponent::files:
      return "files";
    case ErrorComponent::settings:
      return "settings";
    case ErrorComponent::schedule:
      return "schedule";
    case ErrorComponent::updater:
      return "updater";
    case ErrorComponent::diagnostics:
      return "diagnostics";
    case ErrorComponent::app:
      return "app";
  }
  return {};
}

// The identifier of a remedy, kept apart from its label so that the label can be reworded while
// this stays the same.
std::string_view remedy_name(Remedy remedy) {
  switch (remedy) {
    case Remedy::retry:
      return "retry";
    case Remedy::installJava:
      return "installJava";
    case Remedy::openServerFolder:
      return "openServerFolder";
    case Remedy::openLogs:
      return "openLogs";
    case Remedy::showDetails:
      return "showDetails";
    case Remedy::exportDiagnostics:
      return "exportDiagnostics";
    case Remedy::reviewEula:
      return "reviewEula";
    case Remedy::openLaunchSettings:
      return "openLaunchSettings";
    case Remedy::freeDiskSpace:
      return "freeDiskSpace";
    case Remedy::stopServer:
      return "stopServer";
  }
  return {};
}

// add_action copies this text into the action, so the label is settled when the action is added,
// not when the error is serialised.
std::string_view remedy_label(Remedy remedy) {
  switch (remedy) {
    case Remedy::retry:
      return "Try again";
    case Remedy::installJava:
      return "Install Java";
    case Remedy::openServerFolder:
      return "Open server folder";
    case Remedy::openLogs:
      return "Open logs";
    case Remedy::showDetails:
      return "Show technical details";
    case Remedy::exportDiagnostics:
      return "Export diagnostics";
    case Remedy::reviewEula:
      return "Review the Minecraft EULA";
    case Remedy::openLaunchSettings:
      return "Open launch settings";
    case Remedy::freeDiskSpace:
      return "Free up disk space";
    case Remedy::stopServer:
      return "Stop the server";
  }
  return {};
}

// The explanation stays empty and the server and technical text stay unset until the caller fills
// them in.
VarnError make_error(ErrorKind kind, ErrorComponent component, std::string_view operation) {
  VarnError e;
  e.kind = kind;
  e.component = component;
  e.operation = std::string(operation);
  e.title = std::string(default_title(kind));
  return e;
}

VarnError& VarnError::set_message(std::string_view new_title, std::string_view new_explanation) & {
  // Both texts are replaced together, so an empty title here also removes the stock one.
  title = std::string(new_title);
  explanation = std::string(new_explanation);
  return *this;
}

VarnError& VarnError::add_context(std::string_view key, std::string_view value) & {
  // A repeated key keeps the value given last.
  context.insert_or_assign(std::string(key), std::string(value));
  return *this;
}

VarnError& VarnError::add_context(std::string_view key, std::uint64_t value) & {
  // The temporary string lives until the whole expression ends, by which time the other overload
  // has copied it.
  return add_context(key, std::string_view(std::to_string(value)));
}

VarnError& VarnError::add_context(std::string_view key, const std::filesystem::path& value) & {
  return add_context(key, std::string_view(platform::path_display(value)));
}

VarnError& VarnError::add_action(Remedy remedy) & {
  // Actions keep the order in which they were added, and adding a remedy twice lists it twice.
  actions.push_back(ErrorAction{std::string(remedy_label(remedy)), remedy});
  return *this;
}

VarnError& VarnError::set_technical(const std::exception& error) & {
  // The technical setters share one field: a later call replaces the text of an earlier one.
  technical = error_chain_text(error);
  return *this;
}

VarnError& VarnError::set_technical(const platform::IoError& error) & {
  technical = error.message();
  return *this;
}

VarnError& VarnError::set_technical_text(std::string_view text) & {
  technical = std::string(text);
  return *this;
}

std::string error_chain_text(const std::exception& error) {
  std::string out;
  append_chain(out, error);
  return out;
}

json::Value serialize_error(const VarnError& e) {
  // Created as an array up front, so an error without actions gives an empty list and not null.
  json::Value actions = json::Value::array();
  for (const auto& a : e.actions) {
    json::Value action = json::Value::object();
    action["label"] = a.label;
    action["remedy"] = std::string(remedy_name(a.remedy));
    actions.push_back(std::move(action));
  }
  json::Value context = json::Value::object();
  for (const auto& [k, v] : e.context) context[k] = v;

  json::Value out = json::Value::object();
  // The assignments follow the byte order of the keys; a new key belongs at its sorted place.
  out["actions"] = std::move(actions);
  out["component"] = std::string(component_name(e.component));
  out["context"] = std::move(context);
  out["explanation"] = e.explanation;
  out["kind"] = std::string(kind_name(e.kind));
  out["operation"] = e.operation;
  // A missing server or technical text is written as null, so the object has the same nine keys
  // for each error.
  out["serverId"] = e.server_id ? json::Value(*e.server_id) : json::Value(nullptr);
  out["technical"] = e.technical ? json::Value(*e.technical) : json::Value(nullptr);
  out["title"] = e.title;
  return out;
}

}  // namespace varn::desktop
