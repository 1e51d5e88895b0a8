#include "hl7/codec/charset.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include "platform/text.h"

namespace tavrin::hl7 {

namespace {

// Code points of the bytes 0xA0 to 0xFF of ISO 8859 parts 2 to 9; 0 where the part defines
// no character. The bytes below 0xA0 are the same code points in every part.
constexpr std::array<std::array<char16_t, 96>, 8> kUpperHalves = {{
    // ISO 8859-2
    {{
        0x00A0, 0x0104, 0x02D8, 0x0141, 0x00A4, 0x013D, 0x015A, 0x00A7, 0x00A8, 0x0160, 0x015E,
        0x0164, 0x0179, 0x00AD, 0x017D, 0x017B, 0x00B0, 0x0105, 0x02DB, 0x0142, 0x00B4, 0x013E,
        0x015B, 0x02C7, 0x00B8, 0x0161, 0x015F, 0x0165, 0x017A, 0x02DD, 0x017E, 0x017C, 0x0154,
        0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7, 0x010C, 0x00C9, 0x0118, 0x00CB,
        0x011A, 0x00CD, 0x00CE, 0x010E, 0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6,
        0x00D7, 0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF, 0x0155, 0x00E1,
        0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7, 0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B,
        0x00ED, 0x00EE, 0x010F, 0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,
        0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
    }},
    // ISO 8859-3
    {{
        0x00A0, 0x0126, 0x02D8, 0x00A3, 0x00A4, 0x0000, 0x0124, 0x00A7, 0x00A8, 0x0130, 0x015E,
        0x011E, 0x0134, 0x00AD, 0x0000, 0x017B, 0x00B0, 0x0127, 0x00B2, 0x00B3, 0x00B4, 0x00B5,
        0x0125, 0x00B7, 0x00B8, 0x0131, 0x015F, 0x011F, 0x0135, 0x00BD, 0x0000, 0x017C, 0x00C0,
        0x00C1, 0x00C2, 0x0000, 0x00C4, 0x010A, 0x0108, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB,
        0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x0000, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x0120, 0x00D6,
        0x00D7, 0x011C, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x016C, 0x015C, 0x00DF, 0x00E0, 0x00E1,
        0x00E2, 0x0000, 0x00E4, 0x010B, 0x0109, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC,
        0x00ED, 0x00EE, 0x00EF, 0x0000, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x0121, 0x00F6, 0x00F7,
        0x011D, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x016D, 0x015D, 0x02D9,
    }},
    // ISO 8859-4
    {{
        0x00A0, 0x0104, 0x0138, 0x0156, 0x00A4, 0x0128, 0x013B, 0x00A7, 0x00A8, 0x0160, 0x0112,
        0x0122, 0x0166, 0x00AD, 0x017D, 0x00AF, 0x00B0, 0x0105, 0x02DB, 0x0157, 0x00B4, 0x0129,
        0x013C, 0x02C7, 0x00B8, 0x0161, 0x0113, 0x0123, 0x0167, 0x014A, 0x017E, 0x014B, 0x0100,
        0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x012E, 0x010C, 0x00C9, 0x0118, 0x00CB,
        0x0116, 0x00CD, 0x00CE, 0x012A, 0x0110, 0x0145, 0x014C, 0x0136, 0x00D4, 0x00D5, 0x00D6,
        0x00D7, 0x00D8, 0x0172, 0x00DA, 0x00DB, 0x00DC, 0x0168, 0x016A, 0x00DF, 0x0101, 0x00E1,
        0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x012F, 0x010D, 0x00E9, 0x0119, 0x00EB, 0x0117,
        0x00ED, 0x00EE, 0x012B, 0x0111, 0x0146, 0x014D, 0x0137, 0x00F4, 0x00F5, 0x00F6, 0x00F7,
        0x00F8, 0x0173, 0x00FA, 0x00FB, 0x00FC, 0x0169, 0x016B, 0x02D9,
    }},
    // ISO 8859-5
    {{
        0x00A0, 0x0401, 0x0402, 0x0403, 0x0404, 0x0405, 0x0406, 0x0407, 0x0408, 0x0409, 0x040A,
        0x040B, 0x040C, 0x00AD, 0x040E, 0x040F, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415,
        0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420,
        0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B,
        0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436,
        0x0437, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441,
        0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044C,
        0x044D, 0x044E, 0x044F, 0x2116, 0x0451, 0x0452, 0x0453, 0x0454, 0x0455, 0x0456, 0x0457,
        0x0458, 0x0459, 0x045A, 0x045B, 0x045C, 0x00A7, 0x045E, 0x045F,
    }},
    // ISO 8859-6
    {{
        0x00A0, 0x0000, 0x0000, 0x0000, 0x00A4, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
        0x0000, 0x060C, 0x00AD, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
        0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x061B, 0x0000, 0x0000, 0x0000, 0x061F, 0x0000,
        0x0621, 0x0622, 0x0623, 0x0624, 0x0625, 0x0626, 0x0627, 0x0628, 0x0629, 0x062A, 0x062B,
        0x062C, 0x062D, 0x062E, 0x062F, 0x0630, 0x0631, 0x0632, 0x0633, 0x0634, 0x0635, 0x0636,
        0x0637, 0x0638, 0x0639, 0x063A, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0640, 0x0641,
        0x0642, 0x0643, 0x0644, 0x0645, 0x0646, 0x0647, 0x0648, 0x0649, 0x064A, 0x064B, 0x064C,
        0x064D, 0x064E, 0x064F, 0x0650, 0x0651, 0x0652, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
        0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
    }},
    // ISO 8859-7
    {{
        0x00A0, 0x2018, 0x2019, 0x00A3, 0x20AC, 0x20AF, 0x00A6, 0x00A7, 0x00A8, 0x00A9, 0x037A,
        0x00AB, 0x00AC, 0x00AD, 0x0000, 0x2015, 0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x0384, 0x0385,
        0x0386, 0x00B7, 0x0388, 0x0389, 0x038A, 0x00BB, 0x038C, 0x00BD, 0x038E, 0x038F, 0x0390,
        0x0391, 0x0392, 0x0393, 0x0394, 0x0395, 0x0396, 0x0397, 0x0398, 0x0399, 0x039A, 0x039B,
        0x039C, 0x039D, 0x039E, 0x039F, 0x03A0, 0x03A1, 0x0000, 0x03A3, 0x03A4, 0x03A5, 0x03A6,
        0x03A7, 0x03A8, 0x03A9, 0x03AA, 0x03AB, 0x03AC, 0x03AD, 0x03AE, 0x03AF, 0x03B0, 0x03B1,
        0x03B2, 0x03B3, 0x03B4, 0x03B5, 0x03B6, 0x03B7, 0x03B8, 0x03B9, 0x03BA, 0x03BB, 0x03BC,
        0x03BD, 0x03BE, 0x03BF, 0x03C0, 0x03C1, 0x03C2, 0x03C3, 0x03C4, 0x03C5, 0x03C6, 0x03C7,
        0x03C8, 0x03C9, 0x03CA, 0x03CB, 0x03CC, 0x03CD, 0x03CE, 0x0000,
    }},
    // ISO 8859-8
    {{
        0x00A0, 0x0000, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7, 0x00A8, 0x00A9, 0x00D7,
        0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF, 0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5,
        0x00B6, 0x00B7, 0x00B8, 0x00B9, 0x00F7, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x0000, 0x0000,
        0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
        0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
        0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x2017, 0x05D0, 0x05D1,
        0x05D2, 0x05D3, 0x05D4, 0x05D5, 0x05D6, 0x05D7, 0x05D8, 0x05D9, 0x05DA, 0x05DB, 0x05DC,
        0x05DD, 0x05DE, 0x05DF, 0x05E0, 0x05E1, 0x05E2, 0x05E3, 0x05E4, 0x05E5, 0x05E6, 0x05E7,
        0x05E8, 0x05E9, 0x05EA, 0x0000, 0x0000, 0x200E, 0x200F, 0x0000,
    }},
    // ISO 8859-9
    {{
        0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7, 0x00A8, 0x00A9, 0x00AA,
        0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF, 0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5,
        0x00B6, 0x00B7, 0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF, 0x00C0,
        0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB,
        0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x011E, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6,
        0x00D7, 0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0130, 0x015E, 0x00DF, 0x00E0, 0x00E1,
        0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC,
        0x00ED, 0x00EE, 0x00EF, 0x011F, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,
        0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0131, 0x015F, 0x00FF,
    }},
}};

constexpr int kMaxPart = 9;

// The code point of byte `b` in ISO 8859 part `part`; 0 where the part defines none.
char32_t iso8859_code_point(int part, unsigned char b) {
  if (b < 0xA0 || part == 1) return b;
  return kUpperHalves[static_cast<size_t>(part - 2)][b - 0xA0];
}

// The byte that writes `code` in ISO 8859 part `part`; none when the part cannot write it.
std::optional<unsigned char> iso8859_byte(int part, char32_t code) {
  if (code < 0xA0) return static_cast<unsigned char>(code);
  if (part == 1) {
    if (code <= 0xFF) return static_cast<unsigned char>(code);
    return std::nullopt;
  }
  const auto& half = kUpperHalves[static_cast<size_t>(part - 2)];
  for (size_t i = 0; i < half.size(); ++i) {
    if (half[i] != 0 && half[i] == code) return static_cast<unsigned char>(0xA0 + i);
  }
  return std::nullopt;
}

void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// The bytes read in ISO 8859 part `part`; none when a byte is one the part does not define.
std::optional<std::string> decode_iso8859(std::string_view bytes, int part) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    const char32_t code = iso8859_code_point(part, b);
    if (code == 0 && b != 0) return std::nullopt;
    append_utf8(out, code);
  }
  return out;
}

