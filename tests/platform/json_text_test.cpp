#include "platform/json_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/json_decimal.h"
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
  EXPECT_EQ(to_json_text(OrderedJson(std::string("a\xff"
                                                 "b"))),
            "\"a\\ufffdb\"");
  EXPECT_EQ(to_json_file_text(OrderedJson{{"k", OrderedJson::array({1, 2})}}),
            "{\n  \"k\": [\n    1,\n    2\n  ]\n}");
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The writer as it was before it streamed: the library's text of every key and scalar, joined
// with this system's separators. Every answer must stay byte for byte what this wrote.
template <class J>
void reference_text(const J& value, std::string& out) {
  if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out.append(", ");
      first = false;
      out.append(J(it.key()).dump(-1, ' ', true, J::error_handler_t::replace));
      out.append(": ");
      reference_text(it.value(), out);
    }
    out.push_back('}');
  } else if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : value) {
      if (!first) out.append(", ");
      first = false;
      reference_text(item, out);
    }
    out.push_back(']');
  } else {
    out.append(value.dump(-1, ' ', true, J::error_handler_t::replace));
  }
}

template <class J>
std::string reference_text(const J& value) {
  std::string out;
  reference_text(value, out);
  return out;
}

// Documents with nesting, empty containers, every kind of number, controls, quotes, backslashes,
// non-ASCII (two, three and four bytes), DEL, and bytes that are not UTF-8.
std::vector<OrderedJson> writer_documents() {
  std::vector<OrderedJson> docs;
  docs.push_back(OrderedJson::object());
  docs.push_back(OrderedJson::array());
  docs.push_back(nullptr);
  docs.push_back("plain text");
  docs.push_back(-42);
  docs.push_back(18446744073709551615ULL);
  docs.push_back(INT64_MIN);
  docs.push_back(0.1);
  docs.push_back(1e300);
  docs.push_back(-0.0);
  docs.push_back(2.0);
  OrderedJson nested = OrderedJson::object();
  nested["z"] = {{"b", OrderedJson::array()}, {"a", OrderedJson::object()}};
  nested["a"] = {1, "two", 3.5, nullptr, true, false, OrderedJson::array({OrderedJson::array()})};
  nested["caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"] = "\xe6\x97\xa5\xe6\x9c\xac";
  nested["ctl"] = std::string("\x01\x08\t\n\x0c\r\x1f\x7f \"q\" \\ /") + std::string(1, '\0');
  nested["msh"] = "MSH|^~\\&|APP";
  nested["bad"] =
      "a\xff"
      "b\xc3"
      "c\xe2\x82"
      "d\xed\xa0\x80"
      "e\xc0\xaf";
  nested["cut"] = "tail \xe2\x82";
  nested[""] = "";
  docs.push_back(nested);
  OrderedJson deep = "leaf";
  for (int i = 0; i < 40; ++i)
    deep = OrderedJson::array({OrderedJson::object({{std::to_string(i), deep}})});
  docs.push_back(deep);
  // Every single byte as a string of its own, and as a key.
  OrderedJson bytes = OrderedJson::object();
  for (int b = 0; b < 256; ++b)
    bytes[std::string(1, static_cast<char>(b)) + "k"] = std::string(1, static_cast<char>(b));
  docs.push_back(bytes);
  return docs;
}

TEST(JsonTextWriter, WritesWhatTheDocumentWriterWrote) {
  for (const auto& doc : writer_documents()) {
    EXPECT_EQ(to_json_text(doc), reference_text(doc)) << reference_text(doc);
    const Json sorted = doc;
    EXPECT_EQ(to_json_text(sorted), reference_text(sorted));
  }
}

// The writer gathers text in a buffer of its own: texts longer than it, plain and escaped, and
// members that cross its end many times come out whole and in order once the document ends.
TEST(JsonTextWriter, TextLongerThanItsBufferComesOutWhole) {
  OrderedJson doc = OrderedJson::object();
  doc["long"] = std::string(20000, 'x');
  doc["escaped"] = std::string(9000, 'y') + "\"\n\xc3\xa9" + std::string(9000, 'z');
  doc["key " + std::string(10000, 'k')] = "v";
  OrderedJson many = OrderedJson::array();
  for (int i = 0; i < 3000; ++i)
    many.push_back(OrderedJson{{"i", i}, {"t", "text " + std::to_string(i)}});
  doc["many"] = many;
  std::string out = "before ";
  {
    JsonTextWriter writer(out);
    writer.value(doc);
    EXPECT_EQ(out, "before " + reference_text(doc));
  }
  EXPECT_EQ(out, "before " + reference_text(doc));
}

