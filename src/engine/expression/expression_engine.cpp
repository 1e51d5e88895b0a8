// The bounded evaluator: the counted evaluation and the operators. Formatting, methods, static
// checks and templates live in their own units beside it.
#include "engine/expression/expression_engine.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "engine/expression/expression_parser.h"
#include "engine/expression/expression_runtime.h"
#include "engine/expression/expression_support.h"
#include "platform/text.h"

namespace tavrin::engine {

using detail::Node;
using detail::NodeKind;

namespace {

using Clock = std::chrono::steady_clock;

// Only zero selects the default. A negative option is kept as it is, and the limit checks then
// reject even the smallest expression, since a first node count of 1 already exceeds -1.
int64_t resolved(int64_t option, int64_t fallback) { return option == 0 ? fallback : option; }

// Whole limits print without a fraction, so 5.0 gives "5", while 0.5 goes through text_form. The
// tests for finiteness and 1e15 come before the cast because casting a double outside the int64_t
// range is undefined.
std::string limit_text(double seconds) {
  if (std::isfinite(seconds) && seconds == std::trunc(seconds) && std::fabs(seconds) < 1e15) {
    return std::to_string(static_cast<int64_t>(seconds));
  }
  return text_form(Value(seconds));
}

}  // namespace

namespace detail {

// Messages passed here stay bare: evaluate() catches the error and puts "Expression evaluation
// error: " in front of it.
[[noreturn]] void fail(const std::string& message) { throw ExpressionError(message); }

// ---- numbers ------------------------------------------------------------------------------

bool is_exact(const Value& v) {
  // Booleans count as whole numbers throughout the operators, so true + true takes the integer
  // path and gives 2.
  return v.kind() == Value::Kind::Boolean || v.kind() == Value::Kind::Integer;
}
// Call only after is_exact() holds. For any other kind as_integer() throws
// std::bad_variant_access.
int64_t exact(const Value& v) {
  return v.kind() == Value::Kind::Boolean ? (v.as_bool() ? 1 : 0) : v.as_integer();
}
// Whole numbers beyond 2^53 may be rounded here, which is why the operators keep to exact() while
// both operands allow it.
double fraction(const Value& v) {
  return is_exact(v) ? static_cast<double>(exact(v)) : v.as_fraction();
}

[[noreturn]] void operand_fault(const std::string& op, const Value& a, const Value& b) {
  fail("cannot apply '" + op + "' to " + kind_phrase(a) + " and " + kind_phrase(b));
}

// What the evaluation under way on this thread has built so far (none outside an evaluation).
thread_local size_t* t_built_bytes = nullptr;

// Counts a built result against the evaluation's total, so that many results kept alive at once
// (operands of a chain, items of a display) stay bounded together.
void charge(size_t bytes) {
  // The pointer is set only while evaluate() runs, so helpers that build values can also be called
  // outside an evaluation, where nothing is counted.
  if (!t_built_bytes) return;
  *t_built_bytes += bytes;
  // The total only grows: a temporary result that has already been freed still counts.
  if (*t_built_bytes > SafeExpressionEvaluator::MAX_BUILT_BYTES_PER_EVALUATION) {
    fail("Expression builds more than " +
         std::to_string(SafeExpressionEvaluator::MAX_BUILT_BYTES_PER_EVALUATION) + " bytes");
  }
}

// Takes the size a result would have, so callers can refuse it before allocating. Four texts of
// the full 16 MiB just fit the 64 MiB evaluation total; a fifth result then fails in charge().
void check_text_size(size_t bytes) {
  if (bytes > SafeExpressionEvaluator::MAX_BUILT_TEXT_BYTES) {
    fail("Result exceeds maximum text size of " +
         std::to_string(SafeExpressionEvaluator::MAX_BUILT_TEXT_BYTES) + " bytes");
  }
}
void check_list_size(size_t items) {
  if (items > SafeExpressionEvaluator::MAX_BUILT_LIST_ITEMS) {
    fail("Result exceeds maximum list size of " +
         std::to_string(SafeExpressionEvaluator::MAX_BUILT_LIST_ITEMS) + " items");
  }
}

// The checked result of a whole-number operation (the builtins report overflow).
template <typename Op>
Value checked(Op op, int64_t x, int64_t y) {
  // `op` returns true on overflow, so INT64_MAX + 1 ends as a failure and never as a wrapped
  // number.
  int64_t r = 0;
  if (op(x, y, &r)) fail("integer result out of range");
  return Value(r);
}
// The builtins are generic and have no address, so these wrappers give checked() something it can
// take as an argument.
bool add_op(int64_t x, int64_t y, int64_t* r) { return __builtin_add_overflow(x, y, r); }
bool sub_op(int64_t x, int64_t y, int64_t* r) { return __builtin_sub_overflow(x, y, r); }
bool mul_op(int64_t x, int64_t y, int64_t* r) { return __builtin_mul_overflow(x, y, r); }

// The display form used inside lists and failures: texts quoted.
std::string display(const Value& v) {
  if (!v.is_text()) return text_form(v);
  const std::string listed = text_form(Value::list({v}));
  return listed.substr(1, listed.size() - 2);
}

// A fixed list is accepted only if its items are, at any nesting: (1, 2) can be a key, (1, [2])
// cannot.
void check_hashable(const Value& key) {
  const auto k = key.kind();
  if (k == Value::Kind::List || k == Value::Kind::Map)
    fail(kind_phrase(key) + " cannot be a map key");
  if (k == Value::Kind::FixedList) {
    for (const auto& item : key.items()) check_hashable(item);
  }
}

}  // namespace detail

namespace {

using namespace detail;

// ---- operators -------------------------------------------------------------------------------

// Bytes a value holds, counting every text it contains; repetition and joining of lists are
// bounded by it, so a list of long texts cannot be multiplied into gigabytes of copies.
size_t held_bytes(const Value& value) {
  // This is a weight, not real memory use. ["ab", "c"] weighs (1 + 2) + (1 + 1) = 5, and a text
  // that appears twice is counted twice. The extra 1 per item and 2 per pair make even empty texts
  // inside a container count.
  switch (value.kind()) {
    case Value::Kind::Text:
      return value.as_text().size();
    case Value::Kind::List:
    case Value::Kind::FixedList: {
      size_t total = 0;
      for (const auto& item : value.items()) total += 1 + held_bytes(item);
      return total;
    }
    case Value::Kind::Map: {
      size_t total = 0;
      for (const auto& [key, item] : value.as_map().items)
        total += 2 + held_bytes(key) + held_bytes(item);
      return total;
    }
    default:
      return 1;
  }
}

void check_held_bytes(size_t bytes) {
  if (bytes > SafeExpressionEvaluator::MAX_BUILT_TEXT_BYTES) {
    fail("Result exceeds maximum size of " +
         std::to_string(SafeExpressionEvaluator::MAX_BUILT_TEXT_BYTES) + " bytes");
  }
}

Value repeat(const Value& sequence, int64_t count) {
  if (sequence.is_text()) {
    const std::string& text = sequence.as_text();
    // Returning early for an empty text also keeps the division below from dividing by zero.
    if (count <= 0 || text.empty()) return Value(std::string());
    // Dividing the limit avoids a product that could overflow. For a 3-byte text the quotient is
    // 5592405, which gives 16777215 bytes and passes; one more repetition is refused. The call
    // with limit + 1 is there just to raise the usual message.
    if (static_cast<uint64_t>(count) >
        SafeExpressionEvaluator::MAX_BUILT_TEXT_BYTES / text.size()) {
      check_text_size(SafeExpressionEvaluator::MAX_BUILT_TEXT_BYTES + 1);
    }
    // Charged before the allocation, so a result that would break the evaluation total is never
    // built.
    charge(text.size() * static_cast<size_t>(count));
    const size_t target = text.size() * static_cast<size_t>(count);
    std::string out;
    out.reserve(target);
    out += text;
    while (out.size() * 2 <= target) out.append(out.data(), out.size());
    // The loop doubles the text while it fits and this adds the rest. For "ab" * 5 the target is
    // 10: the size goes 2, 4, 8, then 2 bytes are copied from the front. The rest is shorter than
    // what is already there, and both sizes are multiples of the text's length, so the pattern
    // stays intact.
    out.append(out.data(), target - out.size());
    return Value(std::move(out));
  }
  const ValueList& items = sequence.items();
  const bool fixed = sequence.kind() == Value::Kind::FixedList;
  // The result keeps the kind of the input even when empty, and an empty list must leave here
  // before its size is used as a divisor.
  if (count <= 0 || items.empty()) return fixed ? Value::fixed_list({}) : Value::list({});
  if (static_cast<uint64_t>(count) > SafeExpressionEvaluator::MAX_BUILT_LIST_ITEMS / items.size()) {
    check_list_size(SafeExpressionEvaluator::MAX_BUILT_LIST_ITEMS + 1);
  }
  check_list_size(items.size() * static_cast<size_t>(count));
  // The item count alone does not bound the content. A list holding one text of 1048576 bytes
  // weighs 1048577, so 15 repetitions pass and the 16th is refused although the list is short.
  const size_t bytes = held_bytes(sequence);
  if (static_cast<uint64_t>(count) >
      SafeExpressionEvaluator::MAX_BUILT_TEXT_BYTES / std::max<size_t>(bytes, 1)) {
    check_held_bytes(SafeExpressionEvaluator::MAX_BUILT_TEXT_BYTES + 1);
  }
  charge(std::max<size_t>(bytes, 1) * static_cast<size_t>(count));
  ValueList out;
  out.reserve(items.size() * static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) out.insert(out.end(), items.begin(), items.end());
  return fixed ? Value::fixed_list(std::move(out)) : Value::list(std::move(out));
}

bool is_repeatable(const Value& v) { return v.is_text() || v.is_sequence(); }

// Each operator's branch returns or throws, so no operator falls through to the next. Both
// operands are already evaluated, and the size checks and charges for joining come before the
// joined value is built.
Value binary(const std::string& op, const Value& a, const Value& b) {
  const bool numbers = a.is_number() && b.is_number();
  const bool exacts = is_exact(a) && is_exact(b);
  if (op == "+") {
    if (numbers) {
      if (exacts) return checked(add_op, exact(a), exact(b));
      // One fraction is enough to move the whole operation to doubles, which are not checked for
      // range: a result that is too large becomes infinity.
      return Value(fraction(a) + fraction(b));
    }
    if (a.is_text() && b.is_text()) {
      check_text_size(a.as_text().size() + b.as_text().size());
      charge(a.as_text().size() + b.as_text().size());
      return Value(a.as_text() + b.as_text());
    }
    // The kinds must match, so a list cannot be joined to a fixed list.
    if (a.is_sequence() && a.kind() == b.kind()) {
      check_list_size(a.items().size() + b.items().size());
      check_held_bytes(held_bytes(a) + held_bytes(b));
      charge(held_bytes(a) + held_bytes(b));
      // Joins into a copy, because the items of `a` are shared with other values and must not
      // change.
      ValueList joined = a.items();
      joined.insert(joined.end(), b.items().begin(), b.items().end());
      return a.kind() == Value::Kind::FixedList ? Value::fixed_list(std::move(joined))
                                                : Value::list(std::move(joined));
    }
    operand_fault(op, a, b);
  }
  if (op == "-") {
    if (!numbers) operand_fault(op, a, b);
    if (exacts) return checked(sub_op, exact(a), exact(b));
    return Value(fraction(a) - fraction(b));
  }
  if (op == "*") {
    if (numbers) {
      if (exacts) return checked(mul_op, exact(a), exact(b));
      return Value(fraction(a) * fraction(b));
    }
    // The count may stand on either side and may be a boolean: "ab" * true gives "ab" and "ab" *
    // false gives "". A fraction as count is a fault.
    if (is_repeatable(a) && is_exact(b)) return repeat(a, exact(b));
    if (is_exact(a) && is_repeatable(b)) return repeat(b, exact(a));
    operand_fault(op, a, b);
  }
  if (op == "/") {
    if (!numbers) operand_fault(op, a, b);
    // Division yields a fraction even for whole numbers, so 4 / 2 is 2.0. The comparison also
    // catches -0.0.
    if (fraction(b) == 0.0) fail("division by zero");
    return Value(fraction(a) / fraction(b));
  }
  if (op == "%") {
    // A text on the left means formatting, so this has to come before the number test; `b` may
    // then be of any kind that format_text accepts.
    if (a.is_text()) return format_text(a.as_text(), b);
    if (!numbers) operand_fault(op, a, b);
    if (exacts) {
      const int64_t x = exact(a);
      const int64_t y = exact(b);
      if (y == 0) fail("division by zero");
      // The remainder by -1 is zero for every number, and computing INT64_MIN % -1 in C++ is
      // undefined because the quotient overflows.
      if (y == -1) return Value(int64_t{0});
      int64_t m = x % y;
      // C++ gives the remainder the sign of the left operand; the language wants the sign of the
      // right one. -7 % 3 is -1 in C++ and becomes 2; 7 % -3 is 1 and becomes -2.
      if (m != 0 && ((m < 0) != (y < 0))) m += y;
      return Value(m);
    }
    const double x = fraction(a);
    const double y = fraction(b);
    if (y == 0.0) fail("division by zero");
    double m = std::fmod(x, y);
    // Same sign rule as for whole numbers: fmod(-5.5, 2.0) is -1.5 and becomes 0.5.
    if (m != 0.0 && ((m < 0) != (y < 0))) m += y;
    return Value(m);
  }
  fail("Unsupported binary operator");
}

// -1, 0 or 1; throws for kinds that have no order between them.
int order(const std::string& op, const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    // Whole numbers are compared as integers, since 2^53 and 2^53 + 1 would be equal as doubles.
    if (is_exact(a) && is_exact(b)) return exact(a) < exact(b) ? -1 : exact(a) > exact(b) ? 1 : 0;
    const double x = fraction(a);
    const double y = fraction(b);
    if (std::isnan(x) || std::isnan(y)) return 2;  // unordered: every ordering is false
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_text() && b.is_text()) {
    // Compares bytes, not letters by any locale, so "B" sorts before "a".
    const int c = a.as_text().compare(b.as_text());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.is_sequence() && a.kind() == b.kind()) {
    const ValueList& x = a.items();
    const ValueList& y = b.items();
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      // The first unequal pair decides, and its result, including 2 or a failure, is the result
      // for the whole list. Equal items are skipped without being ordered.
      if (!values_equal(x[i], y[i])) return order(op, x[i], y[i]);
    }
    // With no difference in the common part the shorter one comes first: [1, 2] is less than [1,
    // 2, 0].
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  }
  fail("cannot compare " + kind_phrase(a) + " with " + kind_phrase(b) + " using '" + op + "'");
}

