// Reading the head of an HTTP/1.x request (request line and header fields) strictly, and deciding
// how its body is framed. Anything a front proxy and this server could read differently (two
// framings, a framing it does not understand, two hosts, folded or nameless lines) is refused, so
// that no second request can hide inside a first one. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http_message.h"

namespace tavrin::http {

struct RequestHead {
  std::string method;
  std::string target;     // as sent: path and query
  int minor_version = 1;  // HTTP/1.0 or HTTP/1.1
  HeaderList headers;
  enum class Body { none, length, chunked } body = Body::none;
  int64_t content_length = 0;  // when body == length
  // Whether the client asked for the connection to stay open (the version's default unless a
  // Connection header says otherwise).
  bool keep_alive = true;
  bool expect_continue = false;  // "Expect: 100-continue"
};

// Why a head was refused: the status to answer with and a short text for the answer. The
// connection is always closed after such an answer.
struct HeadError {
  int status = 400;
  std::string message;
};

// `head` is everything before the empty line that ends the head (line ends CRLF or LF).
// Returns the head, or the error in `error`.
std::optional<RequestHead> parse_request_head(std::string_view head, HeadError& error);

}  // namespace tavrin::http
