// The bounded evaluator: static checks, counted evaluation, operators, methods and templates.
#include "engine/expression/expression_engine.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>

#include "engine/expression/expression_parser.h"
#include "engine/expression/expression_support.h"
#include "platform/text.h"

namespace tavrin::engine {

using detail::Node;
using detail::NodeKind;

namespace {

using Clock = std::chrono::steady_clock;

int64_t resolved(int64_t option, int64_t fallback) { return option == 0 ? fallback : option; }

std::string limit_text(double seconds) {
  if (std::isfinite(seconds) && seconds == std::trunc(seconds) && std::fabs(seconds) < 1e15) {
    return std::to_string(static_cast<int64_t>(seconds));
  }
  return text_form(Value(seconds));
}

[[noreturn]] void fail(const std::string& message) { throw ExpressionError(message); }

// ---- numbers ------------------------------------------------------------------------------

bool is_exact(const Value& v) {
  return v.kind() == Value::Kind::Boolean || v.kind() == Value::Kind::Integer;
}
int64_t exact(const Value& v) {
  return v.kind() == Value::Kind::Boolean ? (v.as_bool() ? 1 : 0) : v.as_integer();
}
double fraction(const Value& v) {
  return is_exact(v) ? static_cast<double>(exact(v)) : v.as_fraction();
}

[[noreturn]] void operand_fault(const std::string& op, const Value& a, const Value& b) {
  fail("unsupported operand type(s) for " + op + ": '" + kind_name(a) + "' and '" + kind_name(b) +
       "'");
}

// What the evaluation under way on this thread has built so far (none outside an evaluation).
thread_local size_t* t_built_bytes = nullptr;

// Counts a built result against the evaluation's total, so that many results kept alive at once
// (operands of a chain, items of a display) stay bounded together.
void charge(size_t bytes) {
  if (!t_built_bytes) return;
  *t_built_bytes += bytes;
  if (*t_built_bytes > SafeExpressionEvaluator::MAX_BUILT_BYTES_PER_EVALUATION) {
    fail("Expression builds more than " +
         std::to_string(SafeExpressionEvaluator::MAX_BUILT_BYTES_PER_EVALUATION) + " bytes");
  }
}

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
  int64_t r = 0;
  if (op(x, y, &r)) fail("integer result out of range");
  return Value(r);
}
bool add_op(int64_t x, int64_t y, int64_t* r) { return __builtin_add_overflow(x, y, r); }
bool sub_op(int64_t x, int64_t y, int64_t* r) { return __builtin_sub_overflow(x, y, r); }
bool mul_op(int64_t x, int64_t y, int64_t* r) { return __builtin_mul_overflow(x, y, r); }

// The display form used inside lists and failures: texts quoted.
std::string display(const Value& v) {
  if (!v.is_text()) return text_form(v);
  const std::string listed = text_form(Value::list({v}));
  return listed.substr(1, listed.size() - 2);
}

void check_hashable(const Value& key) {
  const auto k = key.kind();
  if (k == Value::Kind::List || k == Value::Kind::Map) fail("unhashable type: '" + kind_name(key) + "'");
  if (k == Value::Kind::FixedList) {
    for (const auto& item : key.items()) check_hashable(item);
  }
}

// ---- printf-style formatting ----------------------------------------------------------------

std::string pad(std::string body, int64_t width, bool left, char fill = ' ') {
  const size_t chars = detail::character_count(body);
  if (width <= 0 || chars >= static_cast<size_t>(width)) return body;
  check_text_size(body.size() + static_cast<size_t>(width));
  const std::string padding(static_cast<size_t>(width) - chars, fill);
  return left ? body + padding : padding + body;
}

std::string c_format(const std::string& spec, auto value) {
  const int size = std::snprintf(nullptr, 0, spec.c_str(), value);
  if (size < 0) fail("format failed");
  check_text_size(static_cast<size_t>(size));
  std::string out(static_cast<size_t>(size) + 1, '\0');
  std::snprintf(out.data(), out.size(), spec.c_str(), value);
  out.resize(static_cast<size_t>(size));
  return out;
}

Value format_text(const std::string& format, const Value& args) {
  std::vector<Value> arguments;
  const bool tuple = args.kind() == Value::Kind::FixedList;
  const bool mapping = args.kind() == Value::Kind::Map;
  if (tuple) arguments = args.items();
  else arguments.push_back(args);
  size_t next = 0;
  bool used_mapping = false;
  auto take = [&]() -> Value {
    if (next >= arguments.size()) fail("not enough arguments for format string");
    return arguments[next++];
  };
  std::string out;
  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i++];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i >= format.size()) fail("incomplete format");
    std::optional<Value> keyed;
    if (format[i] == '(') {
      const size_t close = format.find(')', i);
      if (close == std::string::npos) fail("incomplete format key");
      if (!mapping) fail("format requires a mapping");
      const Value key(format.substr(i + 1, close - i - 1));
      const Value* found = args.as_map().find(key);
      if (!found) fail("Key not found: " + display(key));
      keyed = *found;
      used_mapping = true;
      i = close + 1;
    }
    std::string flags;
    while (i < format.size() && std::string_view("-+ #0").find(format[i]) != std::string_view::npos) {
      flags += format[i++];
    }
    auto read_count = [&]() -> int64_t {
      if (i < format.size() && format[i] == '*') {
        ++i;
        const Value v = take();
        if (!is_exact(v)) fail("* wants int");
        return exact(v);
      }
      int64_t n = 0;
      while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
        n = n * 10 + (format[i++] - '0');
        if (n > 100000) fail("width or precision too big");
      }
      return n;
    };
    int64_t width = read_count();
    std::optional<int64_t> precision;
    if (i < format.size() && format[i] == '.') {
      ++i;
      precision = read_count();
    }
    while (i < format.size() && std::string_view("hlL").find(format[i]) != std::string_view::npos) ++i;
    if (i >= format.size()) fail("incomplete format");
    const char conversion = format[i++];
    if (conversion == '%') {
      out += '%';
      continue;
    }
    const Value value = keyed ? *keyed : take();
    const bool left = flags.find('-') != std::string::npos;
    if (width < 0) width = 0;
    std::string spec = "%" + flags + (width ? std::to_string(width) : "");
    if (precision) spec += "." + std::to_string(std::max<int64_t>(0, *precision));
    switch (conversion) {
      case 's':
      case 'r':
      case 'a': {
        std::string body = conversion == 's' ? text_form(value) : display(value);
        if (precision) {
          const auto offsets = detail::character_offsets(body);
          const size_t keep = std::min(offsets.size() - 1, static_cast<size_t>(*precision));
          body.resize(offsets[keep]);
        }
        out += pad(std::move(body), width, left);
        break;
      }
      case 'd':
      case 'i':
      case 'u': {
        if (!value.is_number()) {
          fail(std::string("%") + conversion + " format: a real number is required, not " + kind_name(value));
        }
        double d = fraction(value);
        if (!is_exact(value) && (!std::isfinite(d) || std::fabs(d) >= 9.2e18)) {
          fail("cannot convert float to integer");
        }
        const long long n = is_exact(value) ? exact(value) : static_cast<long long>(std::trunc(d));
        out += c_format(spec + "lld", n);
        break;
      }
      case 'x':
      case 'X':
      case 'o': {
        if (!is_exact(value)) {
          fail(std::string("%") + conversion + " format: an integer is required, not " + kind_name(value));
        }
        const int64_t n = exact(value);
        const unsigned long long magnitude =
            n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
        std::string body = c_format(spec + "ll" + conversion, magnitude);
        if (n < 0) {
          const size_t first = body.find_first_not_of(' ');
          body.insert(first == std::string::npos ? 0 : first, "-");
          if (body.size() > static_cast<size_t>(width) && body[0] == ' ') body.erase(0, 1);
        }
        out += body;
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G': {
        double d = 0;
        if (value.is_number()) d = fraction(value);
        else fail(std::string("must be real number, not ") + kind_name(value));
        out += c_format(spec + conversion, d);
        break;
      }
      case 'c': {
        std::string body;
        if (value.is_text() && detail::character_count(value.as_text()) == 1) {
          body = value.as_text();
        } else if (is_exact(value) && exact(value) >= 0 && exact(value) <= 0x10FFFF) {
          body = exact(value) < 0x80 ? std::string(1, static_cast<char>(exact(value)))
                                     : std::string();
          if (exact(value) >= 0x80) {
            uint32_t cp = static_cast<uint32_t>(exact(value));
            if (cp < 0x800) {
              body += static_cast<char>(0xC0 | (cp >> 6));
              body += static_cast<char>(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
              body += static_cast<char>(0xE0 | (cp >> 12));
              body += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
              body += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
              body += static_cast<char>(0xF0 | (cp >> 18));
              body += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
              body += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
              body += static_cast<char>(0x80 | (cp & 0x3F));
            }
          }
        } else {
          fail("%c requires an int or a single character");
        }
        out += pad(std::move(body), width, left);
        break;
      }
      default: {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "unsupported format character '%c' (0x%x)", conversion,
                      static_cast<unsigned>(static_cast<unsigned char>(conversion)));
        fail(buffer);
      }
    }
    check_text_size(out.size());
  }
  charge(out.size());
  if (!used_mapping && next < arguments.size() && !(mapping && !tuple && next == 0)) {
    fail("not all arguments converted during string formatting");
  }
  return Value(std::move(out));
}