bool is_ascii(std::string_view bytes) {
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// A character set name as it may be shown in a reason: printable ASCII, at most 40 characters.
std::string shown_name(std::string_view name) {
  std::string out;
  for (const char c : name.substr(0, 40)) out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  return out;
}

// Where the header starts: at the start (after blank lines), else at the first line that
// begins with "MSH" (a batch or file header before it).
std::optional<size_t> header_start(std::string_view bytes) {
  size_t start = 0;
  while (start < bytes.size() && (bytes[start] == '\r' || bytes[start] == '\n' ||
                                  bytes[start] == ' ' || bytes[start] == '\t')) {
    ++start;
  }
  if (bytes.substr(start, 3) == "MSH") return start;
  for (size_t at = bytes.find("MSH", start); at != std::string_view::npos;
       at = bytes.find("MSH", at + 1)) {
    if (bytes[at - 1] == '\r' || bytes[at - 1] == '\n') return at;
  }
  return std::nullopt;
}

}  // namespace

std::string msh18_charset(std::string_view bytes) {
  const std::optional<size_t> start = header_start(bytes);
  if (!start || *start + 4 > bytes.size()) return {};
  const char field = bytes[*start + 3];
  if (field == '\r' || field == '\n') return {};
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
    if (number == 18) {
      std::string_view value = bytes.substr(pos, end - pos);
      value = value.substr(0, value.find(repetition));
      return platform::trim(value);
    }
    if (end >= bytes.size() || bytes[end] != field) return {};
    pos = end + 1;
    ++number;
  }
  return {};
}

