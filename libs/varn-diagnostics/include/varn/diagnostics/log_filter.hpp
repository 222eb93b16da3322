// The VARN_LOG filter: comma-separated directives, each a level ("info") or a target
// prefix and a level ("varn=debug", "varn_backup::restore=warn"). The longest matching
// target prefix decides; a bare level covers every other target. Levels: off, error,
// warn, info, debug, trace (trace lets everything through), in any letter case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn/log/log.hpp"

namespace varn::diagnostics {

inline constexpr std::string_view kDefaultLogDirectives = "warn,varn=debug";

class LogFilter {
 public:
  // Nothing when any directive does not parse. An empty text is a valid list with no
  // directives, which lets errors through and nothing else.
  static std::optional<LogFilter> parse(std::string_view directives);
  // The filter for a VARN_LOG value: the value when it is valid UTF-8 and parses, else
  // the default directives. Unset gives the default too.
  static LogFilter from_environment(const std::optional<std::string>& value);

  bool enabled(log::Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int max_level;       // 0 = off, 1 = error ... 4 = debug, 5 = trace
  };
  std::vector<Directive> directives_;
};

}  // namespace varn::diagnostics
