// How the system reads a yes/no answer, or a text, out of a JSON value that a client or a stored
// record supplied. A JSON boolean counts as itself; a text counts by its words ("1", "on", "yes",
// "true" against "0", "no", "off", "false", trimmed, any case), so {"active": "false"} means false
// and not "a non-empty text, therefore true". Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace tavrin::platform {

// True for the boolean true, the number 1 and a text that `is_truthy` accepts; false for
// everything else, absent (null) values included.
bool json_is_truthy(const Json& value);
bool json_is_truthy(const OrderedJson& value);

// True for the boolean false and a text that `is_falsey` accepts. Absent (null) values, the
// number 0 and the empty text are not falsey: they say nothing.
bool json_is_falsey(const Json& value);
bool json_is_falsey(const OrderedJson& value);

// The yes/no that a stored flag takes from a given value: a boolean by its value, a number by
// whether it is non-zero, a text true when `is_truthy`, false when `is_falsey` or blank, and true
// for any other non-empty text; a list or map by whether it holds anything; null gives
// `when_null`.
bool json_flag(const Json& value, bool when_null = false);
bool json_flag(const OrderedJson& value, bool when_null = false);

// A value's plain JSON truth, words not read: false, null, 0, the empty text and the empty list
// or map are false, every other value (the text "false" included) is true.
bool json_truth(const OrderedJson& value);

// The 1 or 0 written to a flag column from `record[key]`: `when_absent` when the map lacks the
// key (or is not a map), else `json_flag` of the value, a null value counting as false.
int64_t flag_column(const OrderedJson& record, std::string_view key, bool when_absent);

// Which JSON values read as text, and how.
enum class AsText {
  any,     // a text as itself, null as the fallback, every other value as its JSON text
  scalar,  // a text as itself, a number or boolean as its JSON text, anything else the fallback
  string,  // a text as itself, anything else the fallback
  titled,  // as `any`, but a boolean as "True" or "False": how definition files word yes and no
};

// The one reader of a JSON value as text.
std::string json_as_text(const OrderedJson& value, AsText rule = AsText::any,
                         std::string_view fallback = "");
// The value at `key` of `map`, read without a copy; a null value when `map` is not a map or lacks
// the key. The reference lives as long as `map` does (the null one for ever).
const OrderedJson& json_member(const OrderedJson& map, std::string_view key);

// `json_as_text` of `map[key]`; the fallback when `map` is not a map or lacks the key.
std::string member_as_text(const OrderedJson& map, std::string_view key, AsText rule = AsText::any,
                           std::string_view fallback = "");

}  // namespace tavrin::platform
