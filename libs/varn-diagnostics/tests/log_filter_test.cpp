#include <gtest/gtest.h>

#include "varn/diagnostics/log_filter.hpp"

using varn::diagnostics::LogFilter;
using varn::log::Level;

TEST(LogFilter, VarnLogUnsetValidInvalidOrEmptyGivesTheExpectedFilter) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    Level level;
    const char* target;
    bool passes;
  };
  const std::string not_utf8 = "info\xff";
  const Case cases[] = {
      {"unset: warn for everyone", std::nullopt, Level::warn, "hyper::client", true},
      {"unset: no info for others", std::nullopt, Level::info, "hyper::client", false},
      {"unset: varn covers varn_desktop::app", std::nullopt, Level::debug, "varn_desktop::app", true},
      {"info: every target at info", std::string("info"), Level::info, "other", true},
      {"info: no debug", std::string("info"), Level::debug, "varn_backup", false},
      {"unknown level: default applies", std::string("info,varn=loud"), Level::debug, "varn_x", true},
      {"unknown level: default applies to others", std::string("info,varn=loud"), Level::info, "other", false},
      {"not UTF-8: default applies", not_utf8, Level::debug, "varn_x", true},
      {"empty: a list without directives, errors only", std::string(""), Level::error, "other", true},
      {"empty: not the default", std::string(""), Level::debug, "varn_x", false},
      {"longest prefix wins", std::string("debug,varn_backup=warn"), Level::info, "varn_backup::restore", false},
      {"longest prefix wins elsewhere", std::string("debug,varn_backup=warn"), Level::info, "varn_desktop", true},
      {"off silences a target", std::string("varn=off"), Level::error, "varn_desktop", false},
      {"upper-case level and blanks", std::string(" WARN , varn = Debug "), Level::debug, "varn", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LogFilter::from_environment(c.value).enabled(c.level, c.target), c.passes);
  }
}

TEST(LogFilter, RefusesDirectivesThatDoNotParse) {
  for (const char* bad : {"verbose", "=info", "varn=", "a b=info", "varn=debug=info"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(LogFilter::parse(bad).has_value());
  }
}
