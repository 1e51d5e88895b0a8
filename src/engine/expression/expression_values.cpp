// Values of the expression language: construction, truth, equality and text forms.
#include <charconv>
#include <cmath>
#include <cstdio>

#include <Poco/Unicode.h>

#include "engine/expression/expression_engine.h"
#include "engine/expression/expression_support.h"
#include "platform/text.h"

namespace tavrin::engine {

// Builds the immutable values that expressions work on, and decides their kind, truth, equality
// and printed form. Sequences, maps and functions sit behind shared pointers to const data, so
// copying a value shares its content, and changing one means building a new one. values_equal is
// the common rule beneath map construction and key lookup, so what counts as equal also decides
// which keys collide. JSON and attribute-style data are converted recursively and end in the same
// list and map builders. Text forms follow the same recursion, quoting text only when it is
// nested.
Value Value::list(ValueList items) {
  Value v;
  v.data_ = std::make_shared<const ValueSequence>(ValueSequence{std::move(items), false});
  return v;
}

// Shares its storage type with list; the true flag is what makes kind() report FixedList, and
// through that gives round brackets and inequality with a plain list of the same items.
Value Value::fixed_list(ValueList items) {
  Value v;
  v.data_ = std::make_shared<const ValueSequence>(ValueSequence{std::move(items), true});
  return v;
}

// Keys that compare equal collapse into one entry, which keeps the first key and its position but
// takes the last value. Items keyed 1 and then True leave one entry, keyed 1, holding the second
// value. Each key is checked against the entries kept so far, so the cost grows with the square of
// the size.
Value Value::map(std::vector<std::pair<Value, Value>> items, bool attribute_access) {
  ValueMap m;
  m.attribute_access = attribute_access;
  m.items.reserve(items.size());
  for (auto& [key, value] : items) {
    bool replaced = false;
    for (auto& existing : m.items) {
      if (values_equal(existing.first, key)) {
        existing.second = std::move(value);
        replaced = true;
        break;
      }
    }
    if (!replaced) m.items.emplace_back(std::move(key), std::move(value));
  }
  Value v;
  v.data_ = std::make_shared<const ValueMap>(std::move(m));
  return v;
}

Value Value::function(std::string name, NativeFunction call) {
  Value v;
  v.data_ = std::make_shared<const FunctionValue>(FunctionValue{std::move(name), std::move(call)});
  return v;
}

// The case numbers are the positions of the alternatives in data_, so reordering or inserting an
// alternative there must be matched here, or values will report the wrong kind.
Value::Kind Value::kind() const {
  switch (data_.index()) {
    case 0:
      return Kind::None;
    case 1:
      return Kind::Boolean;
    case 2:
      return Kind::Integer;
    case 3:
      return Kind::Fraction;
    case 4:
      return Kind::Text;
    case 5:
      return std::get<std::shared_ptr<const ValueSequence>>(data_)->fixed ? Kind::FixedList
                                                                          : Kind::List;
    case 6:
      return Kind::Map;
    default:
      return Kind::Function;
  }
}

// Booleans count as numbers, which is what lets values_equal treat True and 1 as the same value.
bool Value::is_number() const {
  const Kind k = kind();
  return k == Kind::Boolean || k == Kind::Integer || k == Kind::Fraction;
}

bool Value::is_sequence() const {
  const Kind k = kind();
  return k == Kind::List || k == Kind::FixedList;
}

// Scans in insertion order. The result points into this map, so it must not outlive it; nullptr
// means the key is absent, which differs from a key present with the value None.
const Value* ValueMap::find(const Value& key) const {
  for (const auto& item : items) {
    if (values_equal(item.first, key)) return &item.second;
  }
  return nullptr;
}

// Zero and empty values are false. A NaN fraction is true, because it compares unequal to 0.0,
// while -0.0 is false.
bool truth(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::None:
      return false;
    case Value::Kind::Boolean:
      return value.as_bool();
    case Value::Kind::Integer:
      return value.as_integer() != 0;
    case Value::Kind::Fraction:
      return value.as_fraction() != 0.0;
    case Value::Kind::Text:
      return !value.as_text().empty();
    case Value::Kind::List:
    case Value::Kind::FixedList:
      return !value.items().empty();
    case Value::Kind::Map:
      return !value.as_map().items.empty();
    case Value::Kind::Function:
      return true;
  }
  return true;
}

