#include "hl7/codec/charset.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/text.h"
#include "platform/thread_local_cache.h"

namespace tavrin::hl7 {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// One conversion descriptor of the C library, closed with its owner.
class Converter {
 public:
  // From `from` to `to`, both converter names; none when the library knows either not.
  static std::optional<Converter> open(const std::string& to, const std::string& from) {
    const iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    return Converter(cd);
  }
  Converter(Converter&& other) noexcept : cd_(other.cd_) { other.cd_ = nullptr; }
  Converter& operator=(Converter&&) = delete;
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter() {
    if (cd_ != nullptr) iconv_close(cd_);
  }

  // Converts `in` onto the end of `out` up to its end or to the first sequence the conversion
  // cannot take; 0 when it took everything, else the errno (EILSEQ, EINVAL) with `in` starting
  // at that sequence.
  int convert(std::string_view& in, std::string& out) {
    for (;;) {
      const size_t used = out.size();
      out.resize(used + std::max<size_t>(in.size() * 2, 64));
      char* source = const_cast<char*>(in.data());  // iconv takes, never writes, its input
      size_t source_left = in.size();
      char* target = out.data() + used;
      size_t target_left = out.size() - used;
      const size_t done = iconv(cd_, &source, &source_left, &target, &target_left);
      const int error = done == static_cast<size_t>(-1) ? errno : 0;
      out.resize(out.size() - target_left);
      in = in.substr(in.size() - source_left);
      if (error != E2BIG) return error;
    }
  }

  // Writes what brings a stateful set back to its initial state (an escape to ASCII).
  void reset(std::string& out) {
    for (;;) {
      const size_t used = out.size();
      out.resize(used + 16);
      char* target = out.data() + used;
      size_t target_left = 16;
      const size_t done = iconv(cd_, nullptr, nullptr, &target, &target_left);
      const int error = done == static_cast<size_t>(-1) ? errno : 0;
      out.resize(out.size() - target_left);
      if (error != E2BIG) return;
    }
  }

 private:
  explicit Converter(iconv_t cd) : cd_(cd) {}
  iconv_t cd_;
};

bool is_ascii(std::string_view bytes) {
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Text that reads the same in every ASCII-compatible set: ASCII without the escapes and shifts
// of the ISO 2022 sets.
bool reads_as_ascii(std::string_view bytes) {
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || b == 0x1B || b == 0x0E || b == 0x0F) return false;
  }
  return true;
}

// A character set name as it may be shown in a reason: printable ASCII, at most 40 characters.
// The longest character set name read (registered names are far shorter); also what a message
// or line shows of a name.
constexpr size_t kLongestSetName = 40;

std::string shown_name(std::string_view name) {
  std::string out;
  for (const char c : name.substr(0, kLongestSetName))
    out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  return out;
}

std::string_view without_byte_order_mark(std::string_view bytes) {
  return bytes.starts_with(kByteOrderMark) ? bytes.substr(kByteOrderMark.size()) : bytes;
}

// Where the header starts: at the start (after blank lines), else at the first line that
// begins with "MSH" (a batch or file header before it).
// The length of the ISO 2022 escape sequence at the start of `bytes` (ESC, intermediate bytes,
// a final byte), or 0.
size_t escape_sequence_length(std::string_view bytes) {
  if (bytes.empty() || bytes.front() != '\x1B') return 0;
  size_t end = 1;
  while (end < bytes.size() && bytes[end] >= 0x20 && bytes[end] <= 0x2F) ++end;
  return end > 1 && end < bytes.size() && bytes[end] >= 0x30 && bytes[end] <= 0x7E ? end + 1 : 0;
}

std::optional<size_t> header_start(std::string_view bytes) {
  size_t start = 0;
  for (;;) {
    while (start < bytes.size() && (bytes[start] == '\r' || bytes[start] == '\n' ||
                                    bytes[start] == ' ' || bytes[start] == '\t')) {
      ++start;
    }
    // A stateful set's announcer before the header (ISO-2022-KR's ESC $ ) C).
    const size_t escape = escape_sequence_length(bytes.substr(start));
    if (escape == 0) break;
    start += escape;
  }
  if (bytes.substr(start, 3) == "MSH") return start;
  for (size_t at = bytes.find("MSH", start); at != std::string_view::npos;
       at = bytes.find("MSH", at + 1)) {
    if (at > 0 && (bytes[at - 1] == '\r' || bytes[at - 1] == '\n')) return at;
  }
  return std::nullopt;
}

