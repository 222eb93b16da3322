/*
 * Measures texts and paths against their limits and tests whether a run's record would still fit
 * in the settings file.
 */
#include "core/stored_values.hpp"

#include <limits>

#include "varn/platform/paths.hpp"
#include "varn/platform/utf8.hpp"
#include "varn/settings/server_list.hpp"

namespace varn::desktop {

bool longer_than(std::string_view text, std::size_t characters) {
  if (text.size() <= characters) return false;  // no character is shorter than a byte
  std::size_t count = 0;
  while (!text.empty()) {
    // Stops at the first character past the limit: with a limit of 2, "abcd" gives true at "c".
    if (++count > characters) return true;
    text.remove_prefix(platform::utf8_sequence_at(text).length);
  }
  return false;
}

bool path_too_long(std::string_view path) { return path.size() > platform::kLongestPathBytes; }

bool run_record_fits(const settings::Settings& held, const std::filesystem::path& folder,
                     const std::filesystem::path& java) {
  return change_would_fit(held, [&](settings::Settings& changed) {
    // The largest values have the most digits, so the real numbers of a run take no more room than
    // these.
    settings::touch_server(changed, folder).last_run = settings::RunRecord{
        std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint64_t>::max(), java};
  });
}

}  // namespace varn::desktop
