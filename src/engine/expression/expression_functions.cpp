// The standard functions of the expression language.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "engine/expression/expression_engine.h"
#include "engine/expression/expression_support.h"
#include "hl7/codec/field_path.h"
#include "platform/clock.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace tavrin::engine {

using detail::bind_arguments;
using detail::Parameter;

namespace {

// A false value (none, false, 0, "", empty list or map) reads as the empty text.
std::string text_or_empty(const Value& value) {
  return truth(value) ? text_form(value) : std::string();
}

// Text may hold only an optional sign and decimal digits once trimmed: " -42 " gives -42, while
// "4.0" is refused. Fractions are cut toward zero, so -2.7 gives -2.
Value to_integer(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Boolean:
      return Value(static_cast<int64_t>(value.as_bool() ? 1 : 0));
    case Value::Kind::Integer:
      return value;
    case Value::Kind::Fraction: {
      const double d = std::trunc(value.as_fraction());
      // This must come before the range test, because comparisons with NaN are false and NaN would
      // slip through to the cast.
      if (!std::isfinite(d))
        throw ExpressionError("cannot turn " + text_form(value) + " into a whole number");
      // Both bounds are exact doubles, -2^63 and 2^63. The upper one is excluded since the largest
      // int64_t is 2^63 - 1.
      if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        throw ExpressionError("integer result out of range");
      }
      return Value(static_cast<int64_t>(d));
    }
    case Value::Kind::Text: {
      const std::string_view t = platform::trim_view(value.as_text());
      size_t i = 0;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
      // Starts false when nothing follows the sign, so "" and "+" are refused along with texts
      // that hold other characters.
      bool digits = i < t.size();
      for (size_t k = i; k < t.size(); ++k)
        digits = digits && std::isdigit(static_cast<unsigned char>(t[k]));
      if (!digits) {
        // The value is shown as it would appear inside a list; substr then takes off the two
        // brackets.
        throw ExpressionError(
            "cannot read " +
            text_form(Value::list({value})).substr(1, text_form(Value::list({value})).size() - 2) +
            " as a whole number");
      }
      // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would
      // be mistaken for this call's. The view is copied to a string because strtoll needs a
      // closing NUL.
      errno = 0;
      const long long n = std::strtoll(std::string(t).c_str(), nullptr, 10);
      if (errno == ERANGE) throw ExpressionError("integer result out of range");
      return Value(static_cast<int64_t>(n));
    }
    default:
      throw ExpressionError("int() needs text or a number, not " + kind_phrase(value));
  }
}

// Integers beyond 2^53 may lose their last digits here: 9007199254740993 becomes 9007199254740992.
Value to_fraction(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Boolean:
      return Value(value.as_bool() ? 1.0 : 0.0);
    case Value::Kind::Integer:
      return Value(static_cast<double>(value.as_integer()));
    case Value::Kind::Fraction:
      return value;
    case Value::Kind::Text: {
      // The shape is checked by hand before strtod, which by itself would also take "inf", "nan",
      // hex numbers and a valid start followed by other text.
      const std::string t(platform::trim_view(value.as_text()));
      // A decimal number: sign, digits with an optional point, optional exponent.
      size_t i = 0;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
      // Digits on both sides of the point count together, so "5." and ".5" pass and "." alone does
      // not.
      size_t mantissa_digits = 0;
      while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++mantissa_digits;
      if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])))
          ++i, ++mantissa_digits;
      }
      bool ok = mantissa_digits > 0;
      if (ok && i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        size_t exponent_digits = 0;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])))
          ++i, ++exponent_digits;
        ok = exponent_digits > 0;
      }
      // The scan has to reach the end: "1.5kg" stops at index 3 of 5 and is refused.
      if (!ok || i != t.size()) {
        throw ExpressionError(
            "cannot read " +
            text_form(Value::list({value})).substr(1, text_form(Value::list({value})).size() - 2) +
            " as a number");
      }
      return Value(std::strtod(t.c_str(), nullptr));
    }
    default:
      throw ExpressionError("float() needs text or a number, not " + kind_phrase(value));
  }
}

// Texts are measured in characters, so "é" has length 1 although it takes two bytes. Maps count
// their entries.
Value length_of(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Text:
      return Value(static_cast<int64_t>(detail::character_count(value.as_text())));
    case Value::Kind::List:
    case Value::Kind::FixedList:
      return Value(static_cast<int64_t>(value.items().size()));
    case Value::Kind::Map:
      return Value(static_cast<int64_t>(value.as_map().items.size()));
    default:
      throw ExpressionError(kind_phrase(value) + " has no length");
  }
}

// The length limit is in bytes and is tested before the clock is read or anything is formatted.
Value now_text(const Value& format_value) {
  const std::string& format = detail::require_text("now", format_value);
  if (format.size() > 1000) throw ExpressionError("now() format is too long");
  return Value(platform::format_utc(platform::Clock::now(), format));
}