// Upper case, blanks trimmed and runs of blanks made one space: how names are looked up.
std::string lookup_form(std::string_view name) {
  std::string out;
  for (const char c : platform::to_upper(platform::trim_view(name))) {
    if (platform::is_blank_char(c)) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// HL7's names of character sets and the converter's names of the same sets. The names read as
// UTF-8 map to the empty name. ASCII keeps reading UTF-8, as senders that name it often mean.
struct NamedSet {
  std::string_view name;
  std::string_view converter;
};
constexpr std::array kHl7Sets = {
    NamedSet{"ASCII", ""},
    NamedSet{"US-ASCII", ""},
    NamedSet{"ISO IR6", ""},
    NamedSet{"UNICODE UTF-8", ""},
    NamedSet{"UTF-8", ""},
    NamedSet{"UTF8", ""},
    NamedSet{"ISO IR14", "JIS_C6220-1969-RO"},
    NamedSet{"ISO IR100", "ISO-8859-1"},
    // JIS X 0208 and JIS X 0212 come with the escapes of ISO 2022 code extension.
    NamedSet{"ISO IR87", "ISO-2022-JP"},
    NamedSet{"ISO IR159", "ISO-2022-JP-2"},
    NamedSet{"GB 18030-2000", "GB18030"},
    NamedSet{"KS X 1001", "EUC-KR"},
    NamedSet{"CNS 11643-1992", "EUC-TW"},
    NamedSet{"BIG-5", "BIG5"},
    // ISO/IEC 10646 named without a form: senders that write it send UTF-8, and UTF-16 or UTF-32
    // bytes are told by their first bytes whatever the name.
    NamedSet{"UNICODE", ""},
    NamedSet{"UNICODE UTF-16", "UTF-16"},
    NamedSet{"UNICODE UTF-32", "UTF-32"},
};

// A name the converter may be asked about: no option suffix ("//TRANSLIT") and nothing but the
// characters of registered names.
bool plain_converter_name(std::string_view name) {
  if (name.empty() || name.size() > kLongestSetName) return false;
  for (const char c : name) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':' ||
                         c == '(' || c == ')' || c == '+';
    if (!allowed) return false;
  }
  return true;
}

// How a set holds the ASCII of a header: as ASCII (ISO 8859, windows-1252, GB 18030, ...); as
// ASCII between escapes or shifts that carry a state (ISO-2022-KR, UTF-7), read and written only
// through the converter; or otherwise (UTF-16 and UTF-32, and a set lacking "\\" or "~").
enum class SetForm : uint8_t { ascii, stateful, other };

// The form of a converter's set, asked once per name and thread.
SetForm set_form(const std::string& converter) {
  thread_local platform::ThreadLocalCache<std::string, SetForm, 8> known;
  if (const SetForm* form = known.find(converter)) return *form;
  auto converts = [](std::string_view probe, const std::string& to, const std::string& from) {
    std::optional<Converter> conversion = Converter::open(to, from);
    std::string_view in = probe;
    std::string out;
    return conversion && conversion->convert(in, out) == 0 && out == probe;
  };
  // The second probe leaves out "~" and "\\", which UTF-7 reads only encoded.
  constexpr std::string_view header = "MSH|^~\\&|A";
  constexpr std::string_view letters = "MSH|A^B&C";
  SetForm form = SetForm::other;
  if (converts(header, converter, "UTF-8")) {
    form = SetForm::ascii;
  } else if (!converts(letters, converter, "UTF-8") && converts(letters, "UTF-8", converter)) {
    form = SetForm::stateful;
  }
  return known.put(converter, form);
}

bool is_windows_1252(std::string_view converter) {
  return platform::iequals(converter, kAssumedCharset) || platform::iequals(converter, "CP1252");
}

// The bytes read in `converter`'s set as UTF-8; none when they are not valid in it. windows-1252
// leaves five bytes undefined; read as assumed, they keep their ISO 8859-1 meaning, so that every
// byte is kept.
std::optional<std::string> decode(std::string_view bytes, const std::string& converter,
                                  bool keep_every_byte) {
  std::optional<Converter> from = Converter::open("UTF-8", converter);
  if (!from) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  while (!bytes.empty()) {
    if (from->convert(bytes, out) == 0) break;
    const auto b = static_cast<unsigned char>(bytes.front());
    if (!keep_every_byte || b < 0x80) return std::nullopt;
    platform::append_utf8(out, b);
    bytes.remove_prefix(1);
  }
  return out;
}

// The length of the UTF-8 sequence at the start of `text` and its code point; length 1 and no
// code point for a byte that starts no well-formed sequence.
std::pair<size_t, std::optional<char32_t>> utf8_sequence(std::string_view text) {
  const auto c = static_cast<unsigned char>(text.front());
  const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (length == 1 || !platform::is_valid_utf8(text.substr(0, length))) return {1, std::nullopt};
  char32_t code = c & (0xFF >> (length + 1));
  for (size_t k = 1; k < length; ++k) {
    code = (code << 6) | (static_cast<unsigned char>(text[k]) & 0x3F);
  }
  return {length, code};
}

// `shown` names the set in what a refusal says, `named_by` where that set comes from.
std::string encode_with(std::string_view utf8, const std::string& converter, std::string_view shown,
                        bool strict,
                        std::string_view named_by = "the character set that MSH-18 names") {
  std::optional<Converter> to = Converter::open(converter, "UTF-8");
  if (!to) {
    throw CharsetError("The character set " + shown_name(shown) +
                       " that MSH-18 names cannot be written.");
  }
  const bool windows_1252 = is_windows_1252(converter);
  std::string out;
  out.reserve(utf8.size() + 16);
  while (!utf8.empty()) {
    if (to->convert(utf8, out) == 0) break;
    const auto [length, code] = utf8_sequence(utf8);
    if (windows_1252 && code && *code >= 0x80 && *code <= 0x9F) {
      // The five bytes windows-1252 leaves undefined, read as assumed, go back as they came.
      out.push_back(static_cast<char>(*code));
    } else if (strict) {
      char hex[16];
      if (code) {
        std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(*code));
      } else {
        std::snprintf(hex, sizeof hex, "byte 0x%02X",
                      static_cast<unsigned>(static_cast<unsigned char>(utf8.front())));
      }
      throw CharsetError("The message cannot be written in " + shown_name(shown) + ", " +
                         std::string(named_by) + ": it holds " + hex + ".");
    } else {
      to->reset(out);
      out.push_back('?');
    }
    utf8.remove_prefix(length);
  }
  to->reset(out);
  return out;
}

