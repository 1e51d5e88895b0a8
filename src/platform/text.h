// Small text helpers shared by every subsystem. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform {

// Blanks are the six ASCII white-space characters: space, \t, \n, \v, \f and \r.
bool is_blank_char(char c);
std::string_view trim_view(std::string_view text);
std::string trim(std::string_view text);
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
bool starts_with_icase(std::string_view text, std::string_view prefix);

// Splits at every occurrence of `separator`; keeps empty pieces.
std::vector<std::string> split(std::string_view text, char separator);

// Appends the parts to `out` with `separator` between each two (an empty part keeps its place).
// `Parts` is any range of texts: strings or views.
template <typename Parts>
void join_into(std::string& out, const Parts& parts, std::string_view separator) {
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out.append(separator);
    first = false;
    out.append(part);
  }
}
template <typename Parts>
void join_into(std::string& out, const Parts& parts, char separator) {
  join_into(out, parts, std::string_view(&separator, 1));
}

// The parts with `separator` between each two.
template <typename Parts, typename Separator>
std::string join(const Parts& parts, const Separator& separator) {
  std::string out;
  join_into(out, parts, separator);
  return out;
}

// Replaces every occurrence of `from` (non-empty) by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// The shared flag tests for values stored as text: trimmed, any case.
// is_truthy: "1", "on", "yes", "true". is_falsey: "0", "no", "off", "false".
bool is_truthy(std::string_view text);
bool is_falsey(std::string_view text);

// A whole number written in full (optional "+" or "-", blanks around it allowed); none for
// anything else, an out-of-range number included.
std::optional<int64_t> parse_integer(std::string_view text);

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or code points past
// U+10FFFF.
bool is_valid_utf8(std::string_view text);

// One step through UTF-8 text: the code point at its start and the bytes it takes. Where the bytes
// start no well-formed sequence (a stray continuation, an overlong form, a surrogate, a code point
// past U+10FFFF, a sequence cut short) there is no code point, and `length` is the longest start
// of a sequence that could have been valid, at least 1: the span one replacement character stands
// for. What a bad byte means is the caller's rule.
struct Utf8Step {
  std::optional<char32_t> code;
  size_t length = 1;
};
// `text` must not be empty.
Utf8Step next_code_point(std::string_view text);

// Appends code point `cp` (a Unicode scalar value) as UTF-8, one to four bytes.
void append_utf8(std::string& out, char32_t cp);

// The first `count` code points of UTF-8 text (never cut inside a sequence).
std::string utf8_prefix(std::string_view text, size_t count);

// A size in bytes as people read a bound: "64 MiB", "4 KiB", else "100 bytes".
std::string byte_count_text(uint64_t bytes);

}  // namespace tavrin::platform
