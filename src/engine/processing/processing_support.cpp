/*
 * Reads loosely written JSON values by one set of rules. `is_false_value` decides what counts as
 * empty; `is_blank` widens that to white space, and `first_of` uses it to choose between
 * alternative keys. Nothing is kept between calls apart from one constant empty list.
 */
#include "engine/processing/processing_support.h"

#include <cmath>
#include <limits>

#include "platform/json_values.h"
#include "platform/text.h"

namespace tavrin::engine::processing_detail {

bool is_false_value(const OrderedJson& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number_integer()) return value.get<long long>() == 0;
  if (value.is_number_unsigned()) return value.get<unsigned long long>() == 0;
  if (value.is_number_float()) return value.get<double>() == 0.0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

bool is_blank(const OrderedJson& value) {
  if (is_false_value(value)) return true;
  return value.is_string() && platform::trim_view(value.get_ref<const std::string&>()).empty();
}

OrderedJson first_of(const OrderedJson& object, std::initializer_list<std::string_view> keys) {
  OrderedJson last = nullptr;
  for (std::string_view key : keys) {
    last = platform::json_member(object, key);
    // A present but false value does not stop the search: with the keys operation and type,
    // {"operation": "", "type": "set_field"} gives "set_field".
    if (!is_false_value(last)) return last;
  }
  return last;
}

std::string kind_of(const OrderedJson& value) {
  return platform::to_lower(
      platform::trim_view(platform::json_as_text(value, platform::AsText::any)));
}

std::optional<long long> whole_number(const OrderedJson& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_unsigned()) {
    auto number = value.get<unsigned long long>();
    if (number > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
      return std::nullopt;
    }
    return static_cast<long long>(number);
  }
  if (value.is_number_float()) {
    // Truncation goes towards zero, so 2.9 becomes 2 and -2.9 becomes -2. NaN and the infinities
    // pass through it unchanged and are refused by the check below.
    double number = std::trunc(value.get<double>());
    // A number beyond the range of a whole number cannot be one; refusing it keeps the
    // conversion defined.
    if (!std::isfinite(number) || number < -9.2e18 || number > 9.2e18) return std::nullopt;
    return static_cast<long long>(number);
  }
  if (!value.is_string()) return std::nullopt;
  return platform::parse_integer(value.get_ref<const std::string&>());
}

const OrderedJson& list_at(const OrderedJson& object, std::string_view key) {
  // Static because the result is a reference and must outlive the call. A list that is found is
  // returned in place, so `object` has to live as long as the result is used.
  static const OrderedJson empty = OrderedJson::array();
  if (!object.is_object()) return empty;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return empty;
  return *it;
}

}  // namespace tavrin::engine::processing_detail
