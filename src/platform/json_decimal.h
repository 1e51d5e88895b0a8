// Decimals that keep the digits they were written with, for the one JSON text writer
// (json_text.h): "2.30" is not 2.3, and "0.000012" no 1.2e-05, where a number's precision is part
// of its meaning (an R4 decimal). Such a number is held in an OrderedJson as a binary value of its
// own subtype, which no JSON text parses to; to_json_text, JsonTextWriter and to_json_file_text
// write its digits as they stand, everything else as before. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace tavrin::platform {

// A number written with exactly `digits`. Throws std::invalid_argument when `digits` is no JSON
// number.
OrderedJson json_decimal(std::string_view digits);
bool is_json_decimal(const OrderedJson& value);
// A number's JSON text: a json_decimal's own digits, any other number as the writer writes it;
// none for a value that is no number.
std::optional<std::string> json_number_text(const OrderedJson& value);
// Whether `text` is a JSON number (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?).
bool is_json_number(std::string_view text);

// Parses JSON text as parse_json_or_discarded does, but keeps every number with a fraction or an
// exponent (and every integer too large for 64 bits) as a json_decimal of the text's digits.
OrderedJson parse_json_keeping_decimals(std::string_view text);

}  // namespace tavrin::platform
