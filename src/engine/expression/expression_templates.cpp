// Templates: text with "{{ expression }}" placeholders, each replaced by its value.
#include "engine/expression/expression_engine.h"

namespace tavrin::engine {

std::string render_template(std::optional<std::string_view> template_text,
                            const SafeExpressionEvaluator& evaluator) {
  if (!template_text) return "";
  const std::string_view text = *template_text;
  if (text.find("{{") == std::string_view::npos) return std::string(text);
  const size_t n = text.size();
  constexpr size_t npos = std::string_view::npos;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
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
