#include "platform/json_values.h"

#include <string>

#include "platform/text.h"

namespace tavrin::platform {
namespace {

template <class J>
bool truthy(const J& value) {
  if (value.is_boolean()) return value.template get<bool>();
  if (value.is_number_integer()) return value.template get<int64_t>() == 1;
  if (value.is_number_unsigned()) return value.template get<uint64_t>() == 1;
  if (value.is_string()) return is_truthy(value.template get_ref<const std::string&>());
  return false;
}

template <class J>
bool falsey(const J& value) {
  if (value.is_boolean()) return !value.template get<bool>();
  if (value.is_string()) return is_falsey(value.template get_ref<const std::string&>());
  return false;
}

template <class J>
bool flag(const J& value, bool when_null) {
  switch (value.type()) {
    case nlohmann::detail::value_t::null:
      return when_null;
    case nlohmann::detail::value_t::boolean:
      return value.template get<bool>();
    case nlohmann::detail::value_t::number_integer:
      return value.template get<int64_t>() != 0;
    case nlohmann::detail::value_t::number_unsigned:
      return value.template get<uint64_t>() != 0;
    case nlohmann::detail::value_t::number_float:
      return value.template get<double>() != 0.0;
    case nlohmann::detail::value_t::string: {
      const auto& text = value.template get_ref<const std::string&>();
      if (is_truthy(text)) return true;
      if (is_falsey(text) || trim_view(text).empty()) return false;
      return true;
    }
    case nlohmann::detail::value_t::array:
    case nlohmann::detail::value_t::object:
      return !value.empty();
    default:
      return false;
  }
}

}  // namespace

bool json_is_truthy(const Json& value) { return truthy(value); }
bool json_is_truthy(const OrderedJson& value) { return truthy(value); }
bool json_is_falsey(const Json& value) { return falsey(value); }
bool json_is_falsey(const OrderedJson& value) { return falsey(value); }
bool json_flag(const Json& value, bool when_null) { return flag(value, when_null); }
bool json_flag(const OrderedJson& value, bool when_null) { return flag(value, when_null); }

int64_t flag_column(const OrderedJson& record, std::string_view key, bool when_absent) {
  if (!record.is_object()) return when_absent ? 1 : 0;
  const auto found = record.find(std::string(key));
  if (found == record.end()) return when_absent ? 1 : 0;
  return flag(*found, false) ? 1 : 0;
}

bool json_truth(const OrderedJson& value) {
  switch (value.type()) {
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded:
      return false;
    case nlohmann::detail::value_t::boolean:
      return value.get<bool>();
    case nlohmann::detail::value_t::number_integer:
      return value.get<int64_t>() != 0;
    case nlohmann::detail::value_t::number_unsigned:
      return value.get<uint64_t>() != 0;
    case nlohmann::detail::value_t::number_float:
      return value.get<double>() != 0.0;
    case nlohmann::detail::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    default:
      return !value.empty();  // list, map, binary
  }
}

std::string json_as_text(const OrderedJson& value, AsText rule, std::string_view fallback) {
  if (value.is_string()) return value.get<std::string>();
  switch (rule) {
    case AsText::any:
      if (value.is_null()) break;
      return to_json_text(value);
    case AsText::scalar:
      if (value.is_number() || value.is_boolean()) return to_json_text(value);
      break;
    case AsText::string:
      break;
    case AsText::titled:
      if (value.is_null()) break;
      if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
      return to_json_text(value);
  }
  return std::string(fallback);
}

const OrderedJson& json_member(const OrderedJson& map, std::string_view key) {
  static const OrderedJson null_value;
  if (!map.is_object()) return null_value;
  const auto it = map.find(key);
  return it == map.end() ? null_value : *it;
}

std::string member_as_text(const OrderedJson& map, std::string_view key, AsText rule,
                           std::string_view fallback) {
  if (!map.is_object()) return std::string(fallback);
  const auto it = map.find(key);
  return it == map.end() ? std::string(fallback) : json_as_text(*it, rule, fallback);
}

}  // namespace tavrin::platform