bool contained(const Value& needle, const Value& container) {
  if (container.is_text()) {
    if (!needle.is_text()) {
      fail("'in' looks for text in text, not for " + kind_phrase(needle));
    }
    // An empty text is found in every text, because find() then reports position 0.
    return container.as_text().find(needle.as_text()) != std::string::npos;
  }
  if (container.is_sequence()) {
    for (const auto& item : container.items()) {
      if (values_equal(item, needle)) return true;
    }
    return false;
  }
  if (container.kind() == Value::Kind::Map) {
    // Looks among the keys, not the values. A needle that could never be a key is a failure and
    // not simply false.
    check_hashable(needle);
    return container.as_map().find(needle) != nullptr;
  }
  fail("'in' looks in text, a list or a map, not in " + kind_phrase(container));
}

bool compare(const std::string& op, const Value& a, const Value& b) {
  if (op == "==") return values_equal(a, b);
  if (op == "!=") return !values_equal(a, b);
  if (op == "in") return contained(a, b);
  if (op == "not in") return !contained(a, b);
  if (op == "<" || op == "<=" || op == ">" || op == ">=") {
    const int o = order(op, a, b);
    // Must come before the tests below, where 2 would pass as "greater".
    if (o == 2) return false;
    if (op == "<") return o < 0;
    if (op == "<=") return o <= 0;
    if (op == ">") return o > 0;
    return o >= 0;
  }
  fail("Unsupported comparison operator");
}

