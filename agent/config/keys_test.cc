#include "agent/config/keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "agent/config/loader.h"
#include "testsupport/process.h"

namespace kelo::config {
namespace {

std::string Join(const std::vector<std::string_view>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(i ? "." : "").append(parts[i]);
  return out;
}

// The dump writes a record's object once, so the keys of a record must stand
// together in the table; the decoder finds keys by their folded names, so
// paths must be lower case.
TEST(KeyTableTest, PathsAreLowerCaseUniqueAndGroupedByRecord) {
  std::set<std::string> paths, closed_records, leaves;
  std::vector<std::string> open;  // the records of the key before
  for (const Key& key : Keys()) {
    SCOPED_TRACE(key.path);
    const std::string path(key.path);
    EXPECT_TRUE(paths.insert(path).second) << "twice in the table";
    EXPECT_EQ(path.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << "not lower case";
    const std::vector<std::string_view> parts = PathParts(key.path);
    for (std::string_view part : parts) EXPECT_FALSE(part.empty()) << "an empty part";
    leaves.insert(path);

    std::vector<std::string> records;
    for (size_t n = 1; n < parts.size(); ++n) records.push_back(Join(parts, n));
    for (const std::string& r : open) {
      if (std::find(records.begin(), records.end(), r) == records.end()) closed_records.insert(r);
    }
    for (const std::string& r : records) {
      EXPECT_FALSE(closed_records.contains(r)) << "record " << r << " comes back after other keys";
      EXPECT_FALSE(leaves.contains(r)) << r << " is both a key and a record";
    }
    open = records;
  }
}

// Every key is in README's key table, in the manual page of the file and in
// the example configuration.
TEST(KeyTableTest, EveryKeyIsDocumented) {
  const std::string readme = testsupport::ReadFile(std::string(KELO_SOURCE_DIR) + "/README.md");
  const std::string man_page =
      testsupport::ReadFile(std::string(KELO_SOURCE_DIR) + "/packaging/man/kelo-bot.yaml.5.scd");
  platform::Result<Setting> example =
      ParseSettings(testsupport::ReadFile(std::string(KELO_SOURCE_DIR) + "/examples/config.yaml"));
  ASSERT_TRUE(example.ok()) << example.error().text();
  for (const Key& key : Keys()) {
    SCOPED_TRACE(key.path);
    EXPECT_NE(readme.find("| `" + std::string(key.path) + "` |"), std::string::npos) << "not in README.md";
    EXPECT_NE(man_page.find("*" + std::string(key.path) + "* ("), std::string::npos)
        << "not in packaging/man/kelo-bot.yaml.5.scd";
    const Setting* node = &example.value();
    for (std::string_view part : PathParts(key.path)) {
      node = node->Find(part);
      if (node == nullptr) break;
    }
    EXPECT_NE(node, nullptr) << "not in examples/config.yaml";
  }
}

}  // namespace
}  // namespace kelo::config
