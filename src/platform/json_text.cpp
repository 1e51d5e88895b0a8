#include "platform/json_text.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace tavrin::platform {
namespace {

// How the library's writer writes each byte of a string: 0 as it stands, the letter of its
// short escape, 'u' for \u00xx, or 'x' for a byte outside ASCII (decoded with its neighbours).
constexpr std::array<char, 256> kByteForms = [] {
  std::array<char, 256> forms{};
  for (int b = 0; b < 0x20; ++b) forms[b] = 'u';
  for (int b = 0x7f; b < 0x100; ++b) forms[b] = 'x';
  forms[0x7f] = 'u';
  forms['\b'] = 'b';
  forms['\t'] = 't';
  forms['\n'] = 'n';
  forms['\f'] = 'f';
  forms['\r'] = 'r';
  forms['"'] = '"';
  forms['\\'] = '\\';
  return forms;
}();

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether each of the eight bytes of `word` is written as it stands.
inline bool word_is_plain(uint64_t word) {
  const auto has_zero_byte = [](uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; };
  // Bytes from 0x80; with those excluded, a byte below 0x20 is the first to borrow.
  if ((word & kHighs) != 0 || ((word - 0x20 * kOnes) & kHighs) != 0) return false;
  return !has_zero_byte(word ^ ('"' * kOnes)) && !has_zero_byte(word ^ ('\\' * kOnes)) &&
         !has_zero_byte(word ^ (0x7f * kOnes));
}

inline uint64_t load8(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, 8);
  return word;
}

inline uint64_t load4(const char* at) {
  uint32_t word;
  std::memcpy(&word, at, 4);
  return word;
}

// Whether every byte of `text` is written as it stands, tested eight bytes at a time (the last
// word overlapping the one before it).
bool is_plain(std::string_view text) {
  const char* at = text.data();
  const size_t size = text.size();
  if (size >= 8) {
    for (size_t i = 0; i + 8 < size; i += 8) {
      if (!word_is_plain(load8(at + i))) return false;
    }
    return word_is_plain(load8(at + size - 8));
  }
  if (size >= 4) return word_is_plain(load4(at) | load4(at + size - 4) << 32);
  for (size_t i = 0; i < size; ++i) {
    if (kByteForms[static_cast<unsigned char>(at[i])] != 0) return false;
  }
  return true;
}

// Copies `size` bytes (at most 16) from `from` to `to` when all of them are written as they
// stand; false, with `to` left in any state, when one needs an escape. The bytes are moved as two
// words that overlap, so that a short string costs no call and no loop.
inline bool copy_short_plain(const char* from, size_t size, char* to) {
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
    if (kByteForms[static_cast<unsigned char>(from[i])] != 0) return false;
    to[i] = from[i];
  }
  return true;
}

// The one escaping of strings, the library writer's with every character outside ASCII as a \u
// escape and bad UTF-8 bytes replaced. ASCII text is escaped here, byte by byte as the library
// does; text with any byte outside ASCII goes through the library's writer, which decodes it.
void append_string(std::string_view text, std::string& out) {
  if (is_plain(text)) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  size_t plain = 0;
  while (kByteForms[static_cast<unsigned char>(text[plain])] == 0) ++plain;
  for (size_t i = plain; i < text.size(); ++i) {
    if (kByteForms[static_cast<unsigned char>(text[i])] == 'x') {
      out.append(Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace));
      return;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  out.append(text.substr(0, plain));
  for (size_t i = plain; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const char form = kByteForms[byte];
    if (form == 0) {
      out.push_back(text[i]);
    } else if (form == 'u') {
      const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0x0f]};
      out.append(escape, sizeof escape);
    } else {
      out.push_back('\\');
      out.push_back(form);
    }
  }
  out.push_back('"');
}

// Most strings of an answer are short and plain: each is copied into the buffer with its quotes
// and separator, without a second scan.
constexpr size_t kShortText = 120;

}  // namespace

void JsonTextWriter::put(std::string_view text) {
  if (text.size() > kBufferSize / 2) {
    flush();
    out_.append(text);
    return;
  }
  std::memcpy(room(text.size()), text.data(), text.size());
  pos_ += text.size();
}

bool JsonTextWriter::put_short_plain(std::string_view text, bool comma, std::string_view tail) {
  const size_t size = text.size();
  if (size > kShortText) return false;
  // pos_ moves only once the text is known to need no escape.
  char* at = room(size + 4 + tail.size());
  if (comma) {
    at[0] = ',';
    at[1] = ' ';
    at += 2;
  }
  at[0] = '"';
  bool plain;
  if (size <= 16) {
    plain = copy_short_plain(text.data(), size, at + 1);
  } else {
    plain = is_plain(text);
    if (plain) std::memcpy(at + 1, text.data(), size);
  }
  if (!plain) return false;
  at[size + 1] = '"';
  std::memcpy(at + size + 2, tail.data(), tail.size());
  pos_ = at + size + 2 + tail.size();
  return true;
}

