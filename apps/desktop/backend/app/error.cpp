/*
 * Builds VarnError values, fills in their details and turns them into JSON. make_error sets the
 * classification and a default title, the setters then refine the same object and return it for
 * chaining, and serialize_error writes the result with enum values replaced by their text names.
 * Those names come from constant tables indexed by the enum's numeric value, so the order of each
 * table is part of its meaning.
 */
#include "app/error.hpp"

#include <array>

#include "varn/platform/io_error.hpp"
#include "varn/platform/paths.hpp"

namespace varn::desktop {
namespace {

// Entry order must follow ErrorKind, since kind_name indexes with the enumerator's value. A
// missing entry still compiles and leaves an empty name at the end; one too many does not compile.
constexpr std::array<std::string_view, 10> kKindNames = {"notFound", "permissionDenied", "diskSpace",   "network",
                                                         "corrupt",  "conflict",         "unsupported", "invalid",
                                                         "timeout",  "internal"};

// Runs parallel to kKindNames: index 2 is "diskSpace" there and "Not enough disk space" here. Both
// tables have to change together.
constexpr std::array<std::string_view, 10> kDefaultTitles = {
    "VARN couldn't find that",          "VARN isn't allowed to do that", "Not enough disk space",
    "VARN couldn't reach the internet", "That file is damaged",          "That can't be done right now",
    "VARN doesn't support that yet",    "That doesn't look right",       "That took too long",
    "Something went wrong inside VARN"};

// Must follow the order of ErrorComponent. These names appear both in the JSON and in the
// bracketed start of log lines.
constexpr std::array<std::string_view, 12> kComponentNames = {"supervisor", "backup",  "restore",     "java",
                                                              "provision",  "import",  "files",       "settings",
                                                              "schedule",   "updater", "diagnostics", "app"};

constexpr std::array<std::string_view, 10> kRemedyNames = {
    "retry",      "installJava",        "openServerFolder", "openLogs",  "showDetails", "exportDiagnostics",
    "reviewEula", "openLaunchSettings", "freeDiskSpace",    "stopServer"};

// Parallel to kRemedyNames: index 8 is "freeDiskSpace" there and "Free up disk space" here. The
// name goes out as the machine-readable remedy, this text as the label.
constexpr std::array<std::string_view, 10> kRemedyLabels = {"Try again",
                                                            "Install Java",
                                                            "Open server folder",
                                                            "Open logs",
                                                            "Show technical details",
                                                            "Export diagnostics",
                                                            "Review the Minecraft EULA",
                                                            "Open launch settings",
                                                            "Free up disk space",
                                                            "Stop the server"};

// Appends the message, then follows nested exceptions from the outermost inwards, so "save failed"
// wrapping "disk full" becomes "save failed: disk full".
void append_chain(std::string& out, const std::exception& error) {
  out += error.what();
  try {
    // Throws only when the exception carries a nested one; otherwise the chain ends here. The
    // recursion happens inside the handler, where the caught cause is still alive. A cause that is
    // not a std::exception has no text to read and ends the chain quietly.
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    out += ": ";
    append_chain(out, cause);
  } catch (...) {
  }
}

}  // namespace

std::string_view kind_name(ErrorKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }
std::string_view default_title(ErrorKind kind) { return kDefaultTitles[static_cast<std::size_t>(kind)]; }
std::string_view component_name(ErrorComponent c) { return kComponentNames[static_cast<std::size_t>(c)]; }
std::string_view remedy_name(Remedy r) { return kRemedyNames[static_cast<std::size_t>(r)]; }
std::string_view remedy_label(Remedy r) { return kRemedyLabels[static_cast<std::size_t>(r)]; }

// Leaves the explanation, technical text, server id and actions for the caller to fill in; the
// title already has a usable default for the kind.
VarnError make_error(ErrorKind kind, ErrorComponent component, std::string_view operation) {
  VarnError e;
  e.kind = kind;
  e.component = component;
  e.operation = std::string(operation);
  e.title = std::string(default_title(kind));
  return e;
}

VarnError& VarnError::set_message(std::string_view new_title, std::string_view new_explanation) & {
  title = std::string(new_title);
  explanation = std::string(new_explanation);
  return *this;
}

VarnError& VarnError::add_context(std::string_view key, std::string_view value) & {
  // A key given twice keeps the later value.
  context.insert_or_assign(std::string(key), std::string(value));
  return *this;
}

VarnError& VarnError::add_context(std::string_view key, std::uint64_t value) & {
  // The temporary string lives until the call returns, and the called overload stores its own
  // copy, so the view does not dangle.
  return add_context(key, std::string_view(std::to_string(value)));
}

VarnError& VarnError::add_context(std::string_view key, const std::filesystem::path& value) & {
  return add_context(key, std::string_view(platform::path_display(value)));
}

VarnError& VarnError::add_action(Remedy remedy) & {
  // The label is looked up now and stored as text beside the remedy, so the two agree from the
  // start.
  actions.push_back(ErrorAction{std::string(remedy_label(remedy)), remedy});
  return *this;
}

VarnError& VarnError::set_technical(const std::exception& error) & {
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

// Every key is written each time: a missing server id or technical text becomes null rather than
// being left out, and no actions gives an empty array. Readers can rely on the same nine keys.
json::Value serialize_error(const VarnError& e) {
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
  out["actions"] = std::move(actions);
  out["component"] = std::string(component_name(e.component));
  out["context"] = std::move(context);
  out["explanation"] = e.explanation;
  out["kind"] = std::string(kind_name(e.kind));
  out["operation"] = e.operation;
  out["serverId"] = e.server_id ? json::Value(*e.server_id) : json::Value(nullptr);
  out["technical"] = e.technical ? json::Value(*e.technical) : json::Value(nullptr);
  out["title"] = e.title;
  return out;
}

}  // namespace varn::desktop