std::optional<int> charset_part(std::string_view name) {
  const std::string upper = platform::to_upper(platform::trim_view(name));
  if (upper.empty() || upper == "ASCII" || upper == "UNICODE UTF-8") return 0;
  if (upper.size() == 6 && upper.starts_with("8859/") && upper[5] >= '1' &&
      upper[5] <= '0' + kMaxPart) {
    return upper[5] - '0';
  }
  return std::nullopt;
}

ReceivedText read_received_text(std::string bytes) {
  ReceivedText received;
  received.charset = msh18_charset(bytes);
  const std::optional<int> part = charset_part(received.charset);
  if (!part) {
    // A name the system cannot read: bytes that are all ASCII read the same in it, any others
    // would be a guess.
    if (!is_ascii(bytes)) {
      received.refusal =
          "The character set " + shown_name(received.charset) +
          " that MSH-18 names cannot be read; the message holds bytes outside ASCII.";
    }
    received.text = std::move(bytes);
    return received;
  }
  if (*part == 0) {
    if (platform::is_valid_utf8(bytes)) {
      received.text = std::move(bytes);
    } else if (received.charset.empty()) {
      received.text = *decode_iso8859(bytes, 1);
      received.iso8859_part = 1;
      received.assumed_latin1 = true;
    } else {
      received.refusal = "The message is not valid " + shown_name(received.charset) +
                         ", the character set that MSH-18 names.";
      received.text = std::move(bytes);
    }
    return received;
  }
  received.iso8859_part = *part;
  if (is_ascii(bytes)) {
    received.text = std::move(bytes);
  } else if (std::optional<std::string> decoded = decode_iso8859(bytes, *part)) {
    received.text = std::move(*decoded);
  } else {
    received.refusal = "The message holds bytes that " + shown_name(received.charset) +
                       ", the character set that MSH-18 names, does not define.";
    received.text = std::move(bytes);
  }
  return received;
}

