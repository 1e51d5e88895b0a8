#include "platform/json_text.h"

#include <fstream>
#include <sstream>

namespace tavrin::platform {
namespace {

template <class J>
void write_compact(const J& value, std::string& out) {
  switch (value.type()) {
    case nlohmann::detail::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.append(", ");
        first = false;
        out.append(J(it.key()).dump(-1, ' ', true, J::error_handler_t::replace));
        out.append(": ");
        write_compact(it.value(), out);
      }
      out.push_back('}');
      return;
    }
    case nlohmann::detail::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.append(", ");
        first = false;
        write_compact(item, out);
      }
      out.push_back(']');
      return;
    }
    default:
      out.append(value.dump(-1, ' ', true, J::error_handler_t::replace));
  }
}

}  // namespace

std::string to_json_text(const Json& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

std::string to_json_text(const OrderedJson& value) {
  std::string out;
  write_compact(value, out);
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

OrderedJson read_json_object_file(const std::filesystem::path& file) {
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return OrderedJson::object();
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return OrderedJson::object();
    OrderedJson parsed = parse_json_or_discarded(text.str());
    if (parsed.is_discarded() || !parsed.is_object()) return OrderedJson::object();
    return parsed;
  } catch (const std::exception&) {
    return OrderedJson::object();
  }
}

}  // namespace tavrin::platform
