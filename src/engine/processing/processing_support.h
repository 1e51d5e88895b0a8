// Value helpers shared by the validation and the execution of processing definitions, so that
// both read a definition's keys the same way.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace tavrin::engine::processing_detail {

using platform::OrderedJson;

// A false value: null, false, 0, or an empty text, list or object.
bool is_false_value(const OrderedJson& value);
// Blank: a false value or a text of white space only.
bool is_blank(const OrderedJson& value);
// The value under the first key that holds something other than a false value; when none does,
// the value under the last key (null when absent). `object` that is not a map gives null.
OrderedJson first_of(const OrderedJson& object, std::initializer_list<std::string_view> keys);
// The value's text (`AsText::any`), trimmed and lower-cased: how types and operations are read.
std::string kind_of(const OrderedJson& value);
// The whole number of a value: a JSON number with its fraction dropped, or a text of an
// optionally signed whole number padded with blanks; none for anything else.
std::optional<long long> whole_number(const OrderedJson& value);
// The list under `key`, or the empty list when absent or not a list.
const OrderedJson& list_at(const OrderedJson& object, std::string_view key);

}  // namespace tavrin::engine::processing_detail
