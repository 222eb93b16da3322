/*
 * Composes the operating system line from up to three registry values, falling back to a shorter
 * line when some of them are missing.
 */
#include "shared/system/windows_version.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

namespace varn::desktop::shared {

namespace {

constexpr std::string_view kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Drops one leading plus sign, which from_chars would refuse, and then requires digits to the very
// end: "+22631" gives 22631, while "22631a" or a number beyond 32 bits gives nullopt.
std::optional<std::uint32_t> parse_build(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string describe_windows_version(const platform::RegistryReader& registry) {
  auto key = registry.open_local_machine(kCurrentVersionKey, platform::RegistryView::bits64);
  if (!key) return "Windows (version unknown)";
  auto product = key->read_string("ProductName");
  auto display = key->read_string("DisplayVersion");
  auto build = key->read_string("CurrentBuild");

  // A missing build counts as 0, which leaves the product name as it is.
  auto number = parse_build(build ? std::string_view(*build) : std::string_view("0"));
  std::string name = "Windows";
  if (product) {
    name = *product;
    // Windows 11 still calls itself Windows 10 in ProductName; its builds start at 22000, so the
    // build number decides.
    if (number && *number >= 22000) name = replace_all(name, "Windows 10", "Windows 11");
  }
  if (build && display) return name + " " + *display + " (build " + *build + ")";
  if (build) return name + " (build " + *build + ")";
  return name;
}

std::string describe_windows_version() {
  auto registry = platform::system_registry();
  return describe_windows_version(*registry);
}

}  // namespace varn::desktop::shared
