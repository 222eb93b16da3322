// In-app notices, emitted as "varn:notice" with {"tone", "title", "body"}.
#pragma once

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

}  // namespace varn::desktop
