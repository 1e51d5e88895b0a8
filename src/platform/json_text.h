// The one writer of JSON text for everything the system stores or sends: audit details, JSON
// columns, JSON files and API answers. Members are separated by ", " and keys by ": ", every
// character outside ASCII is written as a \u escape, and text that is not valid UTF-8 has its
// bad bytes replaced by U+FFFD instead of failing the write. With an indent, the layout is the
// usual one-member-per-line form (files use two spaces).
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform {

using Json = nlohmann::json;                // keys sorted: maps whose order is not specified
using OrderedJson = nlohmann::ordered_json;  // keys in insertion order: records and answers

std::string to_json_text(const Json& value);
std::string to_json_text(const OrderedJson& value);

// A key known when the program is built: `"name"_key`. Its text is checked at compile time to
// need no escape, and it carries its separators, so the writer puts it down in one copy.
class JsonKey {
 public:
  // `member` is ", \"name\": ".
  constexpr JsonKey(const char* member, size_t size) : member_(member), size_(size) {}
  std::string_view name() const { return {member_ + 3, size_ - 6}; }
  std::string_view first_member() const { return {member_ + 2, size_ - 2}; }
  std::string_view next_member() const { return {member_, size_}; }

 private:
  const char* member_;
  size_t size_;
};

namespace json_key_detail {
template <size_t N>
struct KeyText {
  char member[N + 5] = {};
  consteval KeyText(const char (&name)[N]) {
    member[0] = ',';
    member[1] = ' ';
    member[2] = '"';
    for (size_t i = 0; i + 1 < N; ++i) {
      const auto c = static_cast<unsigned char>(name[i]);
      // Not a constant expression, so a key that would need an escape does not compile.
      if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') throw "a key needs an escape";
      member[3 + i] = name[i];
    }
    member[N + 2] = '"';
    member[N + 3] = ':';
    member[N + 4] = ' ';
  }
};
}  // namespace json_key_detail

inline namespace json_literals {
template <json_key_detail::KeyText K>
constexpr JsonKey operator""_key() {
  return JsonKey(K.member, sizeof K.member);
}
}  // namespace json_literals

// The same text written straight to `out` as an answer is produced, without building a document
// first: what large answers use. Calls nest like the document (begin/end, a key before each
// member's value); the writer adds the separators. Owned by one thread; it keeps only `out` and
// the open containers. Nothing checks that keys and values alternate: callers write them in order.
// Text is gathered in a small buffer of the writer's own and added to `out` whenever a whole value
// has been written at the top level (and when the writer goes away), so `out` is complete once
// the document is.
class JsonTextWriter {
 public:
  explicit JsonTextWriter(std::string& out) : out_(out) {}
  ~JsonTextWriter() { flush(); }
  JsonTextWriter(const JsonTextWriter&) = delete;
  JsonTextWriter& operator=(const JsonTextWriter&) = delete;

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name);
  void key(JsonKey name) {
    const std::string_view text = take_separator() ? name.next_member() : name.first_member();
    std::memcpy(room(text.size()), text.data(), text.size());
    pos_ += text.size();
    after_key_ = true;
  }
  void value(std::string_view text);
  void value(const char* text) { value(std::string_view(text)); }
  void value(const std::string& text) { value(std::string_view(text)); }
  void value(int64_t number);
  void value(int number) { value(static_cast<int64_t>(number)); }
  void value(uint64_t number);
  void value(bool flag);
  void null();
  // A whole document at the current place.
  void value(const OrderedJson& document);
  void value(const Json& document);

 private:
  static constexpr size_t kBufferSize = 8192;

  // Whether the next value needs ", " before it; its container is not empty afterwards.
  bool take_separator() {
    if (after_key_) {
      after_key_ = false;
      return false;
    }
    if (first_.empty()) return false;
    const bool comma = first_.back() == 0;
    first_.back() = 0;
    return comma;
  }
  // Room for `size` more bytes (at most kBufferSize) at pos_.
  char* room(size_t size) {
    if (static_cast<size_t>(buffer_ + kBufferSize - pos_) < size) flush();
    return pos_;
  }
  void put(std::string_view text);
  // Writes ", " when `comma`, the quoted text and `tail` straight into the buffer when the text
  // is short and needs no escape; false, with nothing written, otherwise.
  bool put_short_plain(std::string_view text, bool comma, std::string_view tail);
  void flush() {
    out_.append(buffer_, static_cast<size_t>(pos_ - buffer_));
    pos_ = buffer_;
  }
  // A value has ended: at the top level, the document is handed over whole.
  void ended() {
    if (first_.empty()) flush();
  }
  void open(char bracket) {
    char* at = room(3);
    if (take_separator()) {
      at[0] = ',';
      at[1] = ' ';
      at += 2;
    }
    *at++ = bracket;
    pos_ = at;
    first_.push_back(1);
  }
  void close(char bracket) {
    first_.pop_back();
    *room(1) = bracket;
    ++pos_;
    ended();
  }
  void before_value() {
    if (take_separator()) put(", ");
  }
  template <class Number>
  void write_integer(Number number);
  template <class J>
  void write_document(const J& document);

  std::string& out_;
  std::vector<char> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
  char buffer_[kBufferSize];
  char* pos_ = buffer_;
};
// The same calls as JsonTextWriter, building the document instead: for the callers that need the
// value itself (indented file text, look-ups in tests), so that one layout function written
// against either serves both and the two forms cannot drift apart. Members are appended in the
// order written, without a look-up: like the writer, it trusts callers to write each key of an
// object once. Owned by one thread.
class JsonTreeBuilder {
 public:
  void begin_object() { open(place(OrderedJson::object())); }
  void end_object() { open_.pop_back(); }
  void begin_array() { open(place(OrderedJson::array())); }
  void end_array() { open_.pop_back(); }
  void key(std::string_view name) { key_.assign(name); }
  void key(JsonKey name) { key(name.name()); }
  void value(std::string_view text) { place(OrderedJson(std::string(text))); }
  void value(const char* text) { value(std::string_view(text)); }
  void value(const std::string& text) { place(OrderedJson(text)); }
  void value(int64_t number) { place(OrderedJson(number)); }
  void value(int number) { value(static_cast<int64_t>(number)); }
  void value(uint64_t number) { place(OrderedJson(number)); }
  void value(bool flag) { place(OrderedJson(flag)); }
  void null() { place(OrderedJson(nullptr)); }
  void value(const OrderedJson& document) { place(document); }
  void value(OrderedJson&& document) { place(std::move(document)); }

