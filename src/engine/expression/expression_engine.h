// The channel expression language: small expressions in filters, rules, transformer values and
// "{{ ... }}" placeholders. Every evaluation is bounded (text length, syntax nodes, nesting
// depth, evaluation steps, chain lengths, built sizes and wall-clock time), so a hostile
// expression always ends with a value or one of the three errors below and never hangs the
// thread or exhausts memory.
//
// Values are immutable once built: lists and maps are shared by reference, and nothing in the
// language can change them, so an expression always works on a snapshot of the data it was
// given and leaves that data untouched.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json_text.h"

namespace tavrin::engine {

// Every failure of an evaluation. The two narrower kinds derive from it, so a caller that only
// wants "did it work" catches ExpressionError alone.
class ExpressionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A size, depth, step or chain limit was exceeded.
class ExpressionComplexityError : public ExpressionError {
 public:
  using ExpressionError::ExpressionError;
};

// The time limit passed.
class ExpressionTimeout : public ExpressionError {
 public:
  using ExpressionError::ExpressionError;
};

class Value;
using ValueList = std::vector<Value>;

struct CallArguments {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> named;
};
using NativeFunction = std::function<Value(const CallArguments&)>;

struct FunctionValue {
  std::string name;
  NativeFunction call;
};

struct ValueSequence {
  ValueList items;
  bool fixed = false;  // a fixed list, written in parentheses
};

struct ValueMap {
  std::vector<std::pair<Value, Value>> items;  // insertion order, keys unique
  bool attribute_access = false;               // an AttrDict: keys readable as attributes
  // The value under `key` (compared with ==), or nullptr.
  const Value* find(const Value& key) const;
};

class Value {
 public:
  enum class Kind { None, Boolean, Integer, Fraction, Text, List, FixedList, Map, Function };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int i) : data_(static_cast<int64_t>(i)) {}
  Value(int64_t i) : data_(i) {}
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::make_shared<const std::string>(std::move(s))) {}
  Value(std::string_view s) : data_(std::make_shared<const std::string>(s)) {}
  Value(const char* s) : data_(std::make_shared<const std::string>(s)) {}

  static Value list(ValueList items);
  static Value fixed_list(ValueList items);
  // Later duplicates of a key replace the earlier value.
  static Value map(std::vector<std::pair<Value, Value>> items, bool attribute_access = false);
  static Value function(std::string name, NativeFunction call);

  Kind kind() const;
  bool is_none() const { return kind() == Kind::None; }
  bool is_number() const;  // boolean, whole number or fraction
  bool is_text() const { return kind() == Kind::Text; }
  bool is_sequence() const;  // list or fixed list

  bool as_bool() const { return std::get<bool>(data_); }
  int64_t as_integer() const { return std::get<int64_t>(data_); }
  double as_fraction() const { return std::get<double>(data_); }
  const std::string& as_text() const {
    return *std::get<std::shared_ptr<const std::string>>(data_);
  }
  const ValueList& items() const {
    return std::get<std::shared_ptr<const ValueSequence>>(data_)->items;
  }
  const ValueMap& as_map() const { return *std::get<std::shared_ptr<const ValueMap>>(data_); }
  const FunctionValue& as_function() const {
    return *std::get<std::shared_ptr<const FunctionValue>>(data_);
  }

 private:
  // Texts are shared like lists and maps: a value is copied by reference, so naming a large
  // message many times costs no memory.
  std::variant<std::monostate, bool, int64_t, double, std::shared_ptr<const std::string>,
               std::shared_ptr<const ValueSequence>, std::shared_ptr<const ValueMap>,
               std::shared_ptr<const FunctionValue>>
      data_;
};

// Truth: none, false, 0, 0.0, "" and empty lists and maps are false.
bool truth(const Value& value);
// Equality of the language: whole numbers, fractions and booleans by value; a text never equals
// a number; lists, fixed lists and maps item by item.
bool values_equal(const Value& a, const Value& b);
// The text form: texts unchanged, "True"/"False", whole numbers in decimal, fractions in the
// shortest form that reads back the same (always with a point or exponent), none as "None",
// lists, fixed lists and maps in display form with quoted texts.
std::string text_form(const Value& value);
// The kind's name as failures report it ("text", "whole number", "list", ...).
std::string kind_name(const Value& value);
// The kind as a failure words an operand of it ("text", "a number", "a list", ...): whole
// numbers and fractions are both "a number".
std::string kind_phrase(const Value& value);

