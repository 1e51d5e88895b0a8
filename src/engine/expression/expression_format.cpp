// Text formatting with the "%" operator: conversions, flags, widths and mapping keys.
#include <cstdio>

#include "engine/expression/expression_runtime.h"
#include "engine/expression/expression_support.h"
#include "platform/text.h"

namespace tavrin::engine::detail {

namespace {

// Width counts characters, not bytes: "é" takes two bytes but one place, so width 3 adds two
// fills. The test for width <= 0 comes first because a negative width cast to size_t would turn
// huge.
std::string pad(std::string body, int64_t width, bool left, char fill = ' ') {
  const size_t chars = detail::character_count(body);
  if (width <= 0 || chars >= static_cast<size_t>(width)) return body;
  check_text_size(body.size() + static_cast<size_t>(width));
  const std::string padding(static_cast<size_t>(width) - chars, fill);
  return left ? body + padding : padding + body;
}

// Runs snprintf twice: the first call writes nothing and returns the length, the second fills a
// buffer of that size. The buffer has one extra byte for the closing NUL, which the resize drops.
// The spec must fit the C type of value, so callers add "ll" for 64-bit integers themselves.
std::string c_format(const std::string& spec, auto value) {
  const int size = std::snprintf(nullptr, 0, spec.c_str(), value);
  if (size < 0) fail("format failed");
  check_text_size(static_cast<size_t>(size));
  std::string out(static_cast<size_t>(size) + 1, '\0');
  std::snprintf(out.data(), out.size(), spec.c_str(), value);
  out.resize(static_cast<size_t>(size));
  return out;
}

}  // namespace

// Only a fixed list is spread into several arguments; a list, a map or a scalar counts as one.
Value format_text(const std::string& format, const Value& args) {
  std::vector<Value> arguments;
  const bool tuple = args.kind() == Value::Kind::FixedList;
  const bool mapping = args.kind() == Value::Kind::Map;
  if (tuple)
    arguments = args.items();
  else
    arguments.push_back(args);
  size_t next = 0;
  bool used_mapping = false;
  // Values and "*" counts draw from this same sequence, so "%*d" uses two arguments, the width
  // first.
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
    // The key ends at the first ")", so it cannot contain one. A keyed value leaves next alone and
    // takes nothing from the positional arguments.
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
    while (i < format.size() &&
           std::string_view("-+ #0").find(format[i]) != std::string_view::npos) {
      flags += format[i++];
    }
    // Without digits the count is 0, so "%.f" has precision 0. The limit is tested after each
    // digit, which stops n long before it could overflow.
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
    // Kept optional because absent and zero differ: "%.0s" gives an empty text, "%s" the whole
    // one.
    std::optional<int64_t> precision;
    if (i < format.size() && format[i] == '.') {
      ++i;
      precision = read_count();
    }
    // Length letters are dropped, since the integer branches add their own "ll" to match the
    // argument type.
    while (i < format.size() && std::string_view("hlL").find(format[i]) != std::string_view::npos)
      ++i;
    if (i >= format.size()) fail("incomplete format");
    const char conversion = format[i++];
    if (conversion == '%') {
      out += '%';
      continue;
    }
    const Value value = keyed ? *keyed : take();
    const bool left = flags.find('-') != std::string::npos;
    if (width < 0) width = 0;
    // The spec is rebuilt from the parsed parts: "%+08.3f" has flags "+0", width 8 and precision
    // 3. The zero lands in the flags because they are read before the width.
    std::string spec = "%" + flags + (width ? std::to_string(width) : "");
    if (precision) spec += "." + std::to_string(std::max<int64_t>(0, *precision));
    switch (conversion) {
      case 's':
      case 'r':
      case 'a': {
        std::string body = conversion == 's' ? text_form(value) : display(value);
        if (precision) {
          // Precision cuts by characters. For "héllo" the offsets are 0, 1, 3, 4, 5, 6, so "%.2s"
          // keeps offsets[2] = 3 bytes, "hé", and does not split a character.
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
          fail(std::string("%") + conversion + " format: a number is required, not " +
               kind_phrase(value));
        }
        double d = fraction(value);
        // The limit lies just under 2^63, about 9.223e18, so the cast below stays in range. Exact
        // values skip the test because they do not go through the double.
        if (!is_exact(value) && (!std::isfinite(d) || std::fabs(d) >= 9.2e18)) {
          fail("cannot turn an endless fraction into a whole number");
        }
        const long long n = is_exact(value) ? exact(value) : static_cast<long long>(std::trunc(d));
        out += c_format(spec + "lld", n);
        break;
      }
      case 'x':
      case 'X':
      case 'o': {
        if (!is_exact(value)) {
          fail(std::string("%") + conversion + " format: a whole number is required, not " +
               kind_phrase(value));
        }
        const int64_t n = exact(value);
        // Hex and octal conversions take unsigned values, so the sign is set aside here.
        // Subtracting from 0ULL also works for the smallest int64_t, which has no positive
        // counterpart.
        const unsigned long long magnitude =
            n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
        std::string body = c_format(spec + "ll" + conversion, magnitude);
        if (n < 0) {
          // The sign goes before the first digit and replaces one blank of padding: -255 with
          // "%5x" gives "   ff", then "   -ff", then "  -ff".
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
        if (value.is_number())
          d = fraction(value);
        else
          fail("a number is required, not " + kind_phrase(value));
        out += c_format(spec + conversion, d);
        break;
      }
      case 'c': {
        std::string body;
        if (value.is_text() && detail::character_count(value.as_text()) == 1) {
          body = value.as_text();
        } else if (is_exact(value) && exact(value) >= 0 && exact(value) <= 0x10FFFF) {
          platform::append_utf8(body, static_cast<char32_t>(exact(value)));
        } else {
          fail("%c requires an int or a single character");
        }
        out += pad(std::move(body), width, left);
        break;
      }
      default: {
        char buffer[64];
        // Going through unsigned char keeps a byte such as 0xe9 from being sign-extended to
        // 0xffffffe9.
        std::snprintf(buffer, sizeof buffer, "unsupported format character '%c' (0x%x)", conversion,
                      static_cast<unsigned>(static_cast<unsigned char>(conversion)));
        fail(buffer);
      }
    }
    check_text_size(out.size());
  }
  charge(out.size());
  // Unused positional arguments are an error. A map that no conversion touched is exempt, so a
  // format without conversions accepts one.
  if (!used_mapping && next < arguments.size() && !(mapping && !tuple && next == 0)) {
    fail("not all arguments converted during string formatting");
  }
  return Value(std::move(out));
}

}  // namespace tavrin::engine::detail