namespace {

bool is_exact(const Value& v) {
  return v.kind() == Value::Kind::Boolean || v.kind() == Value::Kind::Integer;
}

// Requires is_exact(v): whatever is not a Boolean is read as an integer.
int64_t exact_of(const Value& v) {
  return v.kind() == Value::Kind::Boolean ? (v.as_bool() ? 1 : 0) : v.as_integer();
}

// A whole number and a fraction compare exactly, not through a lossy conversion.
bool exact_equals_fraction(int64_t i, double d) {
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  // Both bounds are powers of two that a double holds exactly, and the upper one is excluded
  // because 2^63 does not fit in int64_t, where the cast would be undefined. So
  // 9223372036854775807 is not equal to 9223372036854775808.0, though converting the integer to
  // double would make them look equal.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  return static_cast<int64_t>(d) == i;
}

std::string quoted(const std::string& text) {
  const bool has_single = text.find('\'') != std::string::npos;
  const bool has_double = text.find('"') != std::string::npos;
  // Double quotes are chosen only when they avoid escaping: it's becomes "it's", but text holding
  // both kinds of quote gets single quotes with the inner single ones escaped.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  // Read as unsigned so that bytes of 0x80 and above, as in UTF-8 text, pass through unchanged; as
  // negative chars they would fall under the control character test.
  for (unsigned char c : text) {
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

std::string fraction_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buffer[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double, so
  // 0.1 stays 0.1. It adds no terminating zero, hence the string is built up to result.ptr.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  std::string sci(buffer, result.ptr);
  // sci: [-]d[.ddd]e[+-]XX
  const size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  const int exponent = std::stoi(sci.substr(e + 1));
  bool negative = false;
  if (!mantissa.empty() && mantissa[0] == '-') {
    negative = true;
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string out;
  // Plain notation covers exponents -4 to 15: 0.0001 prints as 0.0001, but 0.00001 prints as 1e-05
  // and 1e16 as 1e+16.
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      // For 0.00015 the digits are 15 and the exponent is -4, so three zeros go between the point
      // and the digits.
      out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
      // For 1500.0 the digits are 15 and the exponent is 3, so two zeros are added, then ".0",
      // which keeps a fraction distinguishable from the whole number 1500.
      out = digits + std::string(static_cast<size_t>(exponent) + 1 - digits.size(), '0') + ".0";
    } else {
      // For 12.5 the digits are 125 and the exponent is 1, so the point falls after the second
      // digit.
      out = digits.substr(0, static_cast<size_t>(exponent) + 1) + "." +
            digits.substr(static_cast<size_t>(exponent) + 1);
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_buffer[16];
    std::snprintf(exp_buffer, sizeof exp_buffer, "e%c%02d", exponent < 0 ? '-' : '+',
                  exponent < 0 ? -exponent : exponent);
    out += exp_buffer;
  }
  // The sign comes from the digits text rather than from a comparison with zero, so negative zero
  // prints as -0.0.
  return negative ? "-" + out : out;
}

std::string display_form(const Value& value) {
  return value.is_text() ? quoted(value.as_text()) : text_form(value);
}

}  // namespace

// Numbers are compared across kinds first; everything else must match in kind, so a list never
// equals a fixed list. NaN differs even from itself, and therefore so does a list that contains
// it.
bool values_equal(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (is_exact(a) && is_exact(b)) return exact_of(a) == exact_of(b);
    if (is_exact(a)) return exact_equals_fraction(exact_of(a), b.as_fraction());
    if (is_exact(b)) return exact_equals_fraction(exact_of(b), a.as_fraction());
    return a.as_fraction() == b.as_fraction();
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::None:
      return true;
    case Value::Kind::Text:
      // The address test merely saves comparing the bytes when both values share one text.
      return &a.as_text() == &b.as_text() || a.as_text() == b.as_text();
    case Value::Kind::List:
    case Value::Kind::FixedList: {
      const ValueList& x = a.items();
      const ValueList& y = b.items();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!values_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case Value::Kind::Map: {
      const ValueMap& x = a.as_map();
      const ValueMap& y = b.as_map();
      // With equal sizes and collapsed duplicate keys, finding each key of x in y is enough, and
      // the order of the entries does not matter.
      if (x.items.size() != y.items.size()) return false;
      for (const auto& [key, value] : x.items) {
        const Value* other = y.find(key);
        if (!other || !values_equal(value, *other)) return false;
      }
      return true;
    }
    case Value::Kind::Function:
      // Functions are equal by identity: two separately built ones differ even under the same
      // name.
      return &a.as_function() == &b.as_function();
    default:
      return false;
  }
}

std::string text_form(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::None:
      return "None";
    case Value::Kind::Boolean:
      return value.as_bool() ? "True" : "False";
    case Value::Kind::Integer:
      return std::to_string(value.as_integer());
    case Value::Kind::Fraction:
      return fraction_text(value.as_fraction());
    case Value::Kind::Text:
      return value.as_text();
    case Value::Kind::List:
    case Value::Kind::FixedList: {
      const bool fixed = value.kind() == Value::Kind::FixedList;
      std::string out = fixed ? "(" : "[";
      const ValueList& items = value.items();
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += display_form(items[i]);
      }
      // The trailing comma marks a one-item fixed list, as in (1,); an empty one prints as ().
      if (fixed && items.size() == 1) out += ",";
      out += fixed ? ")" : "]";
      return out;
    }
    case Value::Kind::Map: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : value.as_map().items) {
        if (!first) out += ", ";
        first = false;
        out += display_form(key) + ": " + display_form(item);
      }
      return out + "}";
    }
    case Value::Kind::Function:
      return "<function " + value.as_function().name + ">";
  }
  return "";
}