// ---- the counted evaluation -------------------------------------------------------------------

class Run {
 public:
  // Keeps references to `names` and `limits`, so both must outlive the run. The counters are never
  // reset, so each evaluation needs a Run of its own.
  Run(const NameTable& names, const Limits& limits, std::optional<Clock::time_point> deadline,
      std::string timeout_message)
      : names_(names),
        limits_(limits),
        deadline_(deadline),
        timeout_message_(std::move(timeout_message)) {}

  // Evaluates a node by recursing into its children, with the root at depth 0. Each node costs one
  // step plus extras for its kind: 1 + 2 visits 3 nodes and takes 4 steps, because a binary node
  // costs 2.
  Value visit(const Node& node, int64_t depth) {
    if (depth > limits_.depth) {
      throw ExpressionComplexityError("Expression exceeds maximum depth of " +
                                      std::to_string(limits_.depth));
    }
    if (++nodes_ > limits_.nodes) {
      throw ExpressionComplexityError("Expression exceeds maximum node count of " +
                                      std::to_string(limits_.nodes));
    }
    add_steps(1);
    const int64_t next = depth + 1;
    switch (node.kind) {
      case NodeKind::Literal:
        return node.literal;
      case NodeKind::Name: {
        const auto found = names_.find(node.text);
        if (found == names_.end()) fail("Unknown name: " + node.text);
        return found->second;
      }
      case NodeKind::Attribute: {
        const Value object = visit(*node.children[0], next);
        // Reading an attribute of none gives none, so a chain such as a.b.c ends quietly when a
        // link is absent.
        if (object.is_none()) return Value();
        // Checked before the map lookup, so a key starting with two underscores cannot be read as
        // an attribute either.
        if (node.text.compare(0, 2, "__") == 0) {
          fail("Access to dunder attributes is not allowed: " + node.text);
        }
        // Keys are tried before methods, so a key named like a method hides it. The found value is
        // wrapped to let nested maps be read the same way.
        if (object.kind() == Value::Kind::Map && object.as_map().attribute_access) {
          if (const Value* found = object.as_map().find(Value(node.text)))
            return AttrDict::wrap(*found);
        }
        if (auto method = bound_method(object, node.text)) return *method;
        return Value();
      }
      case NodeKind::Subscript: {
        const Value object = visit(*node.children[0], next);
        const Value key = visit(*node.children[1], next);
        return subscript(object, key);
      }
      case NodeKind::List:
      case NodeKind::FixedList: {
        // Items are paid for before the first is evaluated, so a long list fails early. [1, 2, 3]
        // costs 1 + 3 + 3 = 7 steps.
        add_steps(static_cast<int64_t>(node.children.size()));
        ValueList items;
        items.reserve(node.children.size());
        for (const auto& child : node.children) items.push_back(visit(*child, next));
        return node.kind == NodeKind::List ? Value::list(std::move(items))
                                           : Value::fixed_list(std::move(items));
      }
      case NodeKind::Map: {
        add_steps(static_cast<int64_t>(node.children.size()));  // two per pair
        std::vector<std::pair<Value, Value>> items;
        // Children alternate key and value. Each key is checked before its value is evaluated, so
        // a bad key is reported first.
        for (size_t i = 0; i + 1 < node.children.size(); i += 2) {
          Value key = visit(*node.children[i], next);
          check_hashable(key);
          Value value = visit(*node.children[i + 1], next);
          items.emplace_back(std::move(key), std::move(value));
        }
        return Value::map(std::move(items));
      }
      case NodeKind::BoolChain: {
        const int64_t n = static_cast<int64_t>(node.children.size());
        add_steps(n);
        ValueList operands;
        operands.reserve(node.children.size());
        // There is no short circuit: all operands are evaluated before one is chosen, so false and
        // 1 / 0 still fails with a division by zero.
        for (const auto& child : node.children) operands.push_back(visit(*child, next));
        add_steps(n - 1);
        const bool want = node.text == "or";
        // The result is the deciding operand itself, not a boolean: 0 or "a" gives "a", and 0 and
        // "a" gives 0.
        for (const auto& operand : operands) {
          if (truth(operand) == want) return operand;
        }
        // No operand decided the chain, so the last one is the result: 1 and 2 gives 2.
        return operands.back();
      }
      case NodeKind::Unary: {
        const Value operand = visit(*node.children[0], next);
        if (node.text == "not") return Value(!truth(operand));
        if (node.text == "-" || node.text == "+") {
          if (!operand.is_number()) {
            fail("cannot apply '" + node.text + "' to " + kind_phrase(operand));
          }
          if (is_exact(operand)) {
            if (node.text == "+") return Value(exact(operand));
            // Subtracting from zero lets checked() catch INT64_MIN, whose negation does not fit.
            return checked(sub_op, 0, exact(operand));
          }
          return Value(node.text == "-" ? -operand.as_fraction() : operand.as_fraction());
        }
        fail("Unsupported unary operator");
      }
      case NodeKind::Binary: {
        add_steps(1);
        const Value left = visit(*node.children[0], next);
        const Value right = visit(*node.children[1], next);
        return binary(node.text, left, right);
      }
      case NodeKind::Compare: {
        // There is one more operand than there are operators. Each operand is evaluated once, so
        // in a < b < c the middle value serves both comparisons.
        add_steps(static_cast<int64_t>(node.ops.size()));
        ValueList operands;
        operands.push_back(visit(*node.children[0], next));
        for (size_t i = 0; i < node.ops.size(); ++i) {
          add_steps(1);
          operands.push_back(visit(*node.children[i + 1], next));
        }
        bool all = true;
        for (size_t i = 0; i < node.ops.size(); ++i) {
          // compare() stands on the left of && so that it runs for each pair. Swapped, a false
          // pair would hide a failure in a later one.
          all = compare(node.ops[i], operands[i], operands[i + 1]) && all;
        }
        return Value(all);
      }
      case NodeKind::Call: {
        // Children are the callee, then `positional` plain arguments, then one value for each name
        // in `ops`. The callee is not counted as an argument, hence the -1.
        add_steps(static_cast<int64_t>(node.children.size()) - 1);
        const Value callee = visit(*node.children[0], next);
        if (callee.kind() != Value::Kind::Function)
          fail("Only whitelisted functions may be called.");
        CallArguments args;
        for (size_t i = 1; i <= node.positional; ++i)
          args.positional.push_back(visit(*node.children[i], next));
        for (size_t i = 0; i < node.ops.size(); ++i) {
          args.named.emplace_back(node.ops[i],
                                  visit(*node.children[1 + node.positional + i], next));
        }
        // A running function is not interrupted. The deadline is checked once it returns, and a
        // late result is dropped in favour of the timeout error.
        const Value result = callee.as_function().call(args);
        check_deadline();
        return result;
      }
      case NodeKind::Unsupported:
        fail("Unsupported expression: " + node.text);
    }
    fail("Unsupported expression");
  }

