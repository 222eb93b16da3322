/*
 * Builds RuntimeError values, words them for display, and gives install progress its names and
 * JSON form. Each factory fixes the kind through the private constructor and fills just the fields
 * that kind uses; the rest keep their empty or zero defaults. message() switches on the kind and
 * reads those same fields, so a factory and its message case have to change together.
 */
#include "varn/runtime/error.hpp"

namespace varn::runtime {

RuntimeError RuntimeError::unreachable(std::string text) {
  RuntimeError e(Kind::Unreachable);
  e.text_ = std::move(text);
  return e;
}

RuntimeError RuntimeError::no_build(std::uint32_t major, std::string os, std::string arch) {
  RuntimeError e(Kind::NoBuild);
  e.major_ = major;
  e.os_ = std::move(os);
  e.arch_ = std::move(arch);
  return e;
}

// `from` is whatever was refused: check_download_host passes the whole link for a wrong scheme and
// the bare host otherwise.
RuntimeError RuntimeError::untrusted_source(std::string from, std::string allowed) {
  RuntimeError e(Kind::UntrustedSource);
  e.from_ = std::move(from);
  e.allowed_ = std::move(allowed);
  return e;
}

// Both arguments are strings, so swapping them compiles; the published checksum goes first.
RuntimeError RuntimeError::checksum_mismatch(std::string expected, std::string got) {
  RuntimeError e(Kind::ChecksumMismatch);
  e.expected_ = std::move(expected);
  e.got_ = std::move(got);
  return e;
}

RuntimeError RuntimeError::unpack(std::string text) {
  RuntimeError e(Kind::Unpack);
  e.text_ = std::move(text);
  return e;
}

RuntimeError RuntimeError::unsafe_archive() { return RuntimeError(Kind::UnsafeArchive); }

RuntimeError RuntimeError::not_java() { return RuntimeError(Kind::NotJava); }

// The order matters here too: wrong_major(17, 21) says that Java 17 was reported and 21 requested.
RuntimeError RuntimeError::wrong_major(std::uint32_t found, std::uint32_t requested) {
  RuntimeError e(Kind::WrongMajor);
  e.found_ = found;
  e.requested_ = requested;
  return e;
}

RuntimeError RuntimeError::missing_library(std::string text) {
  RuntimeError e(Kind::MissingLibrary);
  e.text_ = std::move(text);
  return e;
}

RuntimeError RuntimeError::io(platform::IoError error) {
  RuntimeError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}

std::string RuntimeError::message() const {
  switch (kind_) {
    case Kind::Unreachable:
      return "could not reach the Java download service: " + text_;
    case Kind::NoBuild:
      return "no Eclipse Temurin build is published for Java " + std::to_string(major_) + " on " + os_ + "/" + arch_;
    case Kind::UntrustedSource:
      return "refusing to download from " + from_ + ": VARN only accepts Java packages from " + allowed_;
    case Kind::ChecksumMismatch:
      return "the downloaded runtime does not match its published checksum (expected " + expected_ + ", got " + got_ +
             ")";
    case Kind::Unpack:
      return "the downloaded archive could not be unpacked: " + text_;
    case Kind::UnsafeArchive:
      return "the archive contains an entry that would write outside the runtime folder";
    case Kind::NotJava:
      return "the unpacked runtime is not a working Java installation";
    case Kind::WrongMajor:
      return "the unpacked runtime reports Java " + std::to_string(found_) + ", but Java " +
             std::to_string(requested_) + " was requested";
    case Kind::MissingLibrary:
      // Shown without a prefix, so the text given to missing_library must make sense on its own.
      return text_;
    case Kind::Io:
      // io_ is optional, and the test avoids dereferencing an empty one.
      return io_ ? io_->message() : std::string();
  }
  // The cases above all return; this covers a value outside the enumerators.
  return {};
}

std::string_view java_stage_name(JavaStage stage) {
  switch (stage) {
    case JavaStage::locating:
      return "locating";
    case JavaStage::downloading:
      return "downloading";
    case JavaStage::verifying:
      return "verifying";
    case JavaStage::installing:
      return "installing";
    case JavaStage::checking:
      return "checking";
  }
  // A value outside the enumerators reads as the first stage.
  return "locating";
}

json::Value java_progress_to_json(const JavaProgress& progress) {
  json::Value out = json::Value::object();
  out["stage"] = std::string(java_stage_name(progress.stage));
  out["bytesDone"] = progress.bytes_done;
  // Both branches are wrapped in json::Value because a number and nullptr have no common type. The
  // key stays present, as null, when the total is unknown.
  out["bytesTotal"] = progress.bytes_total ? json::Value(*progress.bytes_total) : json::Value(nullptr);
  return out;
}

}  // namespace varn::runtime