// ---- operators -------------------------------------------------------------------------------

// Bytes a value holds, counting every text it contains; repetition and joining of lists are
// bounded by it, so a list of long texts cannot be multiplied into gigabytes of copies.
size_t held_bytes(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Text: return value.as_text().size();
    case Value::Kind::List:
    case Value::Kind::FixedList: {
      size_t total = 0;
      for (const auto& item : value.items()) total += 1 + held_bytes(item);
      return total;
    }
    case Value::Kind::Map: {
      size_t total = 0;
      for (const auto& [key, item] : value.as_map().items) total += 2 + held_bytes(key) + held_bytes(item);
      return total;
    }
    default: return 1;
  }
}

void check_held_bytes(size_t bytes) {
  if (bytes > SafeExpressionEvaluator::MAX_BUILT_TEXT_BYTES) {
    fail("Result exceeds maximum size of " + std::to_string(SafeExpressionEvaluator::MAX_BUILT_TEXT_BYTES) +
         " bytes");
  }
}

Value repeat(const Value& sequence, int64_t count) {
  if (sequence.is_text()) {
    const std::string& text = sequence.as_text();
    if (count <= 0 || text.empty()) return Value(std::string());
    if (static_cast<uint64_t>(count) > SafeExpressionEvaluator::MAX_BUILT_TEXT_BYTES / text.size()) {
      check_text_size(SafeExpressionEvaluator::MAX_BUILT_TEXT_BYTES + 1);
    }
    charge(text.size() * static_cast<size_t>(count));
    const size_t target = text.size() * static_cast<size_t>(count);
    std::string out;
    out.reserve(target);
    out += text;
    while (out.size() * 2 <= target) out.append(out.data(), out.size());
    out.append(out.data(), target - out.size());
    return Value(std::move(out));
  }
  const ValueList& items = sequence.items();
  const bool fixed = sequence.kind() == Value::Kind::FixedList;
  if (count <= 0 || items.empty()) return fixed ? Value::fixed_list({}) : Value::list({});
  if (static_cast<uint64_t>(count) > SafeExpressionEvaluator::MAX_BUILT_LIST_ITEMS / items.size()) {
    check_list_size(SafeExpressionEvaluator::MAX_BUILT_LIST_ITEMS + 1);
  }
  check_list_size(items.size() * static_cast<size_t>(count));
  const size_t bytes = held_bytes(sequence);
  if (static_cast<uint64_t>(count) > SafeExpressionEvaluator::MAX_BUILT_TEXT_BYTES / std::max<size_t>(bytes, 1)) {
    check_held_bytes(SafeExpressionEvaluator::MAX_BUILT_TEXT_BYTES + 1);
  }
  charge(std::max<size_t>(bytes, 1) * static_cast<size_t>(count));
  ValueList out;
  out.reserve(items.size() * static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) out.insert(out.end(), items.begin(), items.end());
  return fixed ? Value::fixed_list(std::move(out)) : Value::list(std::move(out));
}

