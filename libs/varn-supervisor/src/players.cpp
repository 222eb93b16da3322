/*
 * Keeps a set of player names current from the server's join and leave messages. update_players
 * cuts the message out of a console line, checks the name before the fixed ending, and reports
 * whether the set changed.
 */
#include "varn/supervisor/players.hpp"

namespace varn::supervisor {

namespace {

constexpr std::string_view JOINED = " joined the game";
constexpr std::string_view LEFT = " left the game";

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::optional<std::string_view> name_before(std::string_view text, std::string_view ending) {
  // Cheap test first: the message part is a suffix of the line, so both end alike.
  if (!text.ends_with(ending)) return std::nullopt;
  std::string_view message = parse_player_message(text);
  // Chat starts with the speaker's name in angle brackets; it is not a server message.
  if (message.empty() || message.front() == '<') return std::nullopt;
  // Chat can also carry a tag in front, as in [Not Secure] <Steve>.
  if (message.front() == '[' && message.find("] <") != std::string_view::npos) return std::nullopt;
  if (!message.ends_with(ending)) return std::nullopt;
  std::string_view name = message.substr(0, message.size() - ending.size());
  if (name.size() < 3 || name.size() > 16) return std::nullopt;
  for (char c : name) {
    if (!is_name_char(c)) return std::nullopt;
  }
  return name;
}

}  // namespace

std::string_view parse_player_message(std::string_view text) {
  // From "[Server thread/INFO]: Steve joined the game" this leaves "Steve joined the game". Text
  // without the separator is used whole.
  const std::size_t at = text.rfind("]: ");
  return at == std::string_view::npos ? text : text.substr(at + 3);
}

std::optional<std::string_view> parse_join(std::string_view text) { return name_before(text, JOINED); }

std::optional<std::string_view> parse_leave(std::string_view text) { return name_before(text, LEFT); }

bool update_players(PlayerNames& players, std::string_view text) {
  // A name already in the set gives false.
  if (auto joined = parse_join(text)) return players.emplace(*joined).second;
  if (auto left = parse_leave(text)) {
    auto it = players.find(*left);
    if (it == players.end()) return false;
    players.erase(it);
    return true;
  }
  return false;
}

}  // namespace varn::supervisor