void JsonTextWriter::key(std::string_view name) {
  const bool comma = take_separator();
  after_key_ = true;
  if (put_short_plain(name, comma, ": ")) return;
  if (comma) put(", ");
  flush();
  append_string(name, out_);
  put(": ");
}

void JsonTextWriter::value(std::string_view text) {
  const bool comma = take_separator();
  if (put_short_plain(text, comma, "")) {
    ended();
    return;
  }
  if (comma) put(", ");
  flush();
  append_string(text, out_);
  ended();
}

template <class Number>
void JsonTextWriter::write_integer(Number number) {
  char* at = room(26);
  if (take_separator()) {
    at[0] = ',';
    at[1] = ' ';
    at += 2;
  }
  pos_ = std::to_chars(at, at + 24, number).ptr;
  ended();
}

void JsonTextWriter::value(int64_t number) { write_integer(number); }

void JsonTextWriter::value(uint64_t number) { write_integer(number); }

void JsonTextWriter::value(bool flag) {
  before_value();
  put(flag ? "true" : "false");
  ended();
}

void JsonTextWriter::null() {
  before_value();
  put("null");
  ended();
}

void JsonTextWriter::value(const OrderedJson& document) { write_document(document); }
void JsonTextWriter::value(const Json& document) { write_document(document); }

template <class J>
void JsonTextWriter::write_document(const J& document) {
  using nlohmann::detail::value_t;
  switch (document.type()) {
    case value_t::object:
      begin_object();
      for (auto it = document.begin(); it != document.end(); ++it) {
        key(it.key());
        write_document(it.value());
      }
      end_object();
      return;
    case value_t::array:
      begin_array();
      for (const auto& item : document) write_document(item);
      end_array();
      return;
    case value_t::string:
      value(std::string_view(document.template get_ref<const std::string&>()));
      return;
    case value_t::number_integer:
      value(document.template get<int64_t>());
      return;
    case value_t::number_unsigned:
      value(document.template get<uint64_t>());
      return;
    case value_t::boolean:
      value(document.template get<bool>());
      return;
    case value_t::null:
      null();
      return;
    default:  // fractions, binary and discarded values: the library's own form
      before_value();
      put(document.dump(-1, ' ', true, J::error_handler_t::replace));
      ended();
  }
}

OrderedJson* JsonTreeBuilder::place(OrderedJson value) {
  if (open_.empty()) {
    root_ = std::move(value);
    return &root_;
  }
  OrderedJson& container = *open_.back();
  if (container.is_array()) {
    auto& items = container.get_ref<OrderedJson::array_t&>();
    items.push_back(std::move(value));
    return &items.back();
  }
  // The ordered object's own insertion looks the key up member by member; appending to the
  // members keeps building a map of thousands of keys linear.
  using Members = std::vector<std::pair<const std::string, OrderedJson>>;
  auto& members = static_cast<Members&>(container.get_ref<OrderedJson::object_t&>());
  members.emplace_back(std::move(key_), std::move(value));
  key_.clear();
  return &members.back().second;
}

OrderedJson JsonTreeBuilder::take() {
  open_.clear();
  key_.clear();
  return std::exchange(root_, OrderedJson());
}

std::string to_json_text(const Json& value) {
  std::string out;
  JsonTextWriter(out).value(value);
  return out;
}

std::string to_json_text(const OrderedJson& value) {
  std::string out;
  JsonTextWriter(out).value(value);
  return out;
}

std::string to_json_file_text(const Json& value, int indent) {
  return value.dump(indent, ' ', true, Json::error_handler_t::replace);
}

std::string to_json_file_text(const OrderedJson& value, int indent) {
  return value.dump(indent, ' ', true, OrderedJson::error_handler_t::replace);
}

bool json_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

OrderedJson parse_json_or_discarded(std::string_view text) {
  if (json_too_deep(text)) return OrderedJson(OrderedJson::value_t::discarded);
  return OrderedJson::parse(text.begin(), text.end(), nullptr, false);
}

std::optional<OrderedJson> read_json_object(const std::filesystem::path& file) {
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    OrderedJson parsed = parse_json_or_discarded(text.str());
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

OrderedJson read_json_object_file(const std::filesystem::path& file) {
  return read_json_object(file).value_or(OrderedJson::object());
}

}  // namespace tavrin::platform