std::string read_text_or_latin1(std::string bytes) {
  ReceivedText received = read_received_text(std::move(bytes));
  if (!received.refused()) return std::move(received.text);
  return *decode_iso8859(received.text, 1);
}

std::optional<ValidationIssue> charset_warning(const ReceivedText& received) {
  if (!received.assumed_latin1) return std::nullopt;
  ValidationIssue issue;
  issue.severity = "warning";
  issue.type = "warning";
  issue.code = std::string(kCharsetAssumedCode);
  issue.message =
      "MSH-18 names no character set and the message is not valid UTF-8; it was read as "
      "ISO 8859-1 (8859/1).";
  issue.path = "MSH-18";
  issue.segment = "MSH";
  issue.field = 18;
  return issue;
}

std::string encode_iso8859(std::string_view utf8, int part, bool strict) {
  if (part < 1 || part > kMaxPart) throw std::invalid_argument("No such ISO 8859 part");
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // One well-formed sequence, else one byte that is not text.
    size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (length > 1 && !platform::is_valid_utf8(utf8.substr(i, length))) length = 1;
    char32_t code = 0;
    if (length == 1) {
      code = 0xFFFFFFFF;
    } else {
      code = c & (0xFF >> (length + 1));
      for (size_t k = 1; k < length; ++k) {
        code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
      }
    }
    const std::optional<unsigned char> byte = length == 1 ? std::nullopt : iso8859_byte(part, code);
    if (byte) {
      out.push_back(static_cast<char>(*byte));
    } else if (strict) {
      char hex[16];
      if (length == 1) {
        std::snprintf(hex, sizeof hex, "byte 0x%02X", static_cast<unsigned>(c));
      } else {
        std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(code));
      }
      throw CharsetError("The message cannot be written in 8859/" + std::to_string(part) +
                         ", the character set that MSH-18 names: it holds " + hex + ".");
    } else {
      out.push_back('?');
    }
    i += length;
  }
  return out;
}

std::optional<std::string> encoded_for_sending(std::string_view utf8_message) {
  const std::optional<int> part = charset_part(msh18_charset(utf8_message));
  if (!part || *part == 0 || is_ascii(utf8_message)) return std::nullopt;
  return encode_iso8859(utf8_message, *part, true);
}

std::optional<std::string> encoded_reply(std::string_view utf8_reply,
                                         const ReceivedText& received) {
  if (received.refused() || received.iso8859_part == 0 || is_ascii(utf8_reply)) {
    return std::nullopt;
  }
  return encode_iso8859(utf8_reply, received.iso8859_part, false);
}

}  // namespace tavrin::hl7