// The wrapper binds the call's arguments to the declared parameters first, so a body can index
// a[0], a[1] and so on by declared position. The name is copied into the closure, not moved,
// because it is also passed as the first argument and the order in which arguments are evaluated
// is not fixed.
Value function(std::string name, std::vector<Parameter> parameters,
               std::function<Value(const std::vector<Value>&)> body) {
  return Value::function(name, [name, parameters = std::move(parameters),
                                body = std::move(body)](const CallArguments& args) {
    return body(bind_arguments(name, args, parameters));
  });
}

}  // namespace

// Either getter may be empty. Then field() gives "", exists() gives false and map_get() gives its
// default. The closures hold copies of the getters, so the table does not depend on the caller's
// objects. Each parameter entry is a name, whether it is required, and its default.
NameTable default_functions(FieldGetter field_getter, MapGetter map_getter) {
  NameTable table;
  auto get_field = [field_getter](const std::vector<Value>& a) -> std::string {
    if (!field_getter) return std::string();
    return field_getter(text_form(a[0]), text_form(a[1]));
  };
  table["field"] =
      function("field", {{"path", true, Value()}, {"message_name", false, Value("current")}},
               [get_field](const std::vector<Value>& a) { return Value(get_field(a)); });
  // Existence means a non-empty value, so a field that is there but empty counts as missing.
  table["exists"] =
      function("exists", {{"path", true, Value()}, {"message_name", false, Value("current")}},
               [get_field](const std::vector<Value>& a) { return Value(!get_field(a).empty()); });
  table["map_get"] = function(
      "map_get", {{"scope", true, Value()}, {"key", true, Value()}, {"default", false, Value("")}},
      [map_getter](const std::vector<Value>& a) {
        // With a getter in place the default is handed to it, and the getter decides when to use
        // it.
        if (!map_getter) return a[2];
        return map_getter(text_form(a[0]), text_form(a[1]), a[2]);
      });
  table["regex_match"] =
      function("regex_match", {{"pattern", true, Value()}, {"value", true, Value()}},
               [](const std::vector<Value>& a) {
                 try {
                   // The pattern is compiled anew on each call. A RegexError becomes an
                   // ExpressionError, the type the other functions here throw too.
                   const platform::Regex regex(text_form(a[0]));
                   return Value(regex.search(text_or_empty(a[1])));
                 } catch (const platform::RegexError& error) {
                   throw ExpressionError(std::string("regex_match() failed: ") + error.what());
                 }
               });
  table["contains"] =
      function("contains", {{"haystack", true, Value()}, {"needle", true, Value()}},
               [](const std::vector<Value>& a) {
                 // An empty needle is found at position 0, so a none needle gives true even for an
                 // empty haystack.
                 return Value(text_or_empty(a[0]).find(text_or_empty(a[1])) != std::string::npos);
               });
  table["upper"] = function("upper", {{"value", true, Value()}}, [](const std::vector<Value>& a) {
    return Value(detail::change_case(text_or_empty(a[0]), true));
  });
  table["lower"] = function("lower", {{"value", true, Value()}}, [](const std::vector<Value>& a) {
    return Value(detail::change_case(text_or_empty(a[0]), false));
  });
  // Only none becomes empty here; 0 and false keep their text form, unlike in upper() and lower().
  table["str"] = function("str", {{"value", true, Value()}}, [](const std::vector<Value>& a) {
    return Value(a[0].is_none() ? std::string() : text_form(a[0]));
  });
  table["int"] = function("int", {{"value", true, Value()}},
                          [](const std::vector<Value>& a) { return to_integer(a[0]); });
  table["float"] = function("float", {{"value", true, Value()}},
                            [](const std::vector<Value>& a) { return to_fraction(a[0]); });
  table["len"] = function("len", {{"value", true, Value()}},
                          [](const std::vector<Value>& a) { return length_of(a[0]); });
  // The default format runs from year to second without separators.
  table["now"] = function("now", {{"fmt", false, Value("%Y%m%d%H%M%S")}},
                          [](const std::vector<Value>& a) { return now_text(a[0]); });
  return table;
}

// The returned getter owns the messages. An unknown name and an empty message both give "",
// without a path lookup.
FieldGetter field_getter_over_texts(std::map<std::string, std::string> messages) {
  return
      [messages = std::move(messages)](const std::string& path, const std::string& message_name) {
        const auto found = messages.find(message_name);
        // Written as std::string() because the lambda's return type is deduced and both returns
        // must agree.
        if (found == messages.end() || found->second.empty()) return std::string();
        return hl7::get_path_value(found->second, path);
      };
}

}  // namespace tavrin::engine