TEST(JsonTextWriter, StreamedMembersMatchTheDocument) {
  std::string out;
  JsonTextWriter w(out);
  w.begin_object();
  w.key("raw");
  w.value("MSH|^~\\&\r\xc3\xa9");
  w.key("n");
  w.value(int64_t{-3});
  w.key("u");
  w.value(uint64_t{7});
  w.key("ok");
  w.value(true);
  w.key("none");
  w.null();
  w.key("list");
  w.begin_array();
  w.value(1);
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.value(OrderedJson{{"k", {1, 2}}});
  w.end_array();
  w.key("doc");
  w.value(writer_documents()[11]);
  w.end_object();
  OrderedJson same = OrderedJson::object();
  same["raw"] = "MSH|^~\\&\r\xc3\xa9";
  same["n"] = -3;
  same["u"] = 7u;
  same["ok"] = true;
  same["none"] = nullptr;
  same["list"] = {1, OrderedJson::object(), OrderedJson::array(), {{"k", {1, 2}}}};
  same["doc"] = writer_documents()[11];
  EXPECT_EQ(out, reference_text(same));
}

// Strings are checked and copied several bytes at a time, short ones as two words that overlap:
// every byte at every place of strings of each such length, as a value and as a key, and longer
// than the short strings written in one piece.
TEST(JsonTextWriter, EveryByteAtEveryPlaceOfALongerString) {
  for (const size_t length : {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 130}) {
    for (int b = 0; b < 256; ++b) {
      for (size_t at = 0; at < std::min<size_t>(17, length); ++at) {
        std::string text(length, 'a');
        text[at] = static_cast<char>(b);
        text[length - 1 - at] = static_cast<char>(b);
        const OrderedJson doc = OrderedJson{{text, text}};
        ASSERT_EQ(to_json_text(doc), reference_text(doc)) << b << " at " << at;
      }
    }
  }
}

// A value put together from constant pieces, strings and numbers reads as the same value written
// member by member: strings of every kind (escapes, bytes outside ASCII and bad ones, longer than
// the short ones copied in one piece and than the buffer), in arrays and objects, first and later
// in their container, many times so that the pieces cross the buffer's end.
TEST(JsonTextWriter, ValuesPutTogetherFromPiecesMatchTheDocument) {
  const std::vector<std::string> texts = {"",
                                          "PID-5.1",
                                          "MSH|^~\\&|A",
                                          "tab\there \"quoted\"",
                                          "caf\xc3\xa9 \xff bad",
                                          std::string(17, 'x'),
                                          std::string(200, 'y'),
                                          std::string(9000, 'z') + "\x01"};
  std::string out;
  OrderedJson same = OrderedJson::array();
  {
    JsonTextWriter w(out);
    w.begin_array();
    for (int round = 0; round < 300; ++round) {
      for (size_t i = 0; i < texts.size(); ++i) {
        const int64_t number = round * -1000 - static_cast<int64_t>(i);
        w.begin_value();
        w.raw(R"({"kind": "node", "path": )"_raw);
        w.raw_string(texts[i]);
        w.raw(R"(, "value": )"_raw);
        w.raw_string_twice(texts[i], R"(, "rawValue": )"_raw);
        w.raw(R"(, "index": )"_raw);
        w.raw_number(number);
        w.raw(R"(, "none": null, "children": [)"_raw);
        for (size_t k = 0; k <= i; ++k) {
          if (k > 0) w.raw(R"(, )"_raw);
          w.raw_string(texts[k]);
        }
        w.raw(R"(], "maxLength": )"_raw);
        w.raw_optional(i % 2 ? std::optional<int64_t>(number) : std::nullopt);
        w.raw(R"(, "a key longer than the copy of fixed size that short keys use": true})"_raw);
        w.end_value();
        OrderedJson node = OrderedJson::object();
        node["kind"] = "node";
        node["path"] = texts[i];
        node["value"] = texts[i];
        node["rawValue"] = texts[i];
        node["index"] = number;
        node["none"] = nullptr;
        node["children"] = std::vector<std::string>(texts.begin(), texts.begin() + i + 1);
        node["maxLength"] = i % 2 ? OrderedJson(number) : OrderedJson(nullptr);
        node["a key longer than the copy of fixed size that short keys use"] = true;
        same.push_back(node);
      }
      w.value(round);
      same.push_back(round);
    }
    w.end_array();
  }
  EXPECT_EQ(out, reference_text(same));
  // A value of pieces at the top level is handed over whole once it ends.
  std::string alone;
  JsonTextWriter w(alone);
  w.begin_value();
  w.raw(R"({"k": )"_raw);
  w.raw_string(texts[4]);
  w.raw(R"(})"_raw);
  w.end_value();
  EXPECT_EQ(alone, reference_text(OrderedJson{{"k", texts[4]}}));
}

