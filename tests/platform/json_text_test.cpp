#include "platform/json_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/atomic_file.h"
#include "support/temp_dir.h"

namespace tavrin::platform {
namespace {

TEST(JsonText, SeparatorsEscapesAndKeyOrder) {
  OrderedJson value = OrderedJson::object();
  value["zeta"] = 1;
  value["alpha"] = OrderedJson::array({true, nullptr, 2.5, "x"});
  value["name"] = "Zoë 🙂 \"q\"\n";
  EXPECT_EQ(to_json_text(value),
            "{\"zeta\": 1, \"alpha\": [true, null, 2.5, \"x\"], "
            "\"name\": \"Zo\\u00eb \\ud83d\\ude42 \\\"q\\\"\\n\"}");
  EXPECT_EQ(to_json_text(Json{{"b", 1}, {"a", Json::object()}}), "{\"a\": {}, \"b\": 1}");
  EXPECT_EQ(to_json_text(OrderedJson::array()), "[]");
  // Bytes that are not UTF-8 never fail a write.
  EXPECT_EQ(to_json_text(OrderedJson(std::string("a\xff" "b"))), "\"a\\ufffdb\"");
  EXPECT_EQ(to_json_file_text(OrderedJson{{"k", OrderedJson::array({1, 2})}}),
            "{\n  \"k\": [\n    1,\n    2\n  ]\n}");
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(JsonText, NestingDeeperThanTheCapDoesNotParse) {
  const auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
  };
  EXPECT_FALSE(json_too_deep(nested(kMaxJsonDepth)));
  EXPECT_FALSE(parse_json_or_discarded(nested(kMaxJsonDepth)).is_discarded());
  EXPECT_TRUE(json_too_deep(nested(kMaxJsonDepth + 1)));
  EXPECT_TRUE(parse_json_or_discarded(nested(100'000)).is_discarded());
  EXPECT_TRUE(parse_json_or_discarded("{\"a\": " + nested(kMaxJsonDepth) + "}").is_discarded());
  // Brackets inside strings, escaped quotes included, are text.
  const std::string text = "{\"a\": \"\\\"" + std::string(1000, '[') + "\"}";
  EXPECT_FALSE(json_too_deep(text));
  EXPECT_EQ(parse_json_or_discarded(text)["a"].get<std::string>().size(), 1001u);
}

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporaryFiles) {
  testing::TempDir dir;
  const auto path = dir / "state.json";
  write_file_atomic(path, "{\"v\": 1}");
  write_file_atomic(path, "{\"v\": 2}");
  EXPECT_EQ(read_file(path), "{\"v\": 2}");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
  EXPECT_THROW(write_file_atomic(dir / "missing" / "x.json", "{}"), std::system_error);
}

}  // namespace
}  // namespace tavrin::platform