// UTF-16 and UTF-32 by their byte order mark, or by the header's first letters with their zero
// bytes; the converter's name of the set and how many bytes of mark to pass over, or none.
std::optional<std::pair<std::string, size_t>> wide_set(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (bytes.starts_with("\xFF\xFE\0\0"sv)) return std::pair{std::string("UTF-32LE"), size_t{4}};
  if (bytes.starts_with("\0\0\xFE\xFF"sv)) return std::pair{std::string("UTF-32BE"), size_t{4}};
  if (bytes.starts_with("\xFF\xFE"sv)) return std::pair{std::string("UTF-16LE"), size_t{2}};
  if (bytes.starts_with("\xFE\xFF"sv)) return std::pair{std::string("UTF-16BE"), size_t{2}};
  if (bytes.starts_with("M\0\0\0S\0\0\0"sv)) return std::pair{std::string("UTF-32LE"), size_t{0}};
  if (bytes.starts_with("\0\0\0M\0\0\0S"sv)) return std::pair{std::string("UTF-32BE"), size_t{0}};
  if (bytes.starts_with("M\0S\0"sv)) return std::pair{std::string("UTF-16LE"), size_t{0}};
  if (bytes.starts_with("\0M\0S"sv)) return std::pair{std::string("UTF-16BE"), size_t{0}};
  return std::nullopt;
}

// MSH-18 whole, as written, and the repetition separator of its header.
struct Msh18 {
  std::string_view text;
  char repetition = '~';
};

