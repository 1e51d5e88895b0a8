/*
 * Parses the head of an HTTP/1.x request into a RequestHead, or reports the first problem found as
 * a status and message. The text is cut into lines, the request line is checked and stored, and
 * the header lines are collected. A second pass over the collected headers gathers those that
 * govern the connection and the body, and from these it settles how the body is framed and whether
 * the connection persists. Each refusal goes through fail, so the caller reads HeadError only when
 * no head is returned.
 */
#include "platform/http/request_head.h"

#include <vector>

#include "platform/text.h"

namespace tavrin::http {
namespace {

using platform::iequals;
using platform::trim_view;

// The characters allowed in methods and header names. Space and colon are not among them, which
// the header checks below rely on.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The lines of the head without their line ends; none when a bare CR appears.
std::optional<std::vector<std::string_view>> split_lines(std::string_view head) {
  // These are views into the head, so its text must outlive them. Both CRLF and a lone LF end a
  // line. A head that ends in a line end yields a last, empty line, which the header loop refuses
  // for want of a colon, so the head must be passed without its closing line end.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= head.size()) {
    size_t end = head.find('\n', start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(start, end - start);
    // Just one CR is removed, so "a\r\r\n" still holds a CR and is refused by the next check.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return std::nullopt;
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Returns the empty result itself, so that a check can fill in the error and leave in one
// statement.
std::optional<RequestHead> fail(HeadError& error, int status, std::string message) {
  error.status = status;
  error.message = std::move(message);
  return std::nullopt;
}

// The comma-separated elements of a field value, trimmed; empty elements are dropped.
std::vector<std::string> list_elements(std::string_view value) {
  std::vector<std::string> out;
  for (const std::string& piece : platform::split(value, ',')) {
    const std::string_view element = trim_view(piece);
    // Lowering the case here lets callers compare elements with plain lower-case literals.
    if (!element.empty()) out.emplace_back(platform::to_lower(element));
  }
  return out;
}

}  // namespace

std::optional<RequestHead> parse_request_head(std::string_view head, HeadError& error) {
  const auto lines = split_lines(head);
  if (!lines || lines->empty()) return fail(error, 400, "Malformed request line.");
  RequestHead out;

  // request-line = method SP request-target SP HTTP-version
  const std::string_view line = lines->front();
  // The first and last spaces bound the target. "GET /" has only one space and fails here; "GET  /
  // HTTP/1.1" leaves a target that starts with a space and fails in the check below.
  const size_t first_space = line.find(' ');
  const size_t last_space = line.rfind(' ');
  if (first_space == std::string_view::npos || first_space == last_space) {
    return fail(error, 400, "Malformed request line.");
  }
  const std::string_view method = line.substr(0, first_space);
  const std::string_view target = line.substr(first_space + 1, last_space - first_space - 1);
  const std::string_view version = line.substr(last_space + 1);
  if (!is_token(method) || target.empty() || target.find(' ') != std::string_view::npos) {
    return fail(error, 400, "Malformed request line.");
  }
  for (char c : target) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return fail(error, 400, "Malformed request line.");
    }
  }
  // The length is checked first, which makes the fixed positions below valid. Text of the wrong
  // shape gets 400, while a well-formed version other than 1.0 or 1.1, such as "HTTP/2.0", gets
  // 505.
  if (version.size() != 8 || !version.starts_with("HTTP/") || !is_digit(version[5]) ||
      version[6] != '.' || !is_digit(version[7])) {
    return fail(error, 400, "Malformed request line.");
  }
  if (version[5] != '1' || (version[7] != '0' && version[7] != '1')) {
    return fail(error, 505, "HTTP version not supported.");
  }
  out.method = std::string(method);
  out.target = std::string(target);
  out.minor_version = version[7] - '0';

