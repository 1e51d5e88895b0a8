#include "platform/json_text.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace tavrin::platform {
namespace {

// The one escaping of strings: text of printable ASCII without a quote or backslash is written
// as it stands (what the library's writer does with it too); anything else goes through the
// library's writer, which escapes controls and non-ASCII and replaces bad UTF-8 bytes.
void append_string(std::string_view text, std::string& out) {
  bool plain = true;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  out.append(Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace));
}

template <class Number>
void append_integer(Number number, std::string& out) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

}  // namespace

void JsonTextWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.append(", ");
  first_.back() = false;
}

void JsonTextWriter::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(true);
}

void JsonTextWriter::end_object() {
  first_.pop_back();
  out_.push_back('}');
}

void JsonTextWriter::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
}

void JsonTextWriter::end_array() {
  first_.pop_back();
  out_.push_back(']');
}

void JsonTextWriter::key(std::string_view name) {
  before_value();
  append_string(name, out_);
  out_.append(": ");
  after_key_ = true;
}

void JsonTextWriter::value(std::string_view text) {
  before_value();
  append_string(text, out_);
}

void JsonTextWriter::value(int64_t number) {
  before_value();
  append_integer(number, out_);
}

void JsonTextWriter::value(uint64_t number) {
  before_value();
  append_integer(number, out_);
}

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
