#include "engine/core/config_keys.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace respondo {
namespace {

// The README's key table names every key a part of the engine reads, as `section.key`.
TEST(ConfigKeys, TheReadmeTableNamesEveryKey) {
  std::ifstream file(std::string(RESPONDO_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(file) << "README.md not found beside the tests";
  std::string rows;
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("| `")) rows += line.substr(0, line.find(" | ", 2)) + "\n";
  }
  for (const KeyHelp& key : known_keys()) {
    const bool placeholder = key.name == "NAME";
    const std::string name = placeholder ? std::string(key.section)
                                         : std::string(key.section) + "." + std::string(key.name);
    EXPECT_NE(rows.find("`" + name + "`"), std::string::npos)
        << name << " is missing from the README's key table";
  }
}

TEST(ConfigKeys, EveryKeyHasHelpAndIsNamedOnce) {
  const auto keys = known_keys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_FALSE(keys[i].help.empty()) << keys[i].section << "." << keys[i].name;
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      EXPECT_FALSE(keys[i].section == keys[j].section && keys[i].name == keys[j].name)
          << keys[i].section << "." << keys[i].name << " is named twice";
    }
  }
}

TEST(ConfigKeys, ClosestNameOnlyForLikelyTypos) {
  const std::vector<std::string_view> names{"response_wait", "verbose", "cors", "admin_path"};
  EXPECT_EQ(closest_name("respnse_wait", names), "response_wait");
  EXPECT_EQ(closest_name("verbos", names), "verbose");
  EXPECT_EQ(closest_name("cros", names), "cors");
  EXPECT_EQ(closest_name("admin_pth", names), "admin_path");
  EXPECT_FALSE(closest_name("something_else", names));
  EXPECT_FALSE(closest_name("x", {}));
}

}  // namespace
}  // namespace respondo