  // field-line = field-name ":" OWS field-value OWS; no white space before the colon and no
  // folded continuation lines.
  for (size_t i = 1; i < lines->size(); ++i) {
    const std::string_view field = (*lines)[i];
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) return fail(error, 400, "Malformed header line.");
    const std::string_view name = field.substr(0, colon);
    // This refuses "Host : a", whose name ends in a space, and also a folded line that contains a
    // colon, since it starts with white space.
    if (!is_token(name)) return fail(error, 400, "Malformed header line.");
    const std::string_view value = trim_view(field.substr(colon + 1));
    for (char c : value) {
      if (c == '\0') return fail(error, 400, "Malformed header line.");
    }
    out.headers.emplace_back(std::string(name), std::string(value));
  }

  // The two value views point into out.headers, which must not change from here until they have
  // been used. The counts let repeated headers be refused even when their values agree.
  int hosts = 0;
  int lengths = 0;
  int codings = 0;
  std::string_view length_value;
  std::string_view coding_value;
  bool close = false;
  bool keep_alive = false;
  for (const auto& [name, value] : out.headers) {
    if (iequals(name, "Host")) {
      ++hosts;
    } else if (iequals(name, "Content-Length")) {
      ++lengths;
      length_value = value;
    } else if (iequals(name, "Transfer-Encoding")) {
      ++codings;
      coding_value = value;
    } else if (iequals(name, "Connection")) {
      for (const std::string& option : list_elements(value)) {
        if (option == "close") close = true;
        if (option == "keep-alive") keep_alive = true;
      }
    } else if (iequals(name, "Expect")) {
      out.expect_continue = iequals(value, "100-continue");
    }
  }
  if (hosts > 1) return fail(error, 400, "More than one Host header.");

  if (codings > 0) {
    // Framing by Transfer-Encoding: exactly one header, chunked last and once, no length beside
    // it, and nothing but chunked (no other coding is implemented).
    if (lengths > 0) {
      return fail(error, 400, "Both Content-Length and Transfer-Encoding are present.");
    }
    if (codings > 1) return fail(error, 400, "More than one Transfer-Encoding header.");
    if (out.minor_version == 0) {
      return fail(error, 400, "Transfer-Encoding is not allowed in an HTTP/1.0 request.");
    }
    // Order decides the answer: "chunked, gzip" gets 400 because chunked is not last, "chunked,
    // chunked" gets 400 for the repeat, and "gzip, chunked" is well formed but gets 501.
    const std::vector<std::string> elements = list_elements(coding_value);
    if (elements.empty() || elements.back() != "chunked") {
      return fail(error, 400, "Transfer-Encoding must end with chunked.");
    }
    for (size_t i = 0; i + 1 < elements.size(); ++i) {
      if (elements[i] == "chunked") return fail(error, 400, "chunked is applied more than once.");
    }
    if (elements.size() > 1) return fail(error, 501, "Transfer coding not implemented.");
    out.body = RequestHead::Body::chunked;
  } else if (lengths > 0) {
    if (lengths > 1) return fail(error, 400, "More than one Content-Length header.");
    if (length_value.empty()) return fail(error, 400, "Content-Length must be one decimal number.");
    int64_t length = 0;
    // Digits build the number from the left, so "42" goes 0, 4, 42. A comma is no digit, so a list
    // such as "5, 5" is refused. The bound leaves room for one more digit, and once the length
    // reaches INT64_MAX it stays there.
    for (char c : length_value) {
      if (!is_digit(c)) return fail(error, 400, "Content-Length must be one decimal number.");
      // A length past what int64 holds is over any body limit anyway.
      length = length > (INT64_MAX - 9) / 10 ? INT64_MAX : length * 10 + (c - '0');
    }
    out.content_length = length;
    out.body = RequestHead::Body::length;
  }

  // HTTP/1.1 persists unless "close" is given, while HTTP/1.0 persists only on "keep-alive". When
  // both options appear, "close" wins in either version.
  out.keep_alive = out.minor_version == 1 ? !close : (keep_alive && !close);
  return out;
}

}  // namespace tavrin::http
