// The character sets of HL7 v2 text on the wire. Text inside the system is UTF-8; bytes that
// arrive (over MLLP, as an uploaded file, as a peer's reply) are read in the character set their
// MSH-18 names and turned into UTF-8 here, and text that leaves as bytes is written back in the
// character set its MSH-18 names. Received bytes are never replaced: what cannot be read in the
// named character set is refused whole. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "hl7/codec/message.h"

namespace tavrin::hl7 {

inline constexpr std::string_view kCharsetAssumedCode = "CHARSET_ASSUMED";

// A text that cannot be written in the character set its MSH-18 names.
class CharsetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Received bytes as the system reads them.
struct ReceivedText {
  // UTF-8 text; when refused, the bytes exactly as they were received.
  std::string text;
  // The first repetition of MSH-18, trimmed; empty when the message names none.
  std::string charset;
  // The ISO 8859 part the bytes were read in (1 to 9); 0 when they were read as UTF-8.
  int iso8859_part = 0;
  // No character set named and the bytes are not UTF-8: they were read as ISO 8859-1.
  bool assumed_latin1 = false;
  // Why the bytes cannot be read in the character set MSH-18 names; empty when they can.
  std::string refusal;

  bool refused() const { return !refusal.empty(); }
  // The text, so that a reader that wants only the text can take it as it is.
  operator const std::string&() const { return text; }  // NOLINT(google-explicit-constructor)
};

// The first repetition of MSH-18, trimmed, read straight from the bytes of a message that is
// ASCII up to its MSH-18 (every supported character set is): the field separator is the byte
// after "MSH" and the repetition separator the first byte of MSH-2. Empty when the text has no
// header or the header no MSH-18.
std::string msh18_charset(std::string_view bytes);

// The ISO 8859 part a character set name stands for ("8859/1" to "8859/9"), 0 for the names
// read as UTF-8 ("UNICODE UTF-8", "ASCII" and the empty name), none for any other name.
std::optional<int> charset_part(std::string_view name);

// Reads received bytes by their MSH-18. Bytes that are UTF-8 under a UTF-8 name (or no name)
// are kept as they are, without a copy; an ISO 8859 part is decoded to UTF-8; no name and bytes
// that are not UTF-8 are read as ISO 8859-1 (which keeps every byte) and marked assumed; bytes
// that are invalid in the named set, and bytes outside ASCII under a name the system cannot
// read, are refused.
ReceivedText read_received_text(std::string bytes);

// Received bytes read as `read_received_text` does, or, when they would be refused, as
// ISO 8859-1, which keeps every byte: for text that is shown and never refused (a peer's reply).
std::string read_text_or_latin1(std::string bytes);

// The warning that says the bytes were read as ISO 8859-1 because they named no character set
// and were not UTF-8; none otherwise.
std::optional<ValidationIssue> charset_warning(const ReceivedText& received);

// UTF-8 text as bytes of ISO 8859 part `part` (1 to 9). A character the part cannot write
// throws CharsetError when `strict`, else becomes "?".
std::string encode_iso8859(std::string_view utf8, int part, bool strict);

// A message about to leave as bytes, written in the ISO 8859 part its MSH-18 names; none when
// the text goes as it is (UTF-8, or a name the system does not write). Throws CharsetError when
// the message holds a character that set cannot write: it is never sent changed.
std::optional<std::string> encoded_for_sending(std::string_view utf8_message);

// The reply to received bytes, in the character set they were read in; none when it goes as it
// is (UTF-8, or a refusal, whose reply is built from the bytes as received). A character the set
// cannot write becomes "?": the reply's own text is the system's, never the sender's.
std::optional<std::string> encoded_reply(std::string_view utf8_reply, const ReceivedText& received);

}  // namespace tavrin::hl7
