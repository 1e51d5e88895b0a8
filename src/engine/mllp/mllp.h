// The MLLP layer of the integration engine: framing of HL7 v2 messages on TCP, the reason
// cleaner and the parse-free fallback acknowledgement, the flag tests for request and
// configuration values, and the one-shot sender used by destinations, forwards, diagnostics and
// the send route. Pure functions apart from the sender; all safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "hl7/codec/charset.h"
#include "hl7/codec/validation.h"
#include "platform/json_text.h"
#include "platform/text.h"

namespace tavrin::engine {

using platform::Json;
using platform::OrderedJson;

// Acknowledgement codes: the accepting and rejecting sets live with the codec; a reply whose
// MSA-1 is outside their union (compared case-sensitively) is not an acknowledgement.
using hl7::ACK_ACCEPT_CODES;
using hl7::ACK_REJECT_CODES;
inline constexpr std::array<std::string_view, 6> ACK_CODES = {"AA", "CA", "AE", "AR", "CE", "CR"};
bool is_ack_code(std::string_view code);
bool is_accept_code(std::string_view code);
bool is_reject_code(std::string_view code);

// Characters kept of a cleaned acknowledgement reason.
inline constexpr size_t ACK_ERROR_TEXT_LIMIT = 120;
// Accept wait of a listening socket, and connect time-out of the wake-up connection.
inline constexpr double ACCEPT_TIMEOUT_SECONDS = 1.0;
// How long stopping a listener waits for its accept thread.
inline constexpr double STOP_JOIN_TIMEOUT_SECONDS = 3.0;
// Size of each socket read, on both the listening and the sending side.
inline constexpr size_t MLLP_READ_CHUNK_BYTES = 4096;
// Characters of the received message carried by the "message_received" event.
inline constexpr size_t MESSAGE_PREVIEW_CHARS = 200;
// Bytes buffered for one inbound message or one reply before the connection is given up, so that
// a peer that never sends the end byte cannot make memory grow without bound.
inline constexpr size_t kDefaultMaxMllpMessageBytes = 16 * 1024 * 1024;

inline constexpr char MLLP_START = '\x0B';
inline constexpr char MLLP_END = '\x1C';
inline constexpr char MLLP_TRAILER = '\x0D';

// 0x0B, the bytes, 0x1C 0x0D.
std::string frame_mllp(std::string_view message);
// The bytes, unchanged, with every leading 0x0B, 0x1C and 0x0D removed and, at the end, the last
// 0x1C with the 0x0D bytes after it: nothing else, since in a big-endian wide set the message's
// own last byte is 0x0D. Unframing only trims: a text ending in 0x1C without a start byte is a
// message too. The bytes are read as text by their character set (hl7::read_received_text).
std::string unwrap_mllp(std::string_view bytes);
// Where the end bytes 0x1C 0x0D of the frame in `bytes` start, searching from `from`; npos when
// they have not come yet. A 0x1C not followed by 0x0D is content: in UTF-16 it is a byte of
// characters such as U+041C or U+4E1C.
size_t mllp_frame_end(std::string_view bytes, size_t from = 0);

// UTF-8 with every undecodable sequence replaced by U+FFFD: for the system's own reasons only,
// never for received text.
std::string decode_utf8_lossy(std::string_view bytes);
using platform::utf8_prefix;

// The reason cleaner for every reason written into MSA-3: "|", and the field separator of the
// message the reason answers when that is another character, become "/"; runs of Unicode white
// space (framing bytes included) become one blank and the ends are trimmed, more than 120
// characters are cut to 120 (trailing blanks removed) plus "...", and nothing left becomes
// "Receiver error". A reason can therefore never add a segment or a field.
std::string sanitize_ack_text(std::string_view value, char field_separator = '|');

// MSH and MSA in the default delimiters, joined by one CR, no trailing CR, MSA-1 "AE", MSA-2
// "UNKNOWN" and the cleaned reason. Never parses anything, so it is the answer of last resort.
std::string build_fallback_ack(std::string_view reason = "Receiver error");

// The flag tests for request and configuration values. A text is truthy when, trimmed and in
// any case, it is "1", "on", "yes" or "true", and falsey for "0", "no", "off" or "false". Any
// other value is truthy by its truth value (a non-zero number, a non-empty list or map, the
// boolean true), and falsey only when it is the boolean false itself: null, the number 0 and the
// empty text say nothing.
bool is_truthy(std::string_view text);
bool is_truthy(const char* text);
bool is_truthy(const Json& value);
bool is_truthy(const OrderedJson& value);
bool is_falsey(std::string_view text);
bool is_falsey(const char* text);
bool is_falsey(const Json& value);
bool is_falsey(const OrderedJson& value);

// The TLS arguments of a send, taken from a request body or a stored configuration by the one
// rule every caller uses (where "A, else B" means B when A is absent, empty, false or 0):
// TLS is on when `use_tls`, else `tls`, is truthy; the peer is verified unless
// `skip_tls_verify`, else `trust_self_signed`, is truthy or `tls_verify` is falsey;
// `server_hostname` (non-empty text) names the peer.
struct MllpTlsOptions {
  bool use_tls = false;
  bool tls_verify = true;
  std::optional<std::string> server_hostname;
};
MllpTlsOptions mllp_tls_options(const OrderedJson& settings);
MllpTlsOptions mllp_tls_options(const Json& settings);

// A port given as a number or as text; a value that is no whole number in 0..65535 is refused
// with std::invalid_argument.
int mllp_port_number(const OrderedJson& value);
int mllp_port_number(std::string_view text);

// The result of one send.
struct MllpSendResult {
  std::string ack;       // the reply without its framing; empty when no MLLP frame came back
  std::string ack_code;  // MSA-1 when it is one of ACK_CODES, else empty
  bool success = false;  // an accepting code only
  std::optional<std::string> error;
};

// A transport failure of a send: connecting, the TLS handshake or its verification, writing or
// reading, time-outs included. `timed_out` tells a time-out apart.
class MllpSendError : public std::runtime_error {
 public:
  MllpSendError(const std::string& what, bool timed_out)
      : std::runtime_error(what), timed_out_(timed_out) {}
  bool timed_out() const { return timed_out_; }

 private:
  bool timed_out_;
};

// Grades the bytes a peer sent back (no bytes; not MLLP-framed; framed without a known MSA-1;
// rejected; accepted).
MllpSendResult grade_mllp_reply(std::string_view bytes);

// One connection, one framed message, one graded reply. The message goes in the character set
// its MSH-18 names, else in the form it was received in (`received`; a message that set cannot
// write is refused as a transport failure before anything is sent), and the reply is read by its
// own. `timeout` bounds the connect and then
// every single write and read. With `use_tls` a TLS client handshake runs over the connection
// against the platform's default trust store, verifying the certificate and the host name
// (`server_hostname`, else `host`) unless `tls_verify` is false. A reply longer than
// `max_reply_bytes` is refused as a transport failure. Throws MllpSendError for transport
// failures; a bad reply comes back in the result.
MllpSendResult send_hl7_mllp(std::string_view host, int port, std::string_view message,
                             double timeout = 10.0, bool use_tls = false, bool tls_verify = true,
                             std::optional<std::string> server_hostname = std::nullopt,
                             size_t max_reply_bytes = kDefaultMaxMllpMessageBytes,
                             const hl7::ReceivedForm& received = {});

}  // namespace tavrin::engine
