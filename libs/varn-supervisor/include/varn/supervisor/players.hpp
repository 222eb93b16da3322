// Players online, followed through the server's join and leave console messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "varn/supervisor/core.hpp"

namespace varn::supervisor {

// The text after the last "]: ", or the whole text when there is none.
std::string_view parse_player_message(std::string_view text);

std::optional<std::string_view> parse_join(std::string_view text);
std::optional<std::string_view> parse_leave(std::string_view text);

// Applies one console line to the set; true when the set changed. The caller holds its lock.
bool update_players(PlayerNames& players, std::string_view text);

}  // namespace varn::supervisor