// MSH-18 read straight from the bytes of a message that is ASCII up to it; none when the text
// has no header or the header no MSH-18.
std::optional<Msh18> msh18_of(std::string_view bytes) {
  bytes = without_byte_order_mark(bytes);
  const std::optional<size_t> start = header_start(bytes);
  if (!start || *start + 4 > bytes.size()) return std::nullopt;
  const char field = bytes[*start + 3];
  if (field == '\r' || field == '\n') return std::nullopt;
  char repetition = '~';
  size_t pos = *start + 4;
  int number = 2;  // the field that starts at `pos`
  if (pos < bytes.size() && bytes[pos] != field && bytes[pos] != '\r' && bytes[pos] != '\n' &&
      pos + 1 < bytes.size() && bytes[pos + 1] != field) {
    repetition = bytes[pos + 1];
  }
  while (pos <= bytes.size()) {
    size_t end = pos;
    while (end < bytes.size() && bytes[end] != field && bytes[end] != '\r' && bytes[end] != '\n') {
      ++end;
    }
    if (number == 18) return Msh18{bytes.substr(pos, end - pos), repetition};
    if (end >= bytes.size() || bytes[end] != field) return std::nullopt;
    pos = end + 1;
    ++number;
  }
  return std::nullopt;
}

// The alternate sets a message reaches by ISO 2022 code extension: MSH-18's later repetitions,
// after a first one that names the 7-bit default (empty: ASCII). `names` shows them in a reason;
// `converter` is the converter's ISO 2022 decoder and encoder of the Japanese sets among them,
// empty when there are none or no one decoder holds them (JIS X 0201 katakana beside JIS X 0212);
// the ISO 8859 parts reached by escapes have none, so a message that uses them is refused.
struct CodeExtension {
  std::string names;
  std::string converter;
};

std::optional<CodeExtension> code_extension(std::string_view bytes) {
  const std::optional<Msh18> field = msh18_of(bytes);
  if (!field || field->text.find(field->repetition) == std::string_view::npos) return std::nullopt;
  std::vector<std::string> sets;
  for (const std::string& repetition : platform::split(field->text, field->repetition)) {
    sets.push_back(lookup_form(repetition));
  }
  const std::string& first = sets.front();
  if (!first.empty() && first != "ASCII" && first != "US-ASCII" && first != "ISO IR6") {
    return std::nullopt;
  }
  bool jis = false;       // JIS X 0201 Roman and JIS X 0208
  bool jis_0212 = false;  // and JIS X 0212
  bool katakana = false;  // and JIS X 0201 katakana
  CodeExtension extension;
  for (size_t k = 1; k < sets.size(); ++k) {
    const std::string& set = sets[k];
    if (set == "ISO IR14" || set == "ISO IR87") {
      jis = true;
    } else if (set == "ISO IR159") {
      jis_0212 = true;
    } else if (set == "ISO IR13") {
      katakana = true;
    } else if (set == "ISO IR100" || set == "ISO IR101" || set == "ISO IR109" ||
               set == "ISO IR110" || set == "ISO IR126" || set == "ISO IR127" ||
               set == "ISO IR138" || set == "ISO IR144" || set == "ISO IR148") {
      // named, so that the message is not read as if it used none
    } else {
      continue;
    }
    if (!extension.names.empty()) extension.names += ", ";
    extension.names += shown_name(set);
  }
  if (extension.names.empty()) return std::nullopt;
  if (jis_0212 && !katakana) {
    extension.converter = "ISO-2022-JP-2";
  } else if (katakana && !jis_0212) {
    extension.converter = "ISO-2022-JP-3";
  } else if (jis && !katakana) {
    extension.converter = "ISO-2022-JP";
  }
  return extension;
}

}  // namespace

std::string msh18_charset(std::string_view bytes) {
  const std::optional<Msh18> field = msh18_of(bytes);
  if (!field) return {};
  return platform::trim(field->text.substr(0, field->text.find(field->repetition)));
}

std::string msh18_field(std::string_view bytes) {
  const std::optional<Msh18> field = msh18_of(bytes);
  return field ? platform::trim(field->text) : std::string();
}

std::optional<std::string> converter_charset(std::string_view name) {
  const std::string form = lookup_form(name);
  if (form.empty()) return std::string();
  for (const NamedSet& set : kHl7Sets) {
    if (set.name == form) return std::string(set.converter);
  }
  // "8859/1" to "8859/16": the ISO 8859 parts.
  if (form.starts_with("8859/")) {
    const std::optional<int64_t> part = platform::parse_integer(form.substr(5));
    if (!part || *part < 1 || *part > 16 || form.find_first_of("+- ") != std::string::npos) {
      return std::nullopt;
    }
    std::string converter = "ISO-8859-" + std::to_string(*part);
    if (!Converter::open("UTF-8", converter)) return std::nullopt;
    return converter;
  }
  const std::string given(platform::trim_view(name));
  if (!plain_converter_name(given) || !Converter::open("UTF-8", given)) return std::nullopt;
  return given;
}

