/*
 * Builds the errors of server provisioning and maps server sources to their names. Each factory
 * fixes the kind, composes the message from its arguments and then moves those into the fields, so
 * what() and the accessors agree. Underlying causes are kept apart in causes_, not in the message.
 */
#include "varn/provision/error.hpp"

#include "varn/http/client.hpp"
#include "varn/json/read.hpp"

namespace varn::provision {

std::string_view source_id(ServerSource source) {
  switch (source) {
    case ServerSource::Paper:
      return "paper";
    case ServerSource::Vanilla:
      return "vanilla";
  }
  // Reached only by a value outside the enumerators; such a source gets an empty name.
  return {};
}

std::string_view source_name(ServerSource source) {
  switch (source) {
    case ServerSource::Paper:
      return "Paper";
    case ServerSource::Vanilla:
      return "Vanilla";
  }
  return {};
}

// Handing over source_id keeps the spellings in one place for both directions.
std::optional<ServerSource> parse_source_id(std::string_view text) { return json::enum_named(text, source_id); }

ProvisionError ProvisionError::unreachable(std::string url, std::string cause) {
  ProvisionError e(Kind::Unreachable);
  // The message must be composed before the move on the next line, which leaves url unspecified.
  // The other factories keep the same order.
  e.message_ = "could not reach " + url;
  e.url_ = std::move(url);
  e.causes_.push_back(std::move(cause));
  return e;
}

ProvisionError ProvisionError::request_failed(std::string url, const http::Error& cause) {
  // A library that did not load says nothing about the address, so the url is dropped and the
  // error does not claim that the host was unreachable.
  if (cause.kind() == http::ErrorKind::missing_library) return missing_library(cause.what());
  return unreachable(std::move(url), cause.what());
}

ProvisionError ProvisionError::missing_library(std::string cause) {
  ProvisionError e(Kind::MissingLibrary);
  e.message_ = "a library VARN needs could not be loaded";
  e.causes_.push_back(std::move(cause));
  return e;
}

ProvisionError ProvisionError::unexpected_response(std::string url, std::string detail) {
  ProvisionError e(Kind::UnexpectedResponse);
  e.message_ = "unexpected response from " + url + ": " + detail;
  e.url_ = std::move(url);
  e.detail_ = std::move(detail);
  return e;
}

ProvisionError ProvisionError::no_such_version(ServerSource source, std::string version) {
  ProvisionError e(Kind::NoSuchVersion);
  e.message_ = std::string(source_name(source)) + " does not offer version " + version;
  e.source_ = source;
  e.version_ = std::move(version);
  return e;
}

ProvisionError ProvisionError::checksum_mismatch(std::string expected, std::string got) {
  ProvisionError e(Kind::ChecksumMismatch);
  e.message_ = "the downloaded file did not match its published checksum (expected " + expected + ", got " + got + ")";
  e.expected_ = std::move(expected);
  e.got_ = std::move(got);
  return e;
}

ProvisionError ProvisionError::not_empty(std::filesystem::path folder) {
  ProvisionError e(Kind::NotEmpty);
  e.message_ = folder.string() + " already contains files -- choose an empty folder so nothing is overwritten";
  e.folder_ = std::move(folder);
  return e;
}

ProvisionError ProvisionError::io(platform::IoError error) {
  ProvisionError e(Kind::Io);
  // The message is taken first, since the error is moved into io_ afterwards.
  e.message_ = error.message();
  e.io_ = std::move(error);
  return e;
}

}  // namespace varn::provision