// The same calls to the writer and to the tree builder give the same text: layouts written once
// against either serve both.
template <class Out>
void write_sample(Out& out) {
  out.begin_object();
  out.key("raw");
  out.value("MSH|^~\\&\r\xc3\xa9\xff");
  out.key("list");
  out.begin_array();
  out.value(std::string("s"));
  out.value(std::string_view("v"));
  out.value(-1);
  out.value(uint64_t{2});
  out.null();
  out.begin_object();
  out.key("inner");
  out.begin_array();
  out.end_array();
  out.end_object();
  // Keys spelled when the program is built, first and later in an object.
  out.begin_object();
  out.key("first"_key);
  out.value(1);
  out.key("later"_key);
  out.begin_object();
  out.end_object();
  out.end_object();
  out.value(OrderedJson{{"k", {1, 2}}});
  out.end_array();
  out.key("ok");
  out.value(false);
  out.key("doc");
  out.value(writer_documents()[11]);
  out.end_object();
}

TEST(JsonTreeBuilder, TakesTheWritersCallsAndBuildsTheSameDocument) {
  std::string text;
  JsonTextWriter writer(text);
  write_sample(writer);
  JsonTreeBuilder builder;
  write_sample(builder);
  const OrderedJson built = builder.take();
  EXPECT_EQ(to_json_text(built), text);
  EXPECT_EQ(built["list"][5], (OrderedJson{{"inner", OrderedJson::array()}}));
  EXPECT_NE(text.find("{\"inner\": []}, {\"first\": 1, \"later\": {}}, {\"k\""), std::string::npos)
      << text;
  // A map of many keys keeps them in the order written.
  JsonTreeBuilder many;
  many.begin_object();
  for (int i = 0; i < 5000; ++i) {
    many.key("k" + std::to_string(4999 - i));
    many.value(i);
  }
  many.end_object();
  const OrderedJson map = many.take();
  ASSERT_EQ(map.size(), 5000u);
  EXPECT_EQ(map.begin().key(), "k4999");
  EXPECT_EQ(map["k0"], 4999);
  EXPECT_TRUE(many.take().is_null());
}