 private:
  // Reaching the limit exactly is allowed. Since the clock is read here too, each visited node
  // also checks the time.
  void add_steps(int64_t n) {
    steps_ += n;
    if (steps_ > limits_.steps) {
      throw ExpressionComplexityError("Expression exceeds maximum evaluation step count of " +
                                      std::to_string(limits_.steps));
    }
    check_deadline();
  }
  void check_deadline() const {
    if (deadline_ && Clock::now() > *deadline_) throw ExpressionTimeout(timeout_message_);
  }

  const NameTable& names_;
  const Limits& limits_;
  std::optional<Clock::time_point> deadline_;
  std::string timeout_message_;
  int64_t nodes_ = 0;
  int64_t steps_ = 0;
};

}  // namespace

SafeExpressionEvaluator::SafeExpressionEvaluator(NameTable names, EvaluatorOptions options)
    : names_(std::move(names)) {
  // A negative timeout passes through unchanged and later means that there is no deadline.
  limits_.timeout_seconds =
      options.timeout_seconds == 0 ? DEFAULT_TIMEOUT : options.timeout_seconds;
  limits_.max_depth = resolved(options.max_depth, MAX_DEPTH);
  limits_.max_nodes = resolved(options.max_nodes, MAX_NODES);
  limits_.max_eval_steps = resolved(options.max_eval_steps, MAX_EVAL_STEPS);
  limits_.max_bool_chain = resolved(options.max_bool_chain, MAX_BOOL_CHAIN);
  limits_.max_compare_chain = resolved(options.max_compare_chain, MAX_COMPARE_CHAIN);
  limits_.max_op_chain = resolved(options.max_op_chain, MAX_OP_CHAIN);
  limits_.max_access_hops = resolved(options.max_access_hops, MAX_ACCESS_HOPS);
  limits_.max_expression_length = resolved(options.max_expression_length, MAX_EXPRESSION_LENGTH);
}