bool is_repeatable(const Value& v) { return v.is_text() || v.is_sequence(); }

Value binary(const std::string& op, const Value& a, const Value& b) {
  const bool numbers = a.is_number() && b.is_number();
  const bool exacts = is_exact(a) && is_exact(b);
  if (op == "+") {
    if (numbers) {
      if (exacts) return checked(add_op, exact(a), exact(b));
      return Value(fraction(a) + fraction(b));
    }
    if (a.is_text() && b.is_text()) {
      check_text_size(a.as_text().size() + b.as_text().size());
      charge(a.as_text().size() + b.as_text().size());
      return Value(a.as_text() + b.as_text());
    }
    if (a.is_sequence() && a.kind() == b.kind()) {
      check_list_size(a.items().size() + b.items().size());
      check_held_bytes(held_bytes(a) + held_bytes(b));
      charge(held_bytes(a) + held_bytes(b));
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
    if (is_repeatable(a) && is_exact(b)) return repeat(a, exact(b));
    if (is_exact(a) && is_repeatable(b)) return repeat(b, exact(a));
    operand_fault(op, a, b);
  }
  if (op == "/") {
    if (!numbers) operand_fault(op, a, b);
    if (fraction(b) == 0.0) fail("division by zero");
    return Value(fraction(a) / fraction(b));
  }
  if (op == "%") {
    if (a.is_text()) return format_text(a.as_text(), b);
    if (!numbers) operand_fault(op, a, b);
    if (exacts) {
      const int64_t x = exact(a);
      const int64_t y = exact(b);
      if (y == 0) fail("integer division or modulo by zero");
      if (y == -1) return Value(int64_t{0});
      int64_t m = x % y;
      if (m != 0 && ((m < 0) != (y < 0))) m += y;
      return Value(m);
    }
    const double x = fraction(a);
    const double y = fraction(b);
    if (y == 0.0) fail("float modulo");
    double m = std::fmod(x, y);
    if (m != 0.0 && ((m < 0) != (y < 0))) m += y;
    return Value(m);
  }
  fail("Unsupported binary operator");
}

// -1, 0 or 1; throws for kinds that have no order between them.
int order(const std::string& op, const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (is_exact(a) && is_exact(b)) return exact(a) < exact(b) ? -1 : exact(a) > exact(b) ? 1 : 0;
    const double x = fraction(a);
    const double y = fraction(b);
    if (std::isnan(x) || std::isnan(y)) return 2;  // unordered: every ordering is false
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_text() && b.is_text()) {
    const int c = a.as_text().compare(b.as_text());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.is_sequence() && a.kind() == b.kind()) {
    const ValueList& x = a.items();
    const ValueList& y = b.items();
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      if (!values_equal(x[i], y[i])) return order(op, x[i], y[i]);
    }
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  }
  fail("'" + op + "' not supported between instances of '" + kind_name(a) + "' and '" +
       kind_name(b) + "'");
}

