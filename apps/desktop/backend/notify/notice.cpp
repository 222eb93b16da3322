/*
 * Turns a notice into the JSON payload of a front-end event and hands it to the emitter, passing
 * back whether it was delivered; nothing is kept or retried.
 */
#include "notify/notice.hpp"

#include "varn/log/log.hpp"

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
  // Reached only by a value outside the enumerators, whose payload then carries an empty tone.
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

}  // namespace varn::desktop