Value SafeExpressionEvaluator::evaluate(std::string_view expression, double timeout_seconds) const {
  const std::string_view trimmed = platform::trim_view(expression);
  if (trimmed.empty()) return Value();
  // Measured after trimming, so surrounding blanks do not count, and before parsing, so an
  // overlong text never reaches the parser.
  if (static_cast<int64_t>(detail::character_count(trimmed)) > limits_.max_expression_length) {
    throw ExpressionComplexityError("Expression exceeds maximum length of " +
                                    std::to_string(limits_.max_expression_length) + " characters");
  }
  std::unique_ptr<Node> root;
  try {
    root = detail::parse_expression(trimmed);
  } catch (const detail::SyntaxFault& fault) {
    throw ExpressionError(std::string("Invalid expression syntax: ") + fault.what());
  }
  // Filled by position, so the order here must follow the order of the fields in Limits.
  const Limits limits{limits_.max_depth,      limits_.max_nodes,         limits_.max_eval_steps,
                      limits_.max_bool_chain, limits_.max_compare_chain, limits_.max_op_chain,
                      limits_.max_access_hops};
  // Runs outside the try block below, so its errors reach the caller without the evaluation
  // prefix.
  static_checks(*root, limits);

  // The clock starts only now, so parsing and the static checks do not use up the time limit.
  const double limit = timeout_seconds != 0 ? timeout_seconds : limits_.timeout_seconds;
  std::optional<Clock::time_point> deadline;
  if (limit >= 0) {
    // The cap of 1e9 seconds keeps the conversion to clock ticks in range: at nanosecond ticks an
    // int64_t holds about 9.2e9 seconds.
    const auto span = std::chrono::duration<double>(std::min(limit, 1e9));
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(span);
  }
  Run run(names_, limits, deadline,
          "Expression evaluation exceeded " + limit_text(limit) + " seconds");
  size_t built = 0;
  struct BuiltScope {
    // Saves the earlier counter and restores it on every exit, including exceptions. An evaluation
    // started inside another on the same thread thus has its own total. `built` is declared first
    // so that it outlives the pointer to it.
    explicit BuiltScope(size_t* counter) : saved(t_built_bytes) { t_built_bytes = counter; }
    ~BuiltScope() { t_built_bytes = saved; }
    size_t* saved;
  } scope(&built);
  try {
    return run.visit(*root, 0);
  } catch (const ExpressionTimeout&) {
    // The narrower errors are rethrown unchanged so callers can tell them apart. These handlers
    // must precede the one for std::exception, which would match them too and turn them into plain
    // ExpressionError.
    throw;
  } catch (const ExpressionComplexityError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw ExpressionError("Expression evaluation error: out of memory");
  } catch (const std::exception& e) {
    // Covers failures from the operators as well as standard exceptions from called functions, so
    // a zero divisor reads "Expression evaluation error: division by zero".
    throw ExpressionError(std::string("Expression evaluation error: ") + e.what());
  }
}

}  // namespace tavrin::engine
