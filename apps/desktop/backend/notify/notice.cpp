#include "notify/notice.hpp"

#include "varn/log/log.hpp"
#include "varn/platform/paths.hpp"

namespace varn::desktop {

// Each notice raised.
constexpr std::string_view kNoticeLogTarget = "varn_desktop::notify";

std::string_view notice_tone_name(NoticeTone tone) {
  switch (tone) {
    case NoticeTone::success:
      return "success";
    case NoticeTone::danger:
      return "danger";
  }
  return {};
}

json::Value notice_payload(const Notice& notice) {
  json::Value v = json::Value::object();
  v["tone"] = std::string(notice_tone_name(notice.tone));
  v["title"] = notice.title;
  v["body"] = notice.body;
  return v;
}

bool emit_notice(EventEmitter& emitter, const Notice& notice) {
  log::debug(kNoticeLogTarget, "notifying", {{"title", notice.title}});
  return emitter.emit("varn:notice", notice_payload(notice));
}

Notice settings_not_saved_notice(std::string_view reason) {
  return Notice{NoticeTone::danger, "Your settings aren't being saved",
                "VARN couldn't write its settings file: " + std::string(reason) +
                    ". Changes you make now are kept only until VARN closes."};
}

Notice settings_set_aside_notice(const std::filesystem::path& kept) {
  return Notice{NoticeTone::danger, "VARN couldn't read its settings file",
                "It was kept as " + platform::path_display(kept) +
                    " and VARN started with fresh settings, so your server list is empty. Your server folders "
                    "are untouched: open them again to add them back."};
}

Notice update_available_notice(std::string_view version) {
  return Notice{NoticeTone::success, "VARN " + std::string(version) + " is available",
                "Open Settings to see what's new and install it."};
}

}  // namespace varn::desktop