namespace {

// The text of the bytes after any byte order mark, read by their MSH-18, with what the reading
// found set on `received`; none when the bytes are kept as they are. Throws CharsetError, with
// the reason, for bytes that cannot be read so: the one way a reading refuses.
std::optional<std::string> read_body(std::string_view body, ReceivedText& received) {
  if (const auto wide = wide_set(body)) {
    std::optional<std::string> text = decode(body.substr(wide->second), wide->first, false);
    if (!text || !platform::is_valid_utf8(*text)) {
      throw CharsetError("The message is not valid " + wide->first +
                         ", the character set its first bytes show.");
    }
    // A mark before bytes that are not a header in the set it shows (a stray mark before UTF-8)
    // says nothing of the set: the bytes are refused as they came, never read as a guess.
    if (!header_start(*text)) {
      throw CharsetError("The message is not written in " + wide->first +
                         ", the character set its first bytes show: its header cannot be read "
                         "in it.");
    }
    received.charset = msh18_charset(*text);
    received.encoding = wide->first;
    received.wide = true;
    received.byte_order_mark = wide->second > 0;
    return text;
  }

  received.charset = msh18_charset(body);
  // Alternate sets reached by escapes are read with the escapes, so that a delimiter byte inside
  // a two-byte run is part of its character, never a delimiter.
  if (body.find('\x1B') != std::string_view::npos) {
    if (const std::optional<CodeExtension> extension = code_extension(body)) {
      if (extension->converter.empty()) {
        throw CharsetError("The message uses the ISO 2022 character sets " + extension->names +
                           " that MSH-18 names, which cannot be read together.");
      }
      received.encoding = extension->converter;
      std::optional<std::string> text = decode(body, extension->converter, false);
      if (!text || !platform::is_valid_utf8(*text)) {
        throw CharsetError("The message holds bytes that the ISO 2022 character sets " +
                           extension->names + " that MSH-18 names do not define.");
      }
      return text;
    }
  }
  const std::optional<std::string> converter = converter_charset(received.charset);
  if (!converter) {
    // A name nothing knows: bytes that are all ASCII read the same in it, any others would be a
    // guess.
    if (!is_ascii(body)) {
      throw CharsetError("The character set " + shown_name(received.charset) +
                         " that MSH-18 names cannot be read; the message holds bytes outside "
                         "ASCII.");
    }
    return std::nullopt;
  }
  if (converter->empty()) {
    if (platform::is_valid_utf8(body)) return std::nullopt;
    if (!received.charset.empty()) {
      throw CharsetError("The message is not valid " + shown_name(received.charset) +
                         ", the character set that MSH-18 names.");
    }
    std::optional<std::string> text = decode(body, std::string(kAssumedCharset), true);
    received.encoding = std::string(kAssumedCharset);
    received.assumed = true;
    return text;
  }
  const SetForm form = set_form(*converter);
  if (form == SetForm::other) {
    // UTF-16 and UTF-32 bytes were told by their first bytes above: bytes whose header reads as
    // single bytes are not in the wide set MSH-18 names, and valid UTF-8 is what such senders
    // write.
    if (platform::is_valid_utf8(body)) return std::nullopt;
    throw CharsetError("The message is not written in " + shown_name(received.charset) +
                       ", the character set that MSH-18 names: its header cannot be read in it.");
  }
  received.encoding = *converter;
  // A stateful set is always read through the converter: its shifts and escapes are no text.
  if (form == SetForm::ascii && reads_as_ascii(body)) return std::nullopt;
  std::optional<std::string> text = decode(body, *converter, false);
  if (!text) {
    throw CharsetError("The message holds bytes that " + shown_name(received.charset) +
                       ", the character set that MSH-18 names, does not define.");
  }
  // A set whose reading loses the header itself (UTF-16 named by bytes that are not) is not the
  // set the bytes are in.
  if (msh18_charset(*text) != received.charset) {
    throw CharsetError("The message is not written in " + shown_name(received.charset) +
                       ", the character set that MSH-18 names: its header cannot be read in it.");
  }
  return text;
}

}  // namespace

