#include "platform/json_text.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "platform/json_decimal.h"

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

// The subtype that marks a binary value as a json_decimal (the letter "D").
constexpr std::uint64_t kDecimalSubtype = 0x44;

template <class J>
const std::vector<std::uint8_t>* decimal_digits(const J& value) {
  if (!value.is_binary()) return nullptr;
  const auto& binary = value.get_binary();
  if (!binary.has_subtype() || binary.subtype() != kDecimalSubtype) return nullptr;
  return &binary;
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

using json_key_detail::load4;
using json_key_detail::load8;
using json_key_detail::word_is_plain;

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
  const char* at = text.data();
  const size_t size = text.size();
  size_t plain = 0;
  while (kByteForms[static_cast<unsigned char>(at[plain])] == 0) ++plain;
  // Bytes outside ASCII are looked for a word at a time.
  size_t i = plain;
  for (; i + 8 <= size; i += 8) {
    if ((load8(at + i) & json_key_detail::kHighs) != 0) break;
  }
  for (; i < size; ++i) {
    if (kByteForms[static_cast<unsigned char>(at[i])] == 'x') {
      out.append(Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace));
      return;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Runs of bytes that stand as they are go in whole, between the escapes; a word of eight such
  // bytes is passed over at once.
  size_t run = 0;
  i = plain;
  while (i < size) {
    if (i + 8 <= size && word_is_plain(load8(at + i))) {
      i += 8;
      continue;
    }
    const auto byte = static_cast<unsigned char>(at[i]);
    const char form = kByteForms[byte];
    if (form == 0) {
      ++i;
      continue;
    }
    out.append(at + run, i - run);
    run = i + 1;
    ++i;
    if (form == 'u') {
      const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0x0f]};
      out.append(escape, sizeof escape);
    } else {
      const char escape[] = {'\\', form};
      out.append(escape, sizeof escape);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

// Builds the document from the parser's events. The ordered object's own insertion looks each key
// up member by member, so reading an object of n keys that way costs n² comparisons; here an
// object that grows past a few members keeps an index of its keys' hashes, so a repeated key is
// found at once and every new one is appended, and reading stays linear in the text. A repeated
// key keeps the place of its first appearance and takes the last value, as the library's own
// reader does.
class OrderedReader {
 public:
  using number_integer_t = OrderedJson::number_integer_t;
  using number_unsigned_t = OrderedJson::number_unsigned_t;
  using number_float_t = OrderedJson::number_float_t;
  using string_t = OrderedJson::string_t;
  using binary_t = OrderedJson::binary_t;

  // `decimals`: numbers with a fraction or an exponent become json_decimal values.
  OrderedReader(OrderedJson& root, bool decimals) : root_(root), decimals_(decimals) {}

  bool null() { return place(nullptr) != nullptr; }
  bool boolean(bool value) { return place(value) != nullptr; }
  bool number_integer(number_integer_t value) { return place(value) != nullptr; }
  bool number_unsigned(number_unsigned_t value) { return place(value) != nullptr; }
  bool number_float(number_float_t value, const string_t& text) {
    if (decimals_) return place(json_decimal(text)) != nullptr;
    return place(value) != nullptr;
  }
  bool string(string_t& value) { return place(std::move(value)) != nullptr; }
  bool binary(binary_t& value) { return place(std::move(value)) != nullptr; }
  bool start_object(std::size_t /*size*/) {
    open_.push_back(Open{place(OrderedJson::value_t::object), {}});
    return true;
  }
  bool key(string_t& name);
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) {
    open_.push_back(Open{place(OrderedJson::value_t::array), {}});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t /*at*/, const std::string& /*token*/, const Exception& /*error*/) {
    errored_ = true;
    return false;
  }
  bool errored() const { return errored_; }

 private:
  using Members = std::vector<std::pair<const std::string, OrderedJson>>;
  // Below this many members a key is looked for member by member, which costs less than hashing.
  static constexpr size_t kIndexFrom = 16;

  struct Open {
    OrderedJson* container;
    // Hash of a key to the member holding it, kept once the object has kIndexFrom members.
    std::unordered_multimap<size_t, size_t> index;
  };

  template <class Value>
  OrderedJson* place(Value&& value) {
    if (open_.empty()) {
      root_ = OrderedJson(std::forward<Value>(value));
      return &root_;
    }
    OrderedJson& container = *open_.back().container;
    if (container.is_array()) {
      auto& items = container.get_ref<OrderedJson::array_t&>();
      items.emplace_back(std::forward<Value>(value));
      return &items.back();
    }
    *element_ = OrderedJson(std::forward<Value>(value));
    return element_;
  }

  OrderedJson& root_;
  bool decimals_;
  // The open containers, innermost last. Only the innermost grows, so the pointers to the others
  // (and element_, inside the innermost object) stay valid.
  std::vector<Open> open_;
  OrderedJson* element_ = nullptr;  // the member whose value comes next
  bool errored_ = false;
};

bool OrderedReader::key(string_t& name) {
  Open& open = open_.back();
  auto& members = static_cast<Members&>(open.container->get_ref<OrderedJson::object_t&>());
  if (members.size() < kIndexFrom) {
    for (auto& member : members) {
      if (member.first == name) {
        element_ = &member.second;
        return true;
      }
    }
    members.emplace_back(std::move(name), nullptr);
    element_ = &members.back().second;
    return true;
  }
  const std::hash<std::string_view> hash;
  if (open.index.empty()) {
    open.index.reserve(2 * kIndexFrom);
    for (size_t i = 0; i < members.size(); ++i) open.index.emplace(hash(members[i].first), i);
  }
  const size_t code = hash(name);
  const auto [first, last] = open.index.equal_range(code);
  for (auto it = first; it != last; ++it) {
    if (members[it->second].first == name) {
      element_ = &members[it->second].second;
      return true;
    }
  }
  members.emplace_back(std::move(name), nullptr);
  open.index.emplace(code, members.size() - 1);
  element_ = &members.back().second;
  return true;
}

}  // namespace