TEST(JsonText, NestingDeeperThanTheCapDoesNotParse) {
  const auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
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

// The text of an object with `count` members "k0" ... whose values are their numbers.
std::string object_of_keys(size_t count) {
  std::string text = "{\"message\": \"MSH|^~\\\\&|A\"";
  for (size_t i = 0; i < count; ++i)
    text += ", \"k" + std::to_string(i) + "\": " + std::to_string(i);
  return text + "}";
}

TEST(JsonText, ReadsWhatTheLibrarysReaderReadsRepeatedKeysIncluded) {
  std::string wide = object_of_keys(40);
  wide.pop_back();
  // Repeats of a key among the first members, past the first few and of the last one.
  wide += ", \"k3\": \"again\", \"k30\": [1], \"k39\": {\"x\": 1}, \"new\": 1, \"k3\": \"last\"}";
  const std::vector<std::string> texts = {
      "{}",
      "[]",
      "7",
      "\"text\"",
      "{\"a\": 1, \"b\": 2, \"a\": 3}",
      "{\"a\": {\"x\": 1, \"x\": 2}, \"b\": [{\"y\": 1, \"y\": null}], \"a\": {\"z\": true}}",
      "{\"a\": {\"x\": 1}, \"a\": 2}",
      "{\"\\u00e9\": 1, \"\\u00c3\\u00a9\": 2, \"\\u00e9\": 3}",
      "[1.5, -2, 18446744073709551615, false, null, \"s\"]",
      wide,
      object_of_keys(1000),
  };
  for (const auto& text : texts) {
    const OrderedJson read = parse_json_or_discarded(text);
    const OrderedJson expected = OrderedJson::parse(text);
    EXPECT_EQ(read, expected) << text;
    EXPECT_EQ(read.dump(), expected.dump()) << text;
  }
  const OrderedJson read = parse_json_or_discarded(wide);
  EXPECT_EQ(read.size(), 42u);
  EXPECT_EQ(read["k3"], "last");
  EXPECT_EQ(read.items().begin().key(), "message");
}

TEST(JsonText, TextThatIsNotOneJsonValueDoesNotParse) {
  for (const std::string text :
       {"", " ", "{", "{\"a\": 1", "{\"a\": 1} x", "{\"a\" 1}", "[1, 2,]", "{\"a\": 1,}", "nul",
        "1e999", "\"\\ud800\"", "{} {}", "{\"a\": [1, {\"b\": }]}"}) {
    EXPECT_TRUE(parse_json_or_discarded(text).is_discarded()) << text;
  }
}

// Reading an object costs time in proportion to its text. Read member by member looking for a
// repeat, 100,000 keys take more than a minute here; the margin is over ten times what it takes.
TEST(JsonText, AnObjectOfManyKeysIsReadInTimeProportionalToItsText) {
  const std::string text = object_of_keys(100'000);
  const auto start = std::chrono::steady_clock::now();
  const OrderedJson read = parse_json_or_discarded(text);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(read.is_object());
  EXPECT_EQ(read.size(), 100'001u);
  EXPECT_EQ(read["k99999"], 99'999);
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(JsonText, DecimalsKeepTheDigitsTheyWereWrittenWith) {
  const std::string text =
      "[2.30, 62.0, 0.000012, 1.2e-05, -0.0, 12345678901234567890.123456789, "
      "123456789012345678901234567890, 62]";
  const OrderedJson exact = parse_json_keeping_decimals(text);
  ASSERT_FALSE(exact.is_discarded());
  EXPECT_EQ(to_json_text(exact), text);
  EXPECT_TRUE(is_json_decimal(exact[0]));
  EXPECT_EQ(json_number_text(exact[0]), "2.30");
  EXPECT_EQ(json_number_text(exact[7]), "62");  // integers are numbers as ever
  EXPECT_TRUE(exact[7].is_number_integer());
  EXPECT_EQ(json_number_text(OrderedJson("2.30")), std::nullopt);
  // Read as floating point, as every other reader does, the digits are the double's.
  EXPECT_EQ(to_json_text(parse_json_or_discarded(text)).substr(0, 20), "[2.3, 62.0, 1.2e-05,");
  EXPECT_TRUE(parse_json_keeping_decimals("[1e999]").is_discarded());

  for (const std::string number : {"0", "-0", "2.30", "1e5", "1E+5", "-1.2e-05", "10.01"}) {
    EXPECT_TRUE(is_json_number(number)) << number;
  }
  for (const std::string number : {"", "+1", "01", "-01", ".5", "5.", "1e", "1e+", "--1", "1.2.3",
                                   "0x10", " 1", "1 ", "NaN"}) {
    EXPECT_FALSE(is_json_number(number)) << number;
    EXPECT_THROW((void)json_decimal(number), std::invalid_argument) << number;
  }
}

TEST(JsonText, DocumentsWithDecimalsHaveTheLibrarysLayout) {
  // The same document once with decimals and once with the numbers the library writes alike.
  const auto document = [](bool decimals) {
    const auto number = [&](const char* digits, double value) {
      return decimals ? json_decimal(digits) : OrderedJson(value);
    };
    OrderedJson doc = OrderedJson::object();
    doc["value"] = number("2.5", 2.5);
    doc["empty object"] = OrderedJson::object();
    doc["empty list"] = OrderedJson::array();
    doc["list"] = OrderedJson::array({number("-0.125", -0.125), "Ren\xC3\xA9", nullptr, true, 7,
                                      OrderedJson::array({OrderedJson::object()})});
    doc["nested"] = {{"q\"uote", {{"low", number("1.0", 1.0)}, {"bad", "\xFF"}}}};
    return doc;
  };
  for (const int indent : {2, 4, 0, -1}) {
    EXPECT_EQ(to_json_file_text(document(true), indent),
              document(false).dump(indent, ' ', true, OrderedJson::error_handler_t::replace))
        << indent;
  }
  EXPECT_EQ(to_json_text(document(true)), to_json_text(document(false)));
  EXPECT_EQ(to_json_file_text(OrderedJson::array({json_decimal("2.30")})), "[\n  2.30\n]");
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

TEST(AtomicFile, GivenModeHoldsAlsoOverAWiderFile) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const auto path = dir / "secret.json";
  write_file_atomic(path, "{}");
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  // Without a mode a rewrite keeps what the file had; with one, the file is the owner's alone.
  write_file_atomic(path, "{\"v\": 1}");
  EXPECT_NE(fs::status(path).permissions() & fs::perms::others_read, fs::perms::none);
  write_file_atomic(path, "{\"v\": 2}", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(path), "{\"v\": 2}");
}

}  // namespace
}  // namespace tavrin::platform