ReceivedText read_received_text(std::string bytes) {
  ReceivedText received;
  const size_t mark =
      std::string_view(bytes).starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  try {
    if (std::optional<std::string> text =
            read_body(std::string_view(bytes).substr(mark), received)) {
      received.text = std::move(*text);
      received.converted_from = std::move(bytes);
    } else {
      if (mark > 0) received.converted_from = bytes;
      bytes.erase(0, mark);
      received.text = std::move(bytes);
    }
  } catch (const CharsetError& refusal) {
    received.refusal = refusal.what();
    received.text = std::move(bytes);
  }
  return received;
}

std::string read_text_or_latin1(std::string bytes) {
  ReceivedText received = read_received_text(std::move(bytes));
  if (!received.refused()) return std::move(received.text);
  return *decode(received.text, "ISO-8859-1", true);
}

std::optional<ValidationIssue> charset_warning(const ReceivedText& received) {
  if (!received.assumed) return std::nullopt;
  ValidationIssue issue;
  issue.severity = "warning";
  issue.type = "warning";
  issue.code = std::string(kCharsetAssumedCode);
  issue.message =
      "MSH-18 names no character set and the message is not valid UTF-8; it was read as "
      "windows-1252 (ISO 8859-1 with the letters windows-1252 gives bytes 0x80-0x9F).";
  issue.path = "MSH-18";
  issue.segment = "MSH";
  issue.field = 18;
  return issue;
}

std::string encode_text(std::string_view utf8, std::string_view name, bool strict) {
  const std::optional<std::string> converter = converter_charset(name);
  if (!converter) {
    throw CharsetError("The character set " + shown_name(name) +
                       " that MSH-18 names cannot be written.");
  }
  if (converter->empty()) return std::string(utf8);
  return encode_with(utf8, *converter, name, strict);
}

std::optional<std::string> encoded_for_sending(std::string_view utf8_message,
                                               const ReceivedForm& received) {
  if (const std::optional<CodeExtension> extension = code_extension(utf8_message)) {
    // Written back with the escapes of the alternate sets it names, as it was read.
    if (is_ascii(utf8_message)) return std::nullopt;
    if (extension->converter.empty()) {
      throw CharsetError("The message cannot be written in the ISO 2022 character sets " +
                         extension->names + " that MSH-18 names.");
    }
    return encode_with(utf8_message, extension->converter, extension->names, true,
                       "the ISO 2022 character sets that MSH-18 names");
  }
  std::string name = msh18_charset(utf8_message);
  const bool named = !name.empty();
  if (!named) name = received.charset;
  if (name.empty()) return std::nullopt;
  const std::optional<std::string> converter = converter_charset(name);
  if (!converter || converter->empty()) return std::nullopt;
  const SetForm form = set_form(*converter);
  if (form == SetForm::other) {
    // A wide set goes out as the message came in: in the form and byte order it was read in, and
    // a message read from single bytes (UTF-8) as it is.
    const std::string& read_in = received.charset;
    if (read_in.empty() || set_form(read_in) != SetForm::other) return std::nullopt;
    std::string bytes = encode_with(utf8_message, read_in, name, true);
    if (received.byte_order_mark) bytes.insert(0, encode_with("\uFEFF", read_in, name, true));
    return bytes;
  }
  // A stateful set writes even ASCII in its own form (UTF-7's shifts, ISO-2022-KR's announcer).
  if (form == SetForm::ascii && is_ascii(utf8_message)) return std::nullopt;
  if (!named) {
    return encode_with(utf8_message, *converter, name, true,
                       "the character set the message was read in");
  }
  return encode_with(utf8_message, *converter, name, true);
}

std::optional<std::string> encoded_reply(std::string_view utf8_reply,
                                         const ReceivedText& received) {
  if (received.refused()) {
    // The set of refused bytes is not known: whatever of them the reply quotes goes as "?".
    if (is_ascii(utf8_reply)) return std::nullopt;
    std::string ascii(utf8_reply);
    for (char& c : ascii) {
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    }
    return ascii;
  }
  if (received.encoding.empty()) return std::nullopt;
  if (is_ascii(utf8_reply) && set_form(received.encoding) == SetForm::ascii) return std::nullopt;
  return encode_with(utf8_reply, received.encoding, received.encoding, false);
}

}  // namespace tavrin::hl7