bool contained(const Value& needle, const Value& container) {
  if (container.is_text()) {
    if (!needle.is_text()) {
      fail("'in <string>' requires string as left operand, not " + kind_name(needle));
    }
    return container.as_text().find(needle.as_text()) != std::string::npos;
  }
  if (container.is_sequence()) {
    for (const auto& item : container.items()) {
      if (values_equal(item, needle)) return true;
    }
    return false;
  }
  if (container.kind() == Value::Kind::Map) {
    check_hashable(needle);
    return container.as_map().find(needle) != nullptr;
  }
  fail("argument of type '" + kind_name(container) + "' is not iterable");
}

bool compare(const std::string& op, const Value& a, const Value& b) {
  if (op == "==") return values_equal(a, b);
  if (op == "!=") return !values_equal(a, b);
  if (op == "in") return contained(a, b);
  if (op == "not in") return !contained(a, b);
  if (op == "<" || op == "<=" || op == ">" || op == ">=") {
    const int o = order(op, a, b);
    if (o == 2) return false;
    if (op == "<") return o < 0;
    if (op == "<=") return o <= 0;
    if (op == ">") return o > 0;
    return o >= 0;
  }
  fail("Unsupported comparison operator");
}

// ---- methods ---------------------------------------------------------------------------------

// Blanks for strip and split: ASCII white space and the separators 0x1C-0x1F. Bytes of
// multi-byte characters never count, so splitting never cuts a character apart.
bool is_blank(uint32_t c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

std::vector<std::string> characters(std::string_view text) {
  const auto offsets = detail::character_offsets(text);
  std::vector<std::string> out;
  out.reserve(offsets.size() - 1);
  for (size_t i = 0; i + 1 < offsets.size(); ++i) {
    out.emplace_back(text.substr(offsets[i], offsets[i + 1] - offsets[i]));
  }
  return out;
}

Value strip_text(const std::string& text, const Value& chars, bool left, bool right) {
  const auto pieces = characters(text);
  std::vector<std::string> set;
  const bool blanks = chars.is_none();
  if (!blanks) set = characters(detail::require_text("strip", chars));
  auto strippable = [&](const std::string& piece) {
    if (blanks) return piece.size() == 1 && is_blank(static_cast<unsigned char>(piece[0]));
    for (const auto& s : set) {
      if (s == piece) return true;
    }
    return false;
  };
  size_t begin = 0;
  size_t end = pieces.size();
  if (left) {
    while (begin < end && strippable(pieces[begin])) ++begin;
  }
  if (right) {
    while (end > begin && strippable(pieces[end - 1])) --end;
  }
  std::string out;
  for (size_t i = begin; i < end; ++i) out += pieces[i];
  return Value(std::move(out));
}

bool affix_matches(const std::string& method, const std::string& text, const Value& affix, bool prefix) {
  auto one = [&](const Value& v) {
    const std::string& a = detail::require_text(method, v);
    if (a.size() > text.size()) return false;
    return prefix ? text.compare(0, a.size(), a) == 0
                  : text.compare(text.size() - a.size(), a.size(), a) == 0;
  };
  if (affix.kind() == Value::Kind::FixedList) {
    for (const auto& item : affix.items()) {
      if (one(item)) return true;
    }
    return false;
  }
  return one(affix);
}

Value split_text(const std::string& text, const Value& separator, const Value& max_split_value) {
  int64_t max_split = -1;
  if (!max_split_value.is_none()) {
    if (!is_exact(max_split_value)) fail("split() maxsplit must be an integer");
    max_split = exact(max_split_value);
  }
  ValueList parts;
  auto push = [&](std::string piece) {
    parts.emplace_back(std::move(piece));
    check_list_size(parts.size());
  };
  if (separator.is_none()) {
    charge(text.size());
    size_t i = 0;
    int64_t done = 0;
    while (true) {
      while (i < text.size() && is_blank(static_cast<unsigned char>(text[i]))) ++i;
      if (i >= text.size()) break;
      if (max_split >= 0 && done >= max_split) {
        size_t end = text.size();
        while (end > i && is_blank(static_cast<unsigned char>(text[end - 1]))) --end;
        push(text.substr(i, end - i));
        break;
      }
      size_t j = i;
      while (j < text.size() && !is_blank(static_cast<unsigned char>(text[j]))) ++j;
      push(text.substr(i, j - i));
      ++done;
      i = j;
    }
    return Value::list(std::move(parts));
  }
  charge(text.size());
  const std::string& sep = detail::require_text("split", separator);
  if (sep.empty()) fail("empty separator");
  size_t start = 0;
  int64_t done = 0;
  while (max_split < 0 || done < max_split) {
    const size_t at = text.find(sep, start);
    if (at == std::string::npos) break;
    push(text.substr(start, at - start));
    start = at + sep.size();
    ++done;
  }
  push(text.substr(start));
  return Value::list(std::move(parts));
}

Value replace_text(const std::string& text, const Value& old_value, const Value& new_value,
                   const Value& count_value) {
  const std::string& from = detail::require_text("replace", old_value);
  const std::string& to = detail::require_text("replace", new_value);
  int64_t count = -1;
  if (!count_value.is_none()) {
    if (!is_exact(count_value)) fail("replace() count must be an integer");
    count = exact(count_value);
  }
  if (from.empty()) {
    // An empty pattern matches before every character and at the end.
    const auto offsets = detail::character_offsets(text);
    const size_t slots = offsets.size();
    const size_t used = count < 0 ? slots : std::min(slots, static_cast<size_t>(count));
    check_text_size(text.size() + used * to.size());
    charge(text.size() + used * to.size());
    std::string out;
    for (size_t i = 0; i + 1 < offsets.size(); ++i) {
      if (i < used) out += to;
      out.append(text, offsets[i], offsets[i + 1] - offsets[i]);
    }
    if (slots - 1 < used) out += to;
    return Value(std::move(out));
  }
  size_t occurrences = 0;
  for (size_t at = text.find(from); at != std::string::npos && (count < 0 || occurrences < static_cast<size_t>(count));
       at = text.find(from, at + from.size())) {
    ++occurrences;
  }
  if (to.size() > from.size()) check_text_size(text.size() + occurrences * (to.size() - from.size()));
  charge(text.size() + occurrences * to.size());
  std::string out;
  size_t start = 0;
  for (size_t done = 0; done < occurrences; ++done) {
    const size_t at = text.find(from, start);
    out.append(text, start, at - start);
    out += to;
    start = at + from.size();
  }
  out.append(text, start, std::string::npos);
  return Value(std::move(out));
}

Value text_method(const std::string& name, const std::string& text, const CallArguments& args) {
  using detail::bind_arguments;
  const std::string qualified = "str." + name;
  if (name == "upper" || name == "lower") {
    bind_arguments(qualified, args, {});
    return Value(detail::change_case(text, name == "upper"));
  }
  if (name == "strip" || name == "lstrip" || name == "rstrip") {
    const auto a = bind_arguments(qualified, args, {{"chars", false, Value()}});
    return strip_text(text, a[0], name != "rstrip", name != "lstrip");
  }
  if (name == "startswith" || name == "endswith") {
    const auto a = bind_arguments(qualified, args, {{name == "startswith" ? "prefix" : "suffix", true, Value()}});
    return Value(affix_matches(qualified, text, a[0], name == "startswith"));
  }
  if (name == "split") {
    const auto a = bind_arguments(qualified, args, {{"sep", false, Value()}, {"maxsplit", false, Value()}});
    return split_text(text, a[0], a[1]);
  }
  if (name == "replace") {
    const auto a = bind_arguments(qualified, args,
                                  {{"old", true, Value()}, {"new", true, Value()}, {"count", false, Value()}});
    return replace_text(text, a[0], a[1], a[2]);
  }
  // find
  const auto a = bind_arguments(qualified, args, {{"sub", true, Value()}});
  const size_t at = text.find(detail::require_text(qualified, a[0]));
  if (at == std::string::npos) return Value(int64_t{-1});
  return Value(static_cast<int64_t>(detail::character_count(std::string_view(text).substr(0, at))));
}

Value sequence_method(const std::string& name, const Value& sequence, const CallArguments& args) {
  const bool fixed = sequence.kind() == Value::Kind::FixedList;
  const std::string qualified = std::string(fixed ? "tuple." : "list.") + name;
  const auto a = detail::bind_arguments(qualified, args, {{"value", true, Value()}});
  const ValueList& items = sequence.items();
  if (name == "count") {
    int64_t n = 0;
    for (const auto& item : items) n += values_equal(item, a[0]) ? 1 : 0;
    return Value(n);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (values_equal(items[i], a[0])) return Value(static_cast<int64_t>(i));
  }
  fail(fixed ? "tuple.index(x): x not in tuple" : display(a[0]) + " is not in list");
}

Value map_method(const std::string& name, const Value& map, const CallArguments& args) {
  const std::string qualified = "dict." + name;
  const ValueMap& m = map.as_map();
  if (name == "get") {
    const auto a = detail::bind_arguments(qualified, args, {{"key", true, Value()}, {"default", false, Value()}});
    check_hashable(a[0]);
    const Value* found = m.find(a[0]);
    return found ? AttrDict::wrap(*found) : a[1];
  }
  detail::bind_arguments(qualified, args, {});
  ValueList out;
  out.reserve(m.items.size());
  for (const auto& [key, value] : m.items) {
    if (name == "keys") out.push_back(key);
    else if (name == "values") out.push_back(AttrDict::wrap(value));
    else out.push_back(Value::fixed_list({key, AttrDict::wrap(value)}));
  }
  return Value::list(std::move(out));
}

std::optional<Value> bound_method(const Value& object, const std::string& name) {
  static const std::vector<std::string> text_methods = {"upper", "lower", "strip", "lstrip", "rstrip",
                                                        "startswith", "endswith", "split", "replace", "find"};
  static const std::vector<std::string> sequence_methods = {"count", "index"};
  static const std::vector<std::string> map_methods = {"get", "keys", "values", "items"};
  auto listed = [&](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  if (object.is_text() && listed(text_methods)) {
    return Value::function(name, [name, text = object.as_text()](const CallArguments& args) {
      return text_method(name, text, args);
    });
  }
  if (object.is_sequence() && listed(sequence_methods)) {
    return Value::function(name, [name, object](const CallArguments& args) {
      return sequence_method(name, object, args);
    });
  }
  if (object.kind() == Value::Kind::Map && listed(map_methods)) {
    return Value::function(name, [name, object](const CallArguments& args) {
      return map_method(name, object, args);
    });
  }
  return std::nullopt;
}

bool is_dunder_key(const Value& key) {
  if (!key.is_text()) return false;
  const std::string& k = key.as_text();
  return k.size() >= 4 && k.compare(0, 2, "__") == 0 && k.compare(k.size() - 2, 2, "__") == 0;
}

Value subscript(const Value& object, const Value& key) {
  if (is_dunder_key(key)) fail("Access to dunder attributes is not allowed: " + key.as_text());
  if (object.is_sequence() || object.is_text()) {
    const std::string kind = object.is_text() ? "string" : kind_name(object);
    if (!is_exact(key)) {
      fail(kind + " indices must be integers, not " + kind_name(key));
    }
    int64_t index = exact(key);
    if (object.is_text()) {
      const auto offsets = detail::character_offsets(object.as_text());
      const int64_t size = static_cast<int64_t>(offsets.size()) - 1;
      if (index < 0) index += size;
      if (index < 0 || index >= size) fail("string index out of range");
      const size_t at = offsets[static_cast<size_t>(index)];
      return Value(object.as_text().substr(at, offsets[static_cast<size_t>(index) + 1] - at));
    }
    const int64_t size = static_cast<int64_t>(object.items().size());
    if (index < 0) index += size;
    if (index < 0 || index >= size) fail(kind + " index out of range");
    return object.items()[static_cast<size_t>(index)];
  }
  if (object.kind() == Value::Kind::Map) {
    check_hashable(key);
    const Value* found = object.as_map().find(key);
    if (!found) fail("Key not found: " + display(key));
    return object.as_map().attribute_access ? AttrDict::wrap(*found) : *found;
  }
  fail("'" + kind_name(object) + "' object is not subscriptable");
}

// ---- the counted evaluation -------------------------------------------------------------------

struct Limits {
  int64_t depth, nodes, steps, bool_chain, compare_chain, op_chain, access_hops;
};

class Run {
 public:
  Run(const NameTable& names, const Limits& limits, std::optional<Clock::time_point> deadline,
      std::string timeout_message)
      : names_(names), limits_(limits), deadline_(deadline), timeout_message_(std::move(timeout_message)) {}

  Value visit(const Node& node, int64_t depth) {
    if (depth > limits_.depth) {
      throw ExpressionComplexityError("Expression exceeds maximum depth of " + std::to_string(limits_.depth));
    }
    if (++nodes_ > limits_.nodes) {
      throw ExpressionComplexityError("Expression exceeds maximum node count of " + std::to_string(limits_.nodes));
    }
    add_steps(1);
    const int64_t next = depth + 1;
    switch (node.kind) {
      case NodeKind::Literal: return node.literal;
      case NodeKind::Name: {
        const auto found = names_.find(node.text);
        if (found == names_.end()) fail("Unknown name: " + node.text);
        return found->second;
      }
      case NodeKind::Attribute: {
        const Value object = visit(*node.children[0], next);
        if (object.is_none()) return Value();
        if (node.text.compare(0, 2, "__") == 0) {
          fail("Access to dunder attributes is not allowed: " + node.text);
        }
        if (object.kind() == Value::Kind::Map && object.as_map().attribute_access) {
          if (const Value* found = object.as_map().find(Value(node.text))) return AttrDict::wrap(*found);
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
        add_steps(static_cast<int64_t>(node.children.size()));
        ValueList items;
        items.reserve(node.children.size());
        for (const auto& child : node.children) items.push_back(visit(*child, next));
        return node.kind == NodeKind::List ? Value::list(std::move(items)) : Value::fixed_list(std::move(items));
      }
      case NodeKind::Map: {
        add_steps(static_cast<int64_t>(node.children.size()));  // two per pair
        std::vector<std::pair<Value, Value>> items;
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
        for (const auto& child : node.children) operands.push_back(visit(*child, next));
        add_steps(n - 1);
        const bool want = node.text == "or";
        for (const auto& operand : operands) {
          if (truth(operand) == want) return operand;
        }
        return operands.back();
      }
      case NodeKind::Unary: {
        const Value operand = visit(*node.children[0], next);
        if (node.text == "not") return Value(!truth(operand));
        if (node.text == "-" || node.text == "+") {
          if (!operand.is_number()) {
            fail("bad operand type for unary " + node.text + ": '" + kind_name(operand) + "'");
          }
          if (is_exact(operand)) {
            if (node.text == "+") return Value(exact(operand));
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
        add_steps(static_cast<int64_t>(node.ops.size()));
        ValueList operands;
        operands.push_back(visit(*node.children[0], next));
        for (size_t i = 0; i < node.ops.size(); ++i) {
          add_steps(1);
          operands.push_back(visit(*node.children[i + 1], next));
        }
        bool all = true;
        for (size_t i = 0; i < node.ops.size(); ++i) {
          all = compare(node.ops[i], operands[i], operands[i + 1]) && all;
        }
        return Value(all);
      }
      case NodeKind::Call: {
        add_steps(static_cast<int64_t>(node.children.size()) - 1);
        const Value callee = visit(*node.children[0], next);
        if (callee.kind() != Value::Kind::Function) fail("Only whitelisted functions may be called.");
        CallArguments args;
        for (size_t i = 1; i <= node.positional; ++i) args.positional.push_back(visit(*node.children[i], next));
        for (size_t i = 0; i < node.ops.size(); ++i) {
          args.named.emplace_back(node.ops[i], visit(*node.children[1 + node.positional + i], next));
        }
        const Value result = callee.as_function().call(args);
        check_deadline();
        return result;
      }
      case NodeKind::Unsupported: fail("Unsupported expression: " + node.text);
    }
    fail("Unsupported expression");
  }

 private:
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

// ---- static checks ---------------------------------------------------------------------------

int64_t count_nodes(const Node& node) {
  int64_t own = 0;
  switch (node.kind) {
    case NodeKind::Literal:
    case NodeKind::Map:
    case NodeKind::Unsupported: own = 1; break;
    case NodeKind::Compare: own = 1 + static_cast<int64_t>(node.ops.size()); break;
    case NodeKind::Call: own = 1 + static_cast<int64_t>(node.ops.size()); break;
    default: own = 2;
  }
  for (const auto& child : node.children) own += count_nodes(*child);
  return own;
}

// Fills each node's operation and access chain lengths, children first.
void measure_chains(Node& node) {
  int64_t widest = 0;
  for (auto& child : node.children) {
    measure_chains(*child);
    widest = std::max(widest, child->op_chain);
  }
  switch (node.kind) {
    case NodeKind::Binary: node.op_chain = 1 + widest; break;
    case NodeKind::BoolChain: node.op_chain = static_cast<int64_t>(node.children.size()) + widest; break;
    case NodeKind::Compare: node.op_chain = static_cast<int64_t>(node.ops.size()) + widest; break;
    case NodeKind::Unary: node.op_chain = node.children[0]->op_chain; break;
    default: node.op_chain = 0;
  }
  node.access_chain = (node.kind == NodeKind::Attribute || node.kind == NodeKind::Subscript)
                          ? 1 + node.children[0]->access_chain
                          : 0;
}

void static_checks(Node& root, const Limits& limits) {
  const int64_t nodes = 1 + count_nodes(root);
  if (nodes > limits.nodes) {
    throw ExpressionComplexityError("Expression exceeds maximum node count of " + std::to_string(limits.nodes));
  }
  measure_chains(root);
  std::deque<const Node*> queue{&root};
  while (!queue.empty()) {
    const Node* node = queue.front();
    queue.pop_front();
    if (node->kind == NodeKind::BoolChain && static_cast<int64_t>(node->children.size()) > limits.bool_chain) {
      throw ExpressionComplexityError("Boolean operation chain exceeds maximum length of " +
                                      std::to_string(limits.bool_chain));
    }
    if (node->kind == NodeKind::Compare && static_cast<int64_t>(node->ops.size()) > limits.compare_chain) {
      throw ExpressionComplexityError("Comparison chain exceeds maximum length of " +
                                      std::to_string(limits.compare_chain));
    }
    if (node->op_chain > limits.op_chain) {
      throw ExpressionComplexityError("Expression operation chain exceeds maximum length of " +
                                      std::to_string(limits.op_chain));
    }
    if (node->access_chain > limits.access_hops) {
      throw ExpressionComplexityError("Attribute/subscript access chain exceeds maximum length of " +
                                      std::to_string(limits.access_hops));
    }
    for (const auto& child : node->children) queue.push_back(child.get());
  }
}

}  // namespace

SafeExpressionEvaluator::SafeExpressionEvaluator(NameTable names, EvaluatorOptions options)
    : names_(std::move(names)) {
  limits_.timeout_seconds = options.timeout_seconds == 0 ? DEFAULT_TIMEOUT : options.timeout_seconds;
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
  const Limits limits{limits_.max_depth,      limits_.max_nodes,         limits_.max_eval_steps,
                      limits_.max_bool_chain, limits_.max_compare_chain, limits_.max_op_chain,
                      limits_.max_access_hops};
  static_checks(*root, limits);

  const double limit = timeout_seconds != 0 ? timeout_seconds : limits_.timeout_seconds;
  std::optional<Clock::time_point> deadline;
  if (limit >= 0) {
    const auto span = std::chrono::duration<double>(std::min(limit, 1e9));
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(span);
  }
  Run run(names_, limits, deadline, "Expression evaluation exceeded " + limit_text(limit) + " seconds");
  size_t built = 0;
  struct BuiltScope {
    explicit BuiltScope(size_t* counter) : saved(t_built_bytes) { t_built_bytes = counter; }
    ~BuiltScope() { t_built_bytes = saved; }
    size_t* saved;
  } scope(&built);
  try {
    return run.visit(*root, 0);
  } catch (const ExpressionTimeout&) {
    throw;
  } catch (const ExpressionComplexityError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw ExpressionError("Expression evaluation error: out of memory");
  } catch (const std::exception& e) {
    throw ExpressionError(std::string("Expression evaluation error: ") + e.what());
  }
}

// ---- templates -------------------------------------------------------------------------------

std::string render_template(std::optional<std::string_view> template_text,
                            const SafeExpressionEvaluator& evaluator) {
  if (!template_text) return "";
  const std::string_view text = *template_text;
  if (text.find("{{") == std::string_view::npos) return std::string(text);
  const size_t n = text.size();
  constexpr size_t npos = std::string_view::npos;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  // Searches only move forward as placeholders are found, so each remembers its last answer and
  // rendering stays linear in the template's size however many openings lack a close.
  struct Finder {
    std::string_view text;
    std::string_view needle;
    size_t from = npos;
    size_t found = npos;
    size_t operator()(size_t at) {
      if (from != npos && from <= at && (found == npos || found >= at)) return found;
      from = at;
      found = text.find(needle, at);
      return found;
    }
  };
  Finder next_close{text, "}}"};
  Finder next_newline{text, "\n"};
  std::string out;
  size_t pos = 0;
  size_t copied = 0;
  while (pos + 1 < n) {
    if (text[pos] != '{' || text[pos + 1] != '{') {
      ++pos;
      continue;
    }
    // The match of "{{", blanks, the shortest expression not crossing a line, blanks, "}}",
    // with the leading blanks taken greedily and given back only when nothing else fits.
    size_t lead = 0;
    while (pos + 2 + lead < n && blank(text[pos + 2 + lead])) ++lead;
    const size_t first = pos + 2 + lead;  // the first character after the leading blanks
    size_t expr_begin = npos;
    size_t expr_end = 0;
    size_t close = 0;
    if (first < n) {
      const size_t q = next_close(first + 1);
      if (q != npos) {
        size_t e = q;
        while (e > first + 1 && blank(text[e - 1])) --e;
        const size_t line_end = next_newline(first);
        if (line_end == npos || line_end >= e) {
          expr_begin = first;
          expr_end = e;
          close = q;
        }
      }
      if (expr_begin == npos && lead > 0 && text.compare(first, 2, "}}") == 0) {
        // Only one given-back blank can be the expression; a line feed cannot.
        for (size_t take = lead; take-- > 0;) {
          if (text[pos + 2 + take] != '\n') {
            expr_begin = pos + 2 + take;
            expr_end = expr_begin + 1;
            close = first;
            break;
          }
        }
      }
    }
    if (expr_begin == npos) {
      ++pos;
      continue;
    }
    out.append(text, copied, pos - copied);
    try {
      const Value value = evaluator.evaluate(text.substr(expr_begin, expr_end - expr_begin));
      if (!value.is_none()) out += text_form(value);
    } catch (const ExpressionError& error) {
      out += "{!ERROR: ";
      out += error.what();
      out += "}";
    }
    pos = close + 2;
    copied = pos;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace tavrin::engine