std::string kind_name(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::None:
      return "none";
    case Value::Kind::Boolean:
      return "boolean";
    case Value::Kind::Integer:
      return "whole number";
    case Value::Kind::Fraction:
      return "fraction";
    case Value::Kind::Text:
      return "text";
    case Value::Kind::List:
      return "list";
    case Value::Kind::FixedList:
      return "fixed list";
    case Value::Kind::Map:
      return "map";
    case Value::Kind::Function:
      return "function";
  }
  return "object";
}

// Whole numbers and fractions share one phrase, while a Boolean takes the default branch and reads
// "a boolean".
std::string kind_phrase(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::None:
      return "none";
    case Value::Kind::Text:
      return "text";
    case Value::Kind::Integer:
    case Value::Kind::Fraction:
      return "a number";
    default:
      return "a " + kind_name(value);
  }
}

namespace {

template <typename JsonT>
Value from_json_impl(const JsonT& json) {
  if (json.is_null()) return Value();
  if (json.is_boolean()) return Value(json.template get<bool>());
  // Must come before the is_number_integer test, which also accepts unsigned numbers. Values above
  // INT64_MAX become fractions and may lose digits, instead of wrapping to negative integers.
  if (json.is_number_unsigned()) {
    const auto u = json.template get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
    return Value(static_cast<double>(u));
  }
  if (json.is_number_integer()) return Value(json.template get<int64_t>());
  if (json.is_number_float()) return Value(json.template get<double>());
  if (json.is_string()) return Value(json.template get<std::string>());
  if (json.is_array()) {
    ValueList items;
    items.reserve(json.size());
    for (const auto& item : json) items.push_back(from_json_impl(item));
    return Value::list(std::move(items));
  }
  if (json.is_object()) {
    std::vector<std::pair<Value, Value>> items;
    items.reserve(json.size());
    // Entries keep the iteration order of the JSON type, and text_form later prints them in that
    // order.
    for (auto it = json.begin(); it != json.end(); ++it) {
      items.emplace_back(Value(it.key()), from_json_impl(it.value()));
    }
    return Value::map(std::move(items), true);
  }
  return Value();
}

}  // namespace

Value value_from_json(const platform::OrderedJson& json) { return from_json_impl(json); }
Value value_from_json(const platform::Json& json) { return from_json_impl(json); }

// Rebuilds plain maps with attribute access, and lists so that maps inside them are reached,
// leaving the input untouched. A map that already has the flag is returned without looking inside,
// and so is a fixed list, so plain maps within those stay plain.
Value AttrDict::wrap(const Value& value) {
  if (value.kind() == Value::Kind::Map && !value.as_map().attribute_access) {
    std::vector<std::pair<Value, Value>> items;
    items.reserve(value.as_map().items.size());
    for (const auto& [key, item] : value.as_map().items) items.emplace_back(key, wrap(item));
    return Value::map(std::move(items), true);
  }
  if (value.kind() == Value::Kind::List) {
    ValueList items;
    items.reserve(value.items().size());
    for (const auto& item : value.items()) items.push_back(wrap(item));
    return Value::list(std::move(items));
  }
  return value;
}

// Repeated names follow the rule of Value::map: the last value wins, in the first one's place.
Value AttrDict::from(std::vector<std::pair<std::string, Value>> items) {
  std::vector<std::pair<Value, Value>> converted;
  converted.reserve(items.size());
  for (auto& [key, item] : items) converted.emplace_back(Value(std::move(key)), wrap(item));
  return Value::map(std::move(converted), true);
}

namespace detail {

std::string change_case(std::string_view text, bool upper) {
  const auto offsets = character_offsets(text);
  std::string out;
  out.reserve(text.size());
  // The offsets hold one more entry than there are pieces, so each piece runs from one offset to
  // the next.
  for (size_t i = 0; i + 1 < offsets.size(); ++i) {
    const std::string_view piece = text.substr(offsets[i], offsets[i + 1] - offsets[i]);
    const auto lead = static_cast<unsigned char>(piece[0]);
    if (piece.size() == 1) {
      if (lead < 0x80) {
        out += static_cast<char>(upper ? std::toupper(lead) : std::tolower(lead));
      } else {
        out += piece;  // not UTF-8: left alone
      }
      continue;
    }
    // The mask strips the length bits from the lead byte, and each following byte adds six bits.
    // For é, bytes C3 A9, this gives 0x03 shifted left by six plus 0x29, which is 0xE9; its
    // capital is 0xC9, written back as C3 89.
    uint32_t cp = lead & (piece.size() == 2 ? 0x1F : piece.size() == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < piece.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(piece[k]) & 0x3F);
    const int mapped = upper ? Poco::Unicode::toUpper(static_cast<int>(cp))
                             : Poco::Unicode::toLower(static_cast<int>(cp));
    // Characters without a usable mapping keep their original bytes. The mapping is one code point
    // to one, though the encoded length may change.
    if (mapped <= 0 || mapped > 0x10FFFF || static_cast<uint32_t>(mapped) == cp) {
      out += piece;
      continue;
    }
    platform::append_utf8(out, static_cast<char32_t>(mapped));
  }
  return out;
}

}  // namespace detail

}  // namespace tavrin::engine
