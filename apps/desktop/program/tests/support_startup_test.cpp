// The two facts start-up asks of the support commands: which operating system this is, and
// whether this build may check for updates at all.
#include <gtest/gtest.h>

#include "shared/system/windows_version.hpp"
#include "shared/update/update_endpoints.hpp"

namespace varn::desktop::shared {
namespace {

// Feeds registry contents and update configurations built in memory to two start-up questions and
// compares the answers row by row. One test instead describes the machine it runs on, where just
// the shape of the text can be checked.
constexpr const char* kKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

TEST(DescribeWindowsVersion, NamesProductDisplayVersionAndBuildAsTheKeyHoldsThem) {
  struct Row {
    const char* product;
    const char* display;
    const char* build;
    std::string expected;
  };
  // The build number decides between 10 and 11: 19045 keeps the product name, 22000 turns it into
  // Windows 11, wherever the name occurs in it. "+22631" still reads as a number, while "22631a"
  // and 4294967296, one more than 32 bits hold, do not. Without a build, the display version is
  // left out too.
  const Row rows[] = {
      {"Windows 10 Pro", "23H2", "22631", "Windows 11 Pro 23H2 (build 22631)"},
      {"Windows 10 Home", "21H2", "22000", "Windows 11 Home 21H2 (build 22000)"},
      {"Windows 10 Home", "22H2", "19045", "Windows 10 Home 22H2 (build 19045)"},
      {"Windows 10 Pro", nullptr, "19045", "Windows 10 Pro (build 19045)"},
      {nullptr, "23H2", "22631", "Windows 23H2 (build 22631)"},
      {"Windows 10 Pro", "23H2", nullptr, "Windows 10 Pro"},
      {"Windows 10 Pro", nullptr, "+22631", "Windows 11 Pro (build +22631)"},
      {"Windows 10 Pro", nullptr, "22631a", "Windows 10 Pro (build 22631a)"},
      {"Windows 10 Pro", nullptr, "4294967296", "Windows 10 Pro (build 4294967296)"},
      {"Windows 10 Pro Windows 10", nullptr, "22000", "Windows 11 Pro Windows 11 (build 22000)"},
      {nullptr, nullptr, nullptr, "Windows"},
  };
  for (const auto& row : rows) {
    platform::MemoryRegistry registry;
    // The key is made even when a row sets no value: a present but empty key gives "Windows", a
    // missing one "Windows (version unknown)".
    registry.add_key(kKey);
    if (row.product) registry.set_value(kKey, "ProductName", std::string(row.product));
    if (row.display) registry.set_value(kKey, "DisplayVersion", std::string(row.display));
    if (row.build) registry.set_value(kKey, "CurrentBuild", std::string(row.build));
    EXPECT_EQ(describe_windows_version(registry), row.expected) << row.expected;
  }
}

TEST(DescribeWindowsVersion, CountsAValueThatIsNotTextAsAbsentAndAMissingKeyAsUnknown) {
  platform::MemoryRegistry registry;
  registry.set_value(kKey, "ProductName", std::string("Windows 10 Pro"));
  // The same number as text would have made this Windows 11, so the answer shows that the value
  // was passed over.
  registry.set_value(kKey, "CurrentBuild", platform::MemoryRegistry::Other{22631});
  EXPECT_EQ(describe_windows_version(registry), "Windows 10 Pro");

  platform::MemoryRegistry empty;
  EXPECT_EQ(describe_windows_version(empty), "Windows (version unknown)");
}

TEST(DescribeWindowsVersion, ReportsThisMachinesSystemAndKernel) {
  auto text = describe_windows_version();
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text.find("(build "), std::string::npos) << text;
}

TEST(HasSecureUpdateEndpoint, NeedsOneEndpointThatBeginsWithLowerCaseHttps) {
  struct Row {
    json::Value config;
    bool secure;
    std::size_t endpoints;
  };
  auto with = [](json::Value endpoints) {
    return json::Value{{"plugins", {{"updater", {{"endpoints", std::move(endpoints)}}}}}};
  };
  // The count covers the text entries of the list, secure or not: the number and the null are
  // skipped, and a plain string in place of a list gives none. One secure entry among others is
  // enough.
  const Row rows[] = {
      {with({"https://updates.example/alpha/{{target}}"}), true, 1},
      {with({"http://a.example", "https://b.example"}), true, 2},
      {with({"HTTPS://updates.example"}), false, 1},
      {with({"http://updates.example"}), false, 1},
      {with({"https:/updates.example"}), false, 1},
      {with(json::Value::array()), false, 0},
      {with({42, nullptr, "https://b.example"}), true, 1},
      {with("https://not-a-list.example"), false, 0},
      {json::Value{{"plugins", json::Value::object()}}, false, 0},
      {json::Value::object(), false, 0},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(has_secure_update_endpoint(row.config), row.secure) << row.config.dump();
    EXPECT_EQ(read_update_endpoints(row.config).size(), row.endpoints) << row.config.dump();
  }
}

}  // namespace
}  // namespace varn::desktop::shared
