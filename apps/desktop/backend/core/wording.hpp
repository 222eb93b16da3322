// One voice for file-system failures, for values VARN will not keep, for a part of VARN that is
// missing and for sizes in sentences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"
#include "varn/platform/io_error.hpp"

namespace varn::desktop {

// A failed file-system operation as a VarnError whose explanation names `subject` (a short
// lower-case noun phrase such as "the server's settings file", inserted exactly as given).
VarnError io_user_error(const platform::IoError& error, ErrorComponent component, std::string_view operation,
                        std::string_view subject);
VarnError io_user_error(const std::error_code& error, ErrorComponent component, std::string_view operation,
                        std::string_view subject);

// A text longer than VARN keeps: "That {what} is too long", "Keep it to {characters}
// characters or fewer."
VarnError too_long_error(ErrorComponent component, std::string_view operation, std::string_view what,
                         std::size_t characters);
// A path longer than the system takes.
VarnError path_too_long_error(ErrorComponent component, std::string_view operation);
// A change that would make the settings file larger than VARN reads when it starts.
VarnError settings_full_error(std::string_view operation);
// A library VARN loads when it first needs it (the https library for downloads, the archive
// library for unpacking them) could not be loaded: trying again cannot help, installing VARN
// again can. `technical` carries the loader's own words.
VarnError missing_part_error(ErrorComponent component, std::string_view operation, std::string_view technical);

// "0 bytes", "1 KB", "1024 MB", "1.2 GB", "16777216.0 TB": powers of 1024, the unit chosen
// by the exact count, GB and TB with one decimal.
std::string format_byte_size(std::uint64_t bytes);

}  // namespace varn::desktop
