// What the units of the evaluator share (internal): failures, number views, the bounds every
// built result is checked against, and the entry points of formatting, methods and the static
// checks. Functions keep no state except the per-thread count of bytes the evaluation under way
// has built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/expression/expression_engine.h"
#include "engine/expression/expression_parser.h"

namespace tavrin::engine::detail {

[[noreturn]] void fail(const std::string& message);

// Booleans and integers are exact numbers; fractions are doubles.
bool is_exact(const Value& v);
int64_t exact(const Value& v);
double fraction(const Value& v);

// Counts a built result against the evaluation's total; throws once it is above the bound.
void charge(size_t bytes);
void check_text_size(size_t bytes);
void check_list_size(size_t items);

// The display form used inside lists and failures: texts quoted.
std::string display(const Value& v);
// Throws for a key that cannot index a map (a list or a map, also inside a fixed list).
void check_hashable(const Value& key);

// `format % args` (formatting unit).
Value format_text(const std::string& format, const Value& args);

// The method `name` of a value bound to it, if it has one; `object[key]` (methods unit).
std::optional<Value> bound_method(const Value& object, const std::string& name);
Value subscript(const Value& object, const Value& key);

// The resolved bounds of one evaluation.
struct Limits {
  int64_t depth, nodes, steps, bool_chain, compare_chain, op_chain, access_hops;
};

// Throws ExpressionComplexityError when the parsed expression is above a bound; fills each
// node's chain lengths (static checks unit).
void static_checks(Node& root, const Limits& limits);

}  // namespace tavrin::engine::detail