void append_json_string(std::string_view text, std::string& out) { append_string(text, out); }

void JsonTextWriter::put_long(std::string_view text) {
  flush();
  out_.append(text);
}

bool JsonTextWriter::put_plain(std::string_view text, bool comma) {
  const size_t size = text.size();
  if (size > kShortText) return false;
  // pos_ moves only once the text is known to need no escape.
  char* at = room(size + 4);
  if (comma) {
    at[0] = ',';
    at[1] = ' ';
    at += 2;
  }
  if (!is_plain(text)) return false;
  at[0] = '"';
  std::memcpy(at + 1, text.data(), size);
  at[size + 1] = '"';
  pos_ = at + size + 2;
  return true;
}

void JsonTextWriter::value_slow(std::string_view text, bool comma) {
  if (comma) put(", ");
  flush();
  append_string(text, out_);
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
      if (const auto* digits = decimal_digits(document)) {
        put(as_text(*digits));
      } else {
        put(document.dump(-1, ' ', true, J::error_handler_t::replace));
      }
      ended();
  }
}

namespace {

template <class J>
bool holds_decimal(const J& value) {
  if (value.is_object() || value.is_array()) {
    for (const auto& item : value) {
      if (holds_decimal(item)) return true;
    }
    return false;
  }
  return decimal_digits(value) != nullptr;
}

// The library's layout (indented, or compact for a negative indent), member by member, with
// decimals written in their own digits: for documents that hold one (the library would write
// its binary form).
template <class J>
void append_indented(const J& value, int indent, int depth, std::string& out) {
  // A negative indent is the library's compact form: no line breaks, no blank after ":".
  const auto new_line = [&](int level) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * level), ' ');
  };
  if (value.is_object() || value.is_array()) {
    const bool object = value.is_object();
    if (value.empty()) {
      out += object ? "{}" : "[]";
      return;
    }
    out.push_back(object ? '{' : '[');
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out.push_back(',');
      first = false;
      new_line(depth + 1);
      if (object) {
        append_string(it.key(), out);
        out += indent < 0 ? ":" : ": ";
      }
      append_indented(it.value(), indent, depth + 1, out);
    }
    new_line(depth);
    out.push_back(object ? '}' : ']');
    return;
  }
  if (const auto* digits = decimal_digits(value)) {
    out += as_text(*digits);
  } else if (value.is_string()) {
    append_string(value.template get_ref<const std::string&>(), out);
  } else {
    out += value.dump(indent, ' ', true, J::error_handler_t::replace);
  }
}

}  // namespace

bool is_json_number(std::string_view text) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  const size_t whole = i;
  const size_t count = digits();
  if (count == 0 || (count > 1 && text[whole] == '0')) return false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

OrderedJson json_decimal(std::string_view digits) {
  if (!is_json_number(digits)) {
    throw std::invalid_argument("'" + std::string(digits) + "' is not a JSON number.");
  }
  return OrderedJson::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()),
                             kDecimalSubtype);
}

bool is_json_decimal(const OrderedJson& value) { return decimal_digits(value) != nullptr; }

std::optional<std::string> json_number_text(const OrderedJson& value) {
  if (const auto* digits = decimal_digits(value)) return std::string(as_text(*digits));
  if (value.is_number()) return to_json_text(value);
  return std::nullopt;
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
  if (holds_decimal(value)) {
    std::string out;
    append_indented(value, indent, 0, out);
    return out;
  }
  return value.dump(indent, ' ', true, Json::error_handler_t::replace);
}

std::string to_json_file_text(const OrderedJson& value, int indent) {
  if (holds_decimal(value)) {
    std::string out;
    append_indented(value, indent, 0, out);
    return out;
  }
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

namespace {

OrderedJson parse_json(std::string_view text, bool decimals) {
  if (json_too_deep(text)) return OrderedJson(OrderedJson::value_t::discarded);
  OrderedJson result;
  OrderedReader reader(result, decimals);
  const bool read = OrderedJson::sax_parse(text.begin(), text.end(), &reader,
                                           nlohmann::detail::input_format_t::json, true, false);
  if (!read || reader.errored()) return OrderedJson(OrderedJson::value_t::discarded);
  return result;
}

}  // namespace

OrderedJson parse_json_or_discarded(std::string_view text) { return parse_json(text, false); }

OrderedJson parse_json_keeping_decimals(std::string_view text) { return parse_json(text, true); }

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
