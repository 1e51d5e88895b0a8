/*
 * Frames HL7 messages for TCP, sends one over plain or TLS sockets and grades what comes back,
 * with the flag, port and reason helpers that go with it. A send encodes and frames the message,
 * reads until the first 0x1C or the peer's close, and passes the collected bytes to the grading.
 * Failures to connect, write or read leave as MllpSendError, while an empty, unframed, unreadable
 * or rejecting reply comes back as a result with its error set. The JSON helpers are templates so
 * that Json and OrderedJson follow the same rules.
 */
#include "engine/mllp/mllp.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/net/tls_client.h"
#include "platform/crypto.h"
#include "platform/stop_token.h"
#include "platform/text.h"

namespace tavrin::engine {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The comparison is exact, so "aa" does not match "AA" and a code with a blank around it is
// unknown.
template <size_t N>
bool contains_code(const std::array<std::string_view, N>& codes, std::string_view code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// White space as Unicode defines it for splitting text.
bool is_unicode_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Setting A, falling back to setting B when A is absent, null, empty, false or 0.
template <class J>
const J* first_given(const J& settings, std::string_view a, std::string_view b) {
  // One shared null per JSON type gives every path something to point at, so callers may
  // dereference the result unchecked. A pointer to a found value points into `settings` and lives
  // only as long as that does.
  static const J kNull;
  if (!settings.is_object()) return &kNull;
  auto given = [&](std::string_view key) -> const J* {
    const auto it = settings.find(std::string(key));
    if (it == settings.end()) return nullptr;
    const J& v = *it;
    if (v.is_null()) return nullptr;
    if (v.is_boolean() && !v.template get<bool>()) return nullptr;
    if (v.is_number() && v.template get<double>() == 0.0) return nullptr;
    // Only the empty text counts as not given. A text such as "no" is given: {"use_tls": "no",
    // "tls": true} stops at "no", and TLS stays off.
    if (v.is_string() && v.template get_ref<const std::string&>().empty()) return nullptr;
    if ((v.is_array() || v.is_object()) && v.empty()) return nullptr;
    return &v;
  };
  if (const J* first = given(a)) return first;
  if (b.empty()) return &kNull;
  if (const J* second = given(b)) return second;
  return &kNull;
}

// Text is judged by its words, everything else by its truth value, so the text "0" and the number
// 0 are both not truthy, and null ends at the last return.
template <class J>
bool truthy_value(const J& value) {
  if (value.is_string()) return platform::is_truthy(value.template get_ref<const std::string&>());
  if (value.is_boolean()) return value.template get<bool>();
  if (value.is_number()) return value.template get<double>() != 0.0;
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;
}

// Not the opposite of truthy_value: null, the number 0 and an empty list are neither truthy nor
// falsey, so a caller can tell "switched off" from "nothing said".
template <class J>
bool falsey_value(const J& value) {
  if (value.is_string()) return platform::is_falsey(value.template get_ref<const std::string&>());
  return value.is_boolean() && !value.template get<bool>();
}

template <class J>
MllpTlsOptions tls_options_of(const J& settings) {
  MllpTlsOptions options;
  options.use_tls = truthy_value(*first_given(settings, "use_tls", "tls"));
  const bool skip = truthy_value(*first_given(settings, "skip_tls_verify", "trust_self_signed"));
  // The key is looked up before it is indexed because operator[] on a const JSON object requires
  // the key to exist. A `tls_verify` of null or 0 is not falsey here and leaves verification on.
  const bool verify_off = settings.is_object() && settings.contains("tls_verify") &&
                          falsey_value(settings["tls_verify"]);
  options.tls_verify = !(skip || verify_off);
  if (settings.is_object() && settings.contains("server_hostname") &&
      settings["server_hostname"].is_string()) {
    // A name of blanks only is left unset, so the send falls back to the host it connects to.
    std::string name = platform::trim(settings["server_hostname"].template get<std::string>());
    if (!name.empty()) options.server_hostname = std::move(name);
  }
  return options;
}

// Sends on a broken connection must report an error, never end the process with SIGPIPE (the
// TLS layer writes with plain write(), which cannot ask for MSG_NOSIGNAL).
void ignore_broken_pipe_signal() {
  // The signal setting belongs to the whole process, so the first send makes it once and
  // simultaneous first sends wait until it is in place.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

bool is_ack_code(std::string_view code) { return contains_code(ACK_CODES, code); }
bool is_accept_code(std::string_view code) { return contains_code(ACK_ACCEPT_CODES, code); }
bool is_reject_code(std::string_view code) { return contains_code(ACK_REJECT_CODES, code); }

std::string frame_mllp(std::string_view message) {
  std::string framed;
  // Three bytes of framing: "A" becomes 0x0B 0x41 0x1C 0x0D.
  framed.reserve(message.size() + 3);
  framed.push_back(MLLP_START);
  framed.append(message);
  framed.push_back(MLLP_END);
  framed.push_back(MLLP_TRAILER);
  return framed;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  // Valid text is copied as it is; the step-by-step rebuild below is only for text with a broken
  // sequence.
  if (platform::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  size_t i = 0;
  while (i < bytes.size()) {
    const platform::Utf8Step step = platform::next_code_point(bytes.substr(i));
    // One replacement for the longest start of a sequence that could have been valid.
    if (step.code) {
      out.append(bytes.substr(i, step.length));
    } else {
      out.append(kReplacement);
    }
    // Both branches move on by the step's length, so the bytes after a broken sequence are still
    // decoded: "a", 0xFF, "b" becomes "a", U+FFFD, "b".
    i += step.length;
  }
  return out;
}

size_t mllp_frame_end(std::string_view bytes, size_t from) {
  // Both bytes must be in the buffer. A search resumed after another read has to start one byte
  // before the old end, or a pair split between two reads is missed.
  return bytes.find(std::string_view{"\x1C\x0D"}, from);
}

std::string unwrap_mllp(std::string_view bytes) {
  if (bytes.empty()) return {};
  // Before the message nothing can be its content (a message begins with its header or a byte
  // order mark); after it, only the end bytes are the frame's: the last byte of a big-endian
  // UTF-16 or UTF-32 message is 0x0D.
  auto framing = [](char c) { return c == MLLP_START || c == MLLP_END || c == MLLP_TRAILER; };
  size_t begin = 0;
  while (begin < bytes.size() && framing(bytes[begin])) ++begin;
  bytes.remove_prefix(begin);
  // `end` only looks past the trailing 0x0D bytes; they are dropped only if a 0x1C stands before
  // them. So "X" 0x0D without an end byte keeps its 0x0D, while 0x00 0x0D 0x1C 0x0D loses just the
  // last two bytes and keeps the 0x0D of the UTF-16 character.
  size_t end = bytes.size();
  while (end > 0 && bytes[end - 1] == MLLP_TRAILER) --end;
  if (end > 0 && bytes[end - 1] == MLLP_END) bytes = bytes.substr(0, end - 1);
  return std::string(bytes);
}

std::string sanitize_ack_text(std::string_view value, char field_separator) {
  // Taken as unsigned so that a byte above 0x7F does not turn negative and then compare as a huge
  // code point.
  const auto separator = static_cast<unsigned char>(field_separator);
  const std::string text = decode_utf8_lossy(value);
  std::vector<std::string> pieces;
  std::string piece;
  size_t i = 0;
  while (i < text.size()) {
    const platform::Utf8Step step = platform::next_code_point(std::string_view(text).substr(i));
    const uint32_t code = step.code.value_or(0xFFFD);
    const size_t length = step.length;
    // White space is tested first and ends the current piece. 0x0B, 0x1C and 0x0D all count as
    // white space, so neither a frame byte nor a segment end gets through: "a|b\r\nc" gives the
    // pieces "a/b" and "c".
    if (is_unicode_space(code)) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      // A moved-from string has an unspecified value, so it is cleared before the next piece is
      // built in it.
      piece.clear();
    } else if (code == '|' || (separator < 0x80 && code == separator)) {
      piece.push_back('/');
    } else {
      piece.append(text, i, length);
    }
    i += length;
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  std::string joined;
  size_t characters = 0;
  for (const std::string& p : pieces) {
    if (!joined.empty()) {
      joined.push_back(' ');
      ++characters;
    }
    joined += p;
    // The limit counts characters, not bytes, so each piece is stepped through by code point; the
    // joining blanks are counted above.
    for (size_t k = 0; k < p.size();) {
      k += platform::next_code_point(std::string_view(p).substr(k)).length;
      ++characters;
    }
  }
  if (characters > ACK_ERROR_TEXT_LIMIT) {
    // The dots come on top of the limit: 130 letters become 120 plus "...", 123 in all. If the
    // 120th character is a blank it is removed first, which gives 122.
    joined = utf8_prefix(joined, ACK_ERROR_TEXT_LIMIT);
    while (!joined.empty() && joined.back() == ' ') joined.pop_back();
    joined += "...";
  }
  return joined.empty() ? std::string("Receiver error") : joined;
}

std::string build_fallback_ack(std::string_view reason) {
  // The header declares "|" as field separator, which is also the cleaner's default, so the reason
  // appended last cannot open another field or segment.
  std::string ack = "MSH|^~\\&|ZEZAZUZA7|ZOVADIVUV|||";
  ack += hl7::timestamp_now();
  ack += "||ACK|";
  ack += hl7::generate_control_id();
  ack += "|P|2.5.1\rMSA|AE|UNKNOWN|";
  ack += sanitize_ack_text(reason);
  return ack;
}

bool is_truthy(std::string_view text) { return platform::is_truthy(text); }
// A null pointer is read as empty text, which is neither truthy nor falsey. Without this overload
// a string literal would be ambiguous between the string_view and the JSON versions.
bool is_truthy(const char* text) { return platform::is_truthy(text ? text : ""); }
bool is_truthy(const Json& value) { return truthy_value(value); }
bool is_truthy(const OrderedJson& value) { return truthy_value(value); }
bool is_falsey(std::string_view text) { return platform::is_falsey(text); }
bool is_falsey(const char* text) { return platform::is_falsey(text ? text : ""); }
bool is_falsey(const Json& value) { return falsey_value(value); }
bool is_falsey(const OrderedJson& value) { return falsey_value(value); }

MllpTlsOptions mllp_tls_options(const OrderedJson& settings) { return tls_options_of(settings); }
MllpTlsOptions mllp_tls_options(const Json& settings) { return tls_options_of(settings); }

int mllp_port_number(std::string_view text) {
  const std::string_view trimmed = platform::trim_view(text);
  int port = -1;
  const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), port);
  // The whole trimmed text must be consumed: " 2575 " gives 2575, while "2575x", an empty text and
  // a number too large for int are refused. The message quotes the text untrimmed.
  if (trimmed.empty() || error != std::errc() || end != trimmed.data() + trimmed.size() ||
      port < 0 || port > 65535) {
    throw std::invalid_argument("Invalid port: '" + std::string(text) + "'");
  }
  return port;
}

int mllp_port_number(const OrderedJson& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) {
    // An unsigned value above the int64_t range turns negative here, so the range test refuses it
    // too.
    const auto port = value.get<int64_t>();
    if (port >= 0 && port <= 65535) return static_cast<int>(port);
  } else if (value.is_number_float()) {
    const double port = value.get<double>();
    // The range is tested before the cast because converting an out-of-range double to int is
    // undefined; NaN fails the comparisons as well. 2575.0 is accepted and 2575.5 falls through to
    // the throw.
    if (port >= 0 && port <= 65535 && port == static_cast<double>(static_cast<int>(port))) {
      return static_cast<int>(port);
    }
  } else if (value.is_string()) {
    return mllp_port_number(std::string_view(value.get_ref<const std::string&>()));
  }
  throw std::invalid_argument("Invalid port: " + platform::to_json_text(value));
}

MllpSendResult grade_mllp_reply(std::string_view bytes) {
  MllpSendResult result;
  if (bytes.empty()) {
    result.error = "No ACK received \u2014 the remote closed the connection without responding.";
    return result;
  }
  // One start byte in front and an end byte anywhere are enough to count as framed; the 0x0D after
  // the end byte is not required.
  if (bytes.front() != MLLP_START || bytes.find(MLLP_END) == std::string_view::npos) {
    std::string error = "Remote returned non-HL7 bytes (not MLLP-framed; first bytes hex ";
    error += platform::hex_encode(bytes.substr(0, 24));
    if (bytes.size() > 24) error += "\u2026";
    error += ") \u2014 is it expecting TLS?";
    result.error = std::move(error);
    return result;
  }
  // The text is stored before its code is judged, so the caller can still show a reply that turns
  // out unreadable or rejecting.
  result.ack = hl7::read_text_or_latin1(unwrap_mllp(bytes));
  const std::string code = hl7::parse_ack_code(result.ack);
  if (!is_ack_code(code)) {
    std::string shown = utf8_prefix(result.ack, 80);
    // Segments end in a carriage return, which would break up the quoted text.
    std::replace(shown.begin(), shown.end(), '\r', ' ');
    result.error =
        "Remote response is MLLP-framed but not a parseable HL7 ACK (no MSA-1): '" + shown + "'";
    return result;
  }
  result.ack_code = code;
  if (is_reject_code(code)) {
    std::string reason;
    size_t start = 0;
    const std::string& ack = result.ack;
    // Walks the reply line by line to the first MSA segment. For "MSA|AE|1|Bad PID" field 3 is
    // "Bad PID" and the error ends in "MSA|AE: Bad PID". The last line needs no terminator: `stop`
    // becomes the size, and `start` then passes it and ends the loop. A CR LF pair only yields an
    // empty line between two segments.
    while (start <= ack.size()) {
      size_t stop = ack.find_first_of("\r\n", start);
      if (stop == std::string::npos) stop = ack.size();
      const std::string_view line = std::string_view(ack).substr(start, stop - start);
      if (line.substr(0, 4) == "MSA|") {
        const std::vector<std::string> fields = platform::split(line, '|');
        if (fields.size() > 3) reason = platform::trim(fields[3]);
        break;
      }
      start = stop + 1;
    }
    std::string error = "Rejected by remote \u2014 MSA|" + code;
    if (!reason.empty()) error += ": " + reason;
    result.error = std::move(error);
    return result;
  }
  result.success = true;
  return result;
}

MllpSendResult send_hl7_mllp(std::string_view host, int port, std::string_view message,
                             double timeout, bool use_tls, bool tls_verify,
                             std::optional<std::string> server_hostname, size_t max_reply_bytes,
                             const hl7::ReceivedForm& received) {
  ignore_broken_pipe_signal();
  // Poco counts in microseconds, so 10.0 seconds become 10000000.
  const Poco::Timespan span(static_cast<Poco::Timespan::TimeDiff>(timeout * 1000000.0));
  const std::string host_text(host);
  std::string reply;
  try {
    // Checked before the cast to 16 bits, where 65536 would wrap to 0. The exception is turned
    // into an MllpSendError by the handlers below.
    if (port < 0 || port > 65535) {
      throw std::invalid_argument("Invalid port: " + std::to_string(port));
    }
    // Encoding comes before the connection, so a message that cannot be written in its character
    // set fails without the peer seeing anything. Without an encoded form the caller's bytes go
    // out as they are.
    const std::optional<std::string> encoded = hl7::encoded_for_sending(message, received);
    Poco::Net::SocketAddress address(host_text, static_cast<Poco::UInt16>(port));
    // A stop of the process cuts the exchange instead of waiting out its time-out.
    std::optional<platform::CutOnStop> cut;
    Poco::Net::StreamSocket plain = platform::connect_cut_on_stop(address, span, cut);

    std::optional<Poco::Net::SecureStreamSocket> secure;
    if (use_tls) {
      // The same name goes to the TLS context and to the socket. An empty `server_hostname` counts
      // as none, so the host is used.
      const std::string peer_name =
          server_hostname && !server_hostname->empty() ? *server_hostname : host_text;
      Poco::Net::Context::Ptr context = tls_client_context(peer_name, tls_verify);
      secure.emplace(Poco::Net::SecureStreamSocket::attach(plain, peer_name, context));
    }

    const std::string framed = frame_mllp(encoded ? std::string_view(*encoded) : message);
    size_t sent = 0;
    // One call may take only part of the data, so the loop goes on from `sent` until the whole
    // frame is written.
    while (sent < framed.size()) {
      const int n =
          secure ? secure->sendBytes(framed.data() + sent, static_cast<int>(framed.size() - sent))
                 : plain.sendBytes(framed.data() + sent, static_cast<int>(framed.size() - sent),
                                   MSG_NOSIGNAL);
      if (n <= 0) throw Poco::IOException("The connection closed while the message was sent");
      sent += static_cast<size_t>(n);
    }

    std::vector<char> chunk(MLLP_READ_CHUNK_BYTES);
    // Reading stops at the first 0x1C without waiting for its 0x0D, which unwrap_mllp does not
    // need either. A peer that never sends one is read until it closes, a read times out or the
    // limit is passed.
    while (reply.find(MLLP_END) == std::string::npos) {
      int n = 0;
      try {
        n = secure ? secure->receiveBytes(chunk.data(), static_cast<int>(chunk.size()))
                   : plain.receiveBytes(chunk.data(), static_cast<int>(chunk.size()));
      } catch (const Poco::Net::ConnectionResetException&) {
        // A peer that closes without reading what was sent resets the connection: it closed
        // without responding, which the grading reports.
        n = 0;
      }
      if (n <= 0) break;
      reply.append(chunk.data(), static_cast<size_t>(n));
      // Tested after the append, so the buffer can pass the limit by at most one chunk.
      if (reply.size() > max_reply_bytes) {
        throw Poco::IOException("The reply exceeds " + std::to_string(max_reply_bytes) +
                                " bytes without an end of message");
      }
    }
    cut.reset();
    // A stop that shuts the socket looks like a close by the peer. Without this test it would be
    // graded as a remote that did not respond; a reply that already holds its end byte is still
    // graded.
    if (reply.find(MLLP_END) == std::string::npos && platform::process_stop().stop_requested()) {
      throw platform::StopRequested();
    }
    // The reply is already complete or the peer is gone, so a failure while closing must not
    // replace the result.
    if (secure) {
      try {
        secure->close();
      } catch (...) {
      }
    }
    try {
      plain.close();
    } catch (...) {
    }
  } catch (const Poco::TimeoutException& e) {
    throw MllpSendError(
        "Timed out talking to " + host_text + ":" + std::to_string(port) + ": " + e.displayText(),
        true);
  } catch (const Poco::Exception& e) {
    // A stop shuts the socket under a write or read that is still going: the failure it gives
    // is the stop's, not the peer's.
    if (platform::process_stop().stop_requested()) {
      throw MllpSendError(platform::StopRequested().what(), false);
    }
    throw MllpSendError(e.displayText(), false);
  } catch (const MllpSendError&) {
    // Passed on as it is, since the handler below would wrap it again and lose its time-out flag.
    throw;
  } catch (const std::exception& e) {
    throw MllpSendError(e.what(), false);
  }
  // Outside the try block, so an exception from the grading is not reported as a transport
  // failure.
  return grade_mllp_reply(reply);
}

}  // namespace tavrin::engine
