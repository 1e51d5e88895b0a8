// The one writer of JSON text for everything the system stores or sends: audit details, JSON
// columns, JSON files and API answers. Members are separated by ", " and keys by ": ", every
// character outside ASCII is written as a \u escape, and text that is not valid UTF-8 has its
// bad bytes replaced by U+FFFD instead of failing the write. With an indent, the layout is the
// usual one-member-per-line form (files use two spaces).
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::platform {

using Json = nlohmann::json;                 // keys sorted: maps whose order is not specified
using OrderedJson = nlohmann::ordered_json;  // keys in insertion order: records and answers

std::string to_json_text(const Json& value);
std::string to_json_text(const OrderedJson& value);

// A key known when the program is built: `"name"_key`. Its text is checked at compile time to
// need no escape, and it carries its separators, so the writer puts it down in one copy.
class JsonKey {
 public:
  // `member` is ", \"name\": ", followed by at least kPadding bytes the writer may read.
  constexpr JsonKey(const char* member, size_t size) : member_(member), size_(size) {}
  std::string_view name() const { return {member_ + 3, size_ - 6}; }
  std::string_view first_member() const { return {member_ + 2, size_ - 2}; }
  std::string_view next_member() const { return {member_, size_}; }

  // A key's text is copied as one fixed-size block when it is this short: the bytes after the
  // text belong to the key, so the copy never reads past it.
  static constexpr size_t kPadding = 32;

 private:
  const char* member_;
  size_t size_;
};

// A piece of JSON text known when the program is built, written as it stands: `"..."_raw`.
// Checked at compile time to be printable ASCII, so it can never need an escape. Like a key's,
// its text is followed by JsonKey::kPadding bytes of its own.
class JsonFragment {
 public:
  constexpr JsonFragment(const char* text, size_t size) : text_(text), size_(size) {}
  std::string_view text() const { return {text_, size_}; }

 private:
  const char* text_;
  size_t size_;
};

namespace json_key_detail {
template <size_t N>
struct KeyText {
  char member[N + 5 + JsonKey::kPadding] = {};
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
  static constexpr size_t size() { return N + 5; }
};

template <size_t N>
struct FragmentText {
  char text[N + JsonKey::kPadding] = {};
  consteval FragmentText(const char (&from)[N]) {
    for (size_t i = 0; i + 1 < N; ++i) {
      const auto c = static_cast<unsigned char>(from[i]);
      if (c < 0x20 || c >= 0x7f) throw "a fragment is printable ASCII";
      text[i] = from[i];
    }
  }
};

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether each of the eight bytes of `word` is written as it stands.
[[gnu::always_inline]] inline bool word_is_plain(uint64_t word) {
  const auto has_zero_byte = [](uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; };
  // Bytes from 0x80; with those excluded, a byte below 0x20 is the first to borrow.
  if ((word & kHighs) != 0 || ((word - 0x20 * kOnes) & kHighs) != 0) return false;
  return !has_zero_byte(word ^ ('"' * kOnes)) && !has_zero_byte(word ^ ('\\' * kOnes)) &&
         !has_zero_byte(word ^ (0x7f * kOnes));
}

[[gnu::always_inline]] inline uint64_t load8(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, 8);
  return word;
}

[[gnu::always_inline]] inline uint64_t load4(const char* at) {
  uint32_t word;
  std::memcpy(&word, at, 4);
  return word;
}

[[gnu::always_inline]] inline bool byte_is_plain(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x7f && b != '"' && b != '\\';
}

// Copies `size` bytes (at most 16) from `from` to `to` when all of them are written as they
// stand; false, with `to` left in any state, when one needs an escape. The bytes are moved as two
// words that overlap, so that a short string costs no call and no loop.
[[gnu::always_inline]] inline bool copy_short_plain(const char* from, size_t size, char* to) {
  if (size >= 8) {
    const uint64_t head = load8(from);
    const uint64_t tail = load8(from + size - 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + size - 8, &tail, 8);
    return word_is_plain(head) && word_is_plain(tail);
  }
  if (size >= 4) {
    const uint64_t head = load4(from);
    const uint64_t tail = load4(from + size - 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + size - 4, &tail, 4);
    return word_is_plain(head | tail << 32);
  }
  for (size_t i = 0; i < size; ++i) {
    if (!byte_is_plain(from[i])) return false;
    to[i] = from[i];
  }
  return true;
}
}  // namespace json_key_detail

inline namespace json_literals {
template <json_key_detail::KeyText K>
constexpr JsonKey operator""_key() {
  return JsonKey(K.member, K.size());
}
template <json_key_detail::FragmentText F>
constexpr JsonFragment operator""_raw() {
  return JsonFragment(F.text, sizeof F.text - JsonKey::kPadding - 1);
}
}  // namespace json_literals