  // The document built; the builder is empty afterwards.
  OrderedJson take();

 private:
  OrderedJson* place(OrderedJson value);
  void open(OrderedJson* container) { open_.push_back(container); }

  OrderedJson root_;
  // The open containers, innermost last. Only the innermost grows, so the pointers to the
  // others stay valid.
  std::vector<OrderedJson*> open_;
  std::string key_;  // the key of the next member of the innermost object
};

// Writes `value`, or null when there is none, to a JsonTextWriter or a JsonTreeBuilder.
template <class Out, class T>
void write_optional(Out& out, const std::optional<T>& value) {
  if (value) {
    out.value(*value);
  } else {
    out.null();
  }
}

// Indented form for files: "{\n  \"key\": value,\n ...}".
std::string to_json_file_text(const Json& value, int indent = 2);
std::string to_json_file_text(const OrderedJson& value, int indent = 2);

// Deepest nesting of arrays and objects any JSON text may have. Parsing is iterative, but the
// copies, walks and writers that handle a parsed value recurse once per level, so a deeper value
// would exhaust a thread's stack; no real document comes near this.
inline constexpr int kMaxJsonDepth = 512;

// Whether arrays and objects in `text` nest deeper than kMaxJsonDepth (one linear scan that
// skips strings; it does not check the rest of the syntax).
bool json_too_deep(std::string_view text);

// Parses JSON text; returns a discarded value (is_discarded()) instead of throwing, also for text
// nested deeper than kMaxJsonDepth.
OrderedJson parse_json_or_discarded(std::string_view text);

// The JSON object stored in a file, or an empty object when the file is missing, unreadable, not
// JSON or not an object: how the small settings files and saved descriptions are read.
OrderedJson read_json_object_file(const std::filesystem::path& file);
// The same, telling a record that is not there (missing, unreadable, not a JSON object) from an
// empty one: how stores of one record per file read theirs.
std::optional<OrderedJson> read_json_object(const std::filesystem::path& file);

}  // namespace tavrin::platform
