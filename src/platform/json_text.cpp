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

// Whether every byte of `text` is written as it stands, tested eight bytes at a time.
bool is_plain(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  const auto has_zero_byte = [](uint64_t word) { return ((word - kOnes) & ~word & kHighs) != 0; };
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    // Bytes from 0x80; with those excluded, a byte below 0x20 is the first to borrow.
    if ((word & kHighs) != 0 || ((word - 0x20 * kOnes) & kHighs) != 0) return false;
    if (has_zero_byte(word ^ ('"' * kOnes)) || has_zero_byte(word ^ ('\\' * kOnes)) ||
        has_zero_byte(word ^ (0x7f * kOnes))) {
      return false;
    }
  }
  for (; i < text.size(); ++i) {
    if (kByteForms[static_cast<unsigned char>(text[i])] != 0) return false;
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

// Most strings of an answer are short and plain: each is written with its separators in three
// appends, without a second scan.
constexpr size_t kShortText = 120;

bool append_short_plain(std::string_view text, bool comma, bool as_key, std::string& out) {
  if (text.size() > kShortText || !is_plain(text)) return false;
  if (comma) {
    out.append(", \"", 3);
  } else {
    out.push_back('"');
  }
  out.append(text.data(), text.size());
  if (as_key) {
    out.append("\": ", 3);
  } else {
    out.push_back('"');
  }
  return true;
}

template <class Number>
void append_integer(Number number, bool comma, std::string& out) {
  char piece[26] = {',', ' '};
  const auto end = std::to_chars(piece + 2, piece + sizeof piece, number).ptr;
  const char* begin = comma ? piece : piece + 2;
  out.append(begin, static_cast<size_t>(end - begin));
}

}  // namespace

bool JsonTextWriter::take_separator() {
  if (after_key_) {
    after_key_ = false;
    return false;
  }
  if (first_.empty()) return false;
  const bool comma = first_.back() == 0;
  first_.back() = 0;
  return comma;
}

void JsonTextWriter::before_value() {
  if (take_separator()) out_.append(", ", 2);
}

void JsonTextWriter::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(1);
}

void JsonTextWriter::end_object() {
  first_.pop_back();
  out_.push_back('}');
}

void JsonTextWriter::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(1);
}

void JsonTextWriter::end_array() {
  first_.pop_back();
  out_.push_back(']');
}

void JsonTextWriter::key(std::string_view name) {
  const bool comma = take_separator();
  if (!append_short_plain(name, comma, /*as_key=*/true, out_)) {
    if (comma) out_.append(", ", 2);
    append_string(name, out_);
    out_.append(": ", 2);
  }
  after_key_ = true;
}

void JsonTextWriter::value(std::string_view text) {
  const bool comma = take_separator();
  if (append_short_plain(text, comma, /*as_key=*/false, out_)) return;
  if (comma) out_.append(", ", 2);
  append_string(text, out_);
}

void JsonTextWriter::value(int64_t number) { append_integer(number, take_separator(), out_); }

void JsonTextWriter::value(uint64_t number) { append_integer(number, take_separator(), out_); }

void JsonTextWriter::value(bool flag) {
  before_value();
  out_.append(flag ? "true" : "false");
}

void JsonTextWriter::null() {
  before_value();
  out_.append("null");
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
      out_.append(document.dump(-1, ' ', true, J::error_handler_t::replace));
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