// JSON data as language values; objects become AttrDict maps.
Value value_from_json(const platform::OrderedJson& json);
Value value_from_json(const platform::Json& json);

// Maps whose keys can be read as attributes (summary.message_type).
struct AttrDict {
  // A map becomes an AttrDict whose nested maps and lists are wrapped the same way; a list
  // becomes a list of wrapped items; anything else is returned unchanged.
  static Value wrap(const Value& value);
  static Value from(std::vector<std::pair<std::string, Value>> items);
};

using NameTable = std::map<std::string, Value, std::less<>>;

// Limits of one evaluator; an absent or zero option means the class default.
struct EvaluatorOptions {
  double timeout_seconds = 0;
  int64_t max_depth = 0;
  int64_t max_nodes = 0;
  int64_t max_eval_steps = 0;
  int64_t max_bool_chain = 0;
  int64_t max_compare_chain = 0;
  int64_t max_op_chain = 0;
  int64_t max_access_hops = 0;
  int64_t max_expression_length = 0;
};

class SafeExpressionEvaluator {
 public:
  static constexpr int64_t MAX_EXPRESSION_LENGTH = 5000;
  static constexpr int64_t MAX_NODES = 200;
  static constexpr int64_t MAX_DEPTH = 50;
  static constexpr int64_t MAX_EVAL_STEPS = 500;
  static constexpr int64_t MAX_BOOL_CHAIN = 50;
  static constexpr int64_t MAX_COMPARE_CHAIN = 50;
  static constexpr int64_t MAX_OP_CHAIN = 75;
  static constexpr int64_t MAX_ACCESS_HOPS = 25;
  static constexpr double DEFAULT_TIMEOUT = 5;
  // Bounds on what repetition, joining, formatting and text methods may build.
  static constexpr size_t MAX_BUILT_TEXT_BYTES = 16u * 1024u * 1024u;
  static constexpr size_t MAX_BUILT_LIST_ITEMS = 100'000;
  // Bytes all such results of one evaluation may hold together.
  static constexpr size_t MAX_BUILT_BYTES_PER_EVALUATION = 64u * 1024u * 1024u;

  explicit SafeExpressionEvaluator(NameTable names, EvaluatorOptions options = {});

  // The value of the expression, or none for a blank one. A non-zero `timeout_seconds` replaces
  // the evaluator's time limit for this call; a negative limit means no time limit. Throws
  // ExpressionComplexityError, ExpressionTimeout or ExpressionError.
  Value evaluate(std::string_view expression, double timeout_seconds = 0) const;

  const NameTable& names() const { return names_; }
  const EvaluatorOptions& limits() const { return limits_; }

 private:
  NameTable names_;
  EvaluatorOptions limits_;  // every field resolved to its value in force
};

// The template with every "{{ expression }}" replaced by the text form of its value (none gives
// ""); a failing placeholder becomes "{!ERROR: <message>}". Never throws for a failing
// expression.
std::string render_template(std::optional<std::string_view> template_text,
                            const SafeExpressionEvaluator& evaluator);

// The text at an HL7 field path in the named message ("current", "original" or "response").
using FieldGetter =
    std::function<std::string(const std::string& path, const std::string& message_name)>;
// A value of one of the context maps (scope, key, default).
using MapGetter = std::function<Value(const std::string& scope, const std::string& key,
                                      const Value& default_value)>;

// The twelve standard functions: field, exists, map_get, regex_match, contains, upper, lower,
// str, int, float, len, now.
NameTable default_functions(FieldGetter field_getter, MapGetter map_getter);

// A field getter over message texts by name, reading with the codec's field paths; a name
// without a message reads as the empty text, and a malformed path fails the call.
FieldGetter field_getter_over_texts(std::map<std::string, std::string> messages);

}  // namespace tavrin::engine
