// The character sets of HL7 v2 text on the wire. Text inside the system is UTF-8; bytes that
// arrive (over MLLP, as an uploaded file, as a peer's reply) are read in the character set their
// MSH-18 names and turned into UTF-8 here, and text that leaves as bytes is written back in the
// character set its MSH-18 names. Received bytes are never replaced: what cannot be read in the
// named character set is refused whole. The conversions are the C library's (iconv), so every
// name it knows is read, besides the names of HL7's own table of character sets. A reading
// refuses only through its result (`ReceivedText::refusal`), a writing only by throwing
// CharsetError. Safe from any thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "hl7/codec/message.h"

namespace tavrin::hl7 {

inline constexpr std::string_view kCharsetAssumedCode = "CHARSET_ASSUMED";

// The set that bytes naming no character set and not valid UTF-8 are read in, as the converter
// names it: what such files almost always are.
inline constexpr std::string_view kAssumedCharset = "WINDOWS-1252";

// A text that cannot be written in the character set its MSH-18 names.
class CharsetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The form a message was received in, as far as what passes it on keeps it: the converter's name
// of the set its bytes were read in (empty: UTF-8 or ASCII, kept as they were), and whether a byte
// order mark came before a wide form. It travels with the message (stored beside it, carried by
// its processing and its queued deliveries), so that whatever sends it later writes the bytes the
// sender wrote.
struct ReceivedForm {
  std::string charset;
  bool byte_order_mark = false;

  bool operator==(const ReceivedForm&) const = default;
};

// Received bytes as the system reads them.
struct ReceivedText {
  // UTF-8 text (without a leading byte order mark); when refused, the bytes exactly as they were
  // received.
  std::string text;
  // The first repetition of MSH-18, trimmed; empty when the message names none.
  std::string charset;
  // The converter's name of the set the bytes were read in; empty when they were UTF-8 (or ASCII)
  // and kept as they are.
  std::string encoding;
  // No character set named and the bytes are not UTF-8: they were read as windows-1252.
  bool assumed = false;
  // The bytes were UTF-16 or UTF-32, as their first bytes showed.
  bool wide = false;
  // A byte order mark came before the wide form.
  bool byte_order_mark = false;
  // Why the bytes cannot be read in the character set MSH-18 names; empty when they can.
  std::string refusal;
  // The bytes as received, when `text` is not them (converted, or a leading mark passed over);
  // empty otherwise.
  std::string converted_from;

  bool refused() const { return !refusal.empty(); }
  // The bytes exactly as they were received.
  const std::string& bytes() const { return converted_from.empty() ? text : converted_from; }
  // The form the text was received in, for what passes it on.
  ReceivedForm form() const { return ReceivedForm{encoding, wide && byte_order_mark}; }
  // The text, so that a reader that wants only the text can take it as it is.
  operator const std::string&() const { return text; }  // NOLINT(google-explicit-constructor)
};

// The first repetition of MSH-18, trimmed, read straight from the bytes of a message that is
// ASCII up to its MSH-18: the field separator is the byte after "MSH" and the repetition
// separator the first byte of MSH-2. A leading UTF-8 byte order mark is passed over. Empty when
// the text has no header or the header no MSH-18.
std::string msh18_charset(std::string_view bytes);

// MSH-18 whole, every repetition as written, trimmed: the default set and the alternate sets of
// ISO 2022 code extension ("~ISO IR87"); read as `msh18_charset` reads it.
std::string msh18_field(std::string_view bytes);

// The converter's name of the set a character set name stands for: HL7's names ("8859/1",
// "ISO IR87", "GB 18030-2000", ...) by their table, any other name as the converter knows it
// ("ISO-8859-1", "latin1", "windows-1252", ...). Empty for the names read as UTF-8 ("UNICODE
// UTF-8", "UTF-8", "ASCII" and the empty name); none for a name nothing knows.
std::optional<std::string> converter_charset(std::string_view name);

// Reads received bytes by their MSH-18, after one leading UTF-8 byte order mark. Bytes that are
// UTF-8 under a UTF-8 name (or no name) are kept as they are; bytes in a named set are converted
// to UTF-8 (a stateful set, ISO-2022-KR or UTF-7, always through the converter, before anything
// splits them); no name and bytes that are not UTF-8 are read as windows-1252 (which keeps every
// byte) and marked assumed; UTF-16 and UTF-32 are read when their header shows them. Bytes with
// escapes under a 7-bit default set (an empty first repetition) and alternate sets of ISO 2022
// code extension in MSH-18's later repetitions ("~ISO IR87") are read through the converter's
// ISO 2022 decoder of those sets (ISO-2022-JP, -JP-2 with ISO IR159, -JP-3 with ISO IR13), so
// that no byte of a two-byte run is taken for a delimiter. Bytes that are invalid in the named
// set, sets no decoder holds, and bytes outside ASCII under a name nothing knows, are refused.
ReceivedText read_received_text(std::string bytes);

// Received bytes read as `read_received_text` does, or, when they would be refused, as
// ISO 8859-1, which keeps every byte: for text that is shown and never refused (a peer's reply).
std::string read_text_or_latin1(std::string bytes);

// The warning that says the bytes were read as windows-1252 because they named no character set
// and were not UTF-8; none otherwise.
std::optional<ValidationIssue> charset_warning(const ReceivedText& received);

// UTF-8 text as bytes of the set `name` names (any name `converter_charset` reads). A character
// the set cannot write throws CharsetError when `strict`, else becomes "?". Throws CharsetError
// for a name nothing knows.
std::string encode_text(std::string_view utf8, std::string_view name, bool strict);

// A message about to leave as bytes, written in the set its MSH-18 names (naming ISO 2022
// alternate sets, with their escapes as the converter writes them), or, naming none, in the set
// it was received in (`received`); one that names UTF-16 or UTF-32 goes in that form only when it
// was received in one, in the byte order it came in and with the byte order mark it came with.
// None when the text goes as it is (UTF-8, ASCII text in an ASCII-compatible set, or a name
// nothing knows). Throws CharsetError when the message holds a character that set cannot write:
// it is never sent changed.
std::optional<std::string> encoded_for_sending(std::string_view utf8_message,
                                               const ReceivedForm& received = {});

// The reply to received bytes, in the character set they were read in; none when it goes as it
// is (UTF-8). A character the set cannot write becomes "?": the reply's own text is the system's,
// never the sender's. The reply to refused bytes goes in ASCII, every other byte as "?": their
// set is not known.
std::optional<std::string> encoded_reply(std::string_view utf8_reply, const ReceivedText& received);

}  // namespace tavrin::hl7
