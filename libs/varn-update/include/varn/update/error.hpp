// The error of the update component: what went wrong while checking for, fetching, verifying
// or installing a new version of the program. Messages are short and lower-case.
#pragma once

#include <string>
#include <utility>

#include "varn/result.hpp"

namespace varn::update {

class UpdateError {
 public:
  enum class Kind {
    unreachable,       // no update server answered
    bad_announcement,  // the server's answer is not an announcement we can use
    insecure_address,  // an address that is not https
    download,          // the package could not be fetched
    wrong_size,        // the package is not the announced size
    bad_key,           // the configured public key cannot be read
    bad_signature,     // the signature is malformed or does not verify
    wrong_version,     // the signed version is not the announced one, or not newer
    unsafe_package,    // an entry that would land outside the install folder
    unpack,            // the package is not a readable archive
    io,                // a file could not be written, moved or linked
    missing_library,   // the https or archive library, loaded when first needed, could not be loaded
  };

  UpdateError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using UpdateResult = Result<T, UpdateError>;

}  // namespace varn::update
