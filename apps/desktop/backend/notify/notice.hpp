// In-app notices, emitted as "varn:notice" with {"tone", "title", "body"}.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "notify/emitter.hpp"

namespace varn::desktop {

enum class NoticeTone { success, danger };

struct Notice {
  NoticeTone tone = NoticeTone::success;
  std::string title;
  std::string body;
};

std::string_view notice_tone_name(NoticeTone tone);
json::Value notice_payload(const Notice& notice);

// Logs it (debug, "notifying" with its title) and emits it. False when the emitter refused it;
// callers drop such a notice silently.
bool emit_notice(EventEmitter& emitter, const Notice& notice);

Notice update_available_notice(std::string_view version);

// A settings save failed: changes are not being saved, and the system's reason.
Notice settings_not_saved_notice(std::string_view reason);
// An unreadable settings file was set aside as `kept`; the server list starts empty.
Notice settings_set_aside_notice(const std::filesystem::path& kept);

}  // namespace varn::desktop