// Appends `text` as a quoted JSON string, with the writer's escapes, to `out`.
void append_json_string(std::string_view text, std::string& out);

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
  void key(std::string_view name) {
    const bool comma = take_separator();
    if (!put_short_plain(name, comma)) {
      value_slow(name, comma);
    }
    std::memcpy(room(2), ": ", 2);
    pos_ += 2;
  }
  void key(JsonKey name) {
    put_padded(take_separator() ? name.next_member() : name.first_member());
  }
  void value(std::string_view text) {
    const bool comma = take_separator();
    if (!put_short_plain(text, comma)) value_slow(text, comma);
    ended();
  }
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

  // One value put together by the caller from pieces, for values written thousands of times per
  // answer (the path lookup's nodes) where the per-member work would cost more than the text:
  // `begin_value` puts down the separator the value needs, the `raw` calls append pieces with no
  // separators of their own, and `end_value` ends the value. The caller vouches that the pieces
  // make exactly one JSON value; strings and numbers in it go through `raw_string`/`raw_number`,
  // so they have the writer's escapes and form.
  void begin_value() {
    if (take_separator()) {
      std::memcpy(room(2), ", ", 2);
      pos_ += 2;
    }
  }
  void end_value() { ended(); }
  [[gnu::always_inline]] void raw(JsonFragment fragment) { put_padded(fragment.text()); }
  // JSON text already put together with the writer's form (for example by another writer).
  void raw_text(std::string_view text) { put(text); }
  [[gnu::always_inline]] void raw_string(std::string_view text) {
    if (!put_short_plain(text, false)) value_slow(text, false);
  }
  // `text` as a string, `between`, and the same string again (a node's value and raw value):
  // a short text that needs no escape is checked once and its quoted form copied.
  void raw_string_twice(std::string_view text, JsonFragment between) {
    if (text.size() <= kShortText) {
      // Room for all three pieces up front, so that nothing is flushed between them.
      room(2 * text.size() + 24 + JsonKey::kPadding);
      char* const start = pos_;
      if (put_short_plain(text, false)) {
        const size_t quoted = static_cast<size_t>(pos_ - start);
        put_padded(between.text());
        std::memcpy(pos_, start, quoted);
        pos_ += quoted;
        return;
      }
    }
    raw_string(text);
    raw(between);
    raw_string(text);
  }
  [[gnu::always_inline]] void raw_number(int64_t number) {
    char* at = room(24);
    pos_ = std::to_chars(at, at + 24, number).ptr;
  }
  // A number, or null when there is none.
  void raw_optional(const std::optional<int64_t>& number) {
    if (number) {
      raw_number(*number);
    } else {
      put("null");
    }
  }

 private:
  static constexpr size_t kBufferSize = 8192;
  // Strings up to this long that need no escape are copied with their quotes and separator in
  // one piece; longer ones are written through the escaping.
  static constexpr size_t kShortText = 120;

  // Whether what is written next needs ", " before it. Only a key or a value ended inside a
  // container sets the need, and a key clears it for its value.
  bool take_separator() { return std::exchange(comma_, false); }
  // Room for `size` more bytes (at most kBufferSize) at pos_.
  [[gnu::always_inline]] char* room(size_t size) {
    if (__builtin_expect(static_cast<size_t>(buffer_ + kBufferSize - pos_) < size, 0)) {
      flush_now();
    }
    return pos_;
  }
  // The text of a key or fragment, which is followed by JsonKey::kPadding bytes of its own, so
  // that a short one is copied as one block of fixed size.
  [[gnu::always_inline]] void put_padded(std::string_view text) {
    if (text.size() <= JsonKey::kPadding) {
      std::memcpy(room(JsonKey::kPadding), text.data(), JsonKey::kPadding);
      pos_ += text.size();
    } else {
      put(text);
    }
  }
  void put(std::string_view text) {
    if (text.size() > kBufferSize / 2) {
      put_long(text);
      return;
    }
    std::memcpy(room(text.size()), text.data(), text.size());
    pos_ += text.size();
  }
  void put_long(std::string_view text);
  // Writes ", " when `comma` and the quoted text straight into the buffer when the text is short
  // and needs no escape; false, with nothing written, otherwise. Text of up to 16 bytes is
  // handled here, longer text by put_plain.
  [[gnu::always_inline]] bool put_short_plain(std::string_view text, bool comma) {
    const size_t size = text.size();
    if (size > 16) return put_plain(text, comma);
    char* at = room(20);
    if (comma) {
      at[0] = ',';
      at[1] = ' ';
      at += 2;
    }
    at[0] = '"';
    // pos_ moves only once the text is known to need no escape.
    if (!json_key_detail::copy_short_plain(text.data(), size, at + 1)) return false;
    at[size + 1] = '"';
    pos_ = at + size + 2;
    return true;
  }
  bool put_plain(std::string_view text, bool comma);
  // A string that needs escapes or is long, after ", " when `comma`.
  void value_slow(std::string_view text, bool comma);
  void flush() {
    out_.append(buffer_, static_cast<size_t>(pos_ - buffer_));
    pos_ = buffer_;
  }
  [[gnu::noinline]] void flush_now() { flush(); }
  // A value has ended: inside a container the next member needs ", "; at the top level, the
  // document is handed over whole.
  void ended() {
    comma_ = depth_ != 0;
    if (depth_ == 0) flush();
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
    ++depth_;
  }
  void close(char bracket) {
    --depth_;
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
  size_t depth_ = 0;    // containers open
  bool comma_ = false;  // see take_separator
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
