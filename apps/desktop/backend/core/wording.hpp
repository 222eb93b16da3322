// One voice for file-system failures, for values VARN will not keep, for a part of VARN that is
// missing and for sizes in sentences; and the words of the state's own refusals and notices (no
// server open, a folder VARN will not open, the settings file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"
#include "notify/notice.hpp"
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

// The error both of the state's accessors give when no server is open.
VarnError no_server_error();

// The opener's refusals: `path` is gone, the file manager would not start (`technical` says why),
// or `path` lies outside the folders VARN opens.
VarnError folder_not_there_error(const std::filesystem::path& path);
VarnError file_manager_failed_error(const std::filesystem::path& path, std::string_view technical);
VarnError outside_allowed_folders_error(const std::filesystem::path& path);

// A settings save failed: changes are not being saved, and the system's reason.
Notice settings_not_saved_notice(std::string_view reason);
// An unreadable settings file was set aside as `kept`; the server list starts empty.
Notice settings_set_aside_notice(const std::filesystem::path& kept);

}  // namespace varn::desktop
