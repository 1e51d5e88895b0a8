#include "hl7/codec/charset.h"

#include <gtest/gtest.h>

#include <string>

#include "hl7/codec/parser.h"
#include "hl7/codec/validation.h"
#include "support/converted_bytes.h"

namespace tavrin::hl7 {
namespace {

using testing::converted_bytes;

std::string header(const std::string& charset) {
  return "MSH|^~\\&|LAB|NORTH|EHR|SOUTH|20240101120000||ADT^A01|CTRL1|P|2.5.1||||||" + charset +
         "\rPID|1||PE03^^^MR||";
}

TEST(Charset, EachIso8859PartReadsAndWritesItsOwnLetters) {
  // One byte per part that differs between the parts, with the letter it stands for.
  struct Case {
    std::string charset;
    unsigned char byte;
    std::string utf8;
  };
  const Case cases[] = {
      {"8859/1", 0xDC, "\xC3\x9C"},  // Ü
      {"8859/2", 0xA3, "\xC5\x81"},  // Ł
      {"8859/3", 0xA1, "\xC4\xA6"},  // Ħ
      {"8859/4", 0xA2, "\xC4\xB8"},  // ĸ
      {"8859/5", 0xC6, "\xD0\xA6"},  // Ц
      {"8859/6", 0xC7, "\xD8\xA7"},  // ا
      {"8859/7", 0xC1, "\xCE\x91"},  // Α
      {"8859/8", 0xE0, "\xD7\x90"},  // א
      {"8859/9", 0xDD, "\xC4\xB0"},  // İ
  };
  for (const Case& c : cases) {
    const std::string bytes = header(c.charset) + "M" + std::string(1, static_cast<char>(c.byte));
    const ReceivedText received = read_received_text(bytes);
    ASSERT_FALSE(received.refused()) << c.charset << ": " << received.refusal;
    EXPECT_EQ(received.charset, c.charset);
    EXPECT_EQ(received.encoding, "ISO-8859-" + c.charset.substr(5));
    EXPECT_FALSE(received.assumed);
    EXPECT_EQ(received.text, header(c.charset) + "M" + c.utf8) << c.charset;
    // Written back, the bytes are the very bytes received.
    EXPECT_EQ(encoded_for_sending(received.text), bytes) << c.charset;
    EXPECT_EQ(encoded_reply(received.text, received), bytes) << c.charset;
  }
}

TEST(Charset, BytesAreReadByWhatMsh18NamesAndNeverReplaced) {
  struct Case {
    std::string label;
    std::string bytes;
    std::string text;  // empty when refused
    bool assumed = false;
    std::string refusal_names;
  };
  const std::string mueller = "M\xDCLLER^JANE";
  const std::string longest_name = "LATIN1" + std::string(34, '(');
  const std::string mueller_utf8 = "M\xC3\x9CLLER^JANE";
  const Case cases[] = {
      {"utf-8 named", header("UNICODE UTF-8") + mueller_utf8,
       header("UNICODE UTF-8") + mueller_utf8, false, ""},
      {"utf-8 unnamed", header("") + mueller_utf8, header("") + mueller_utf8, false, ""},
      {"ascii reads as utf-8", header("ASCII") + mueller_utf8, header("ASCII") + mueller_utf8,
       false, ""},
      {"latin-1 named", header("8859/1") + mueller, header("8859/1") + mueller_utf8, false, ""},
      {"a name of 40 characters", header(longest_name) + mueller,
       header(longest_name) + mueller_utf8, false, ""},
      {"blanks around, repeated", header(" 8859/1 ~UNICODE UTF-8") + mueller,
       header(" 8859/1 ~UNICODE UTF-8") + mueller_utf8, false, ""},
      {"latin-1 unnamed", header("") + "STRA\xDF\x45", header("") + "STRA\xC3\x9F\x45", true, ""},
      {"no header", "PID|1||x||M\xDCLLER", "PID|1||x||M\xC3\x9CLLER", true, ""},
      // Unnamed bytes 0x80-0x9F are windows-1252's letters, not C1 controls; the five it leaves
      // undefined keep their byte.
      {"windows-1252 unnamed", header("") + "\x80 \x8A\x9C \x93x\x94 \x81",
       header("") + "\xE2\x82\xAC \xC5\xA0\xC5\x93 \xE2\x80\x9Cx\xE2\x80\x9D \xC2\x81", true, ""},
      // The names senders write besides HL7's own: the converter's (IANA) names.
      {"UTF-8", header("UTF-8") + mueller_utf8, header("UTF-8") + mueller_utf8, false, ""},
      {"utf8", header("utf8") + mueller_utf8, header("utf8") + mueller_utf8, false, ""},
      {"US-ASCII", header("US-ASCII") + "MUELLER", header("US-ASCII") + "MUELLER", false, ""},
      {"ISO-8859-1", header("ISO-8859-1") + mueller, header("ISO-8859-1") + mueller_utf8, false,
       ""},
      {"ISO_8859-1:1987", header("ISO_8859-1:1987") + mueller,
       header("ISO_8859-1:1987") + mueller_utf8, false, ""},
      {"latin1", header("latin1") + mueller, header("latin1") + mueller_utf8, false, ""},
      {"windows-1252 named", header("windows-1252") + "\x80",
       header("windows-1252") + "\xE2\x82\xAC", false, ""},
      {"8859/15", header("8859/15") + "\xA4", header("8859/15") + "\xE2\x82\xAC", false, ""},
      // HL7's multibyte sets.
      {"GB 18030-2000", header("GB 18030-2000") + "\xD6\xD0\xCE\xC4",
       header("GB 18030-2000") + "\xE4\xB8\xAD\xE6\x96\x87", false, ""},
      {"ISO IR87", header("ISO IR87") + "\x1B$B;3ED\x1B(B",
       header("ISO IR87") + "\xE5\xB1\xB1\xE7\x94\xB0", false, ""},
      {"ISO IR159", header("ISO IR159") + "\x1B$(D\x22\x2F\x1B(B", header("ISO IR159") + "\xCB\x98",
       false, ""},
      {"KS X 1001", header("KS X 1001") + "\xC7\xD1", header("KS X 1001") + "\xED\x95\x9C", false,
       ""},
      {"BIG-5", header("BIG-5") + "\xA4\xA4", header("BIG-5") + "\xE4\xB8\xAD", false, ""},
      {"CNS 11643-1992", header("CNS 11643-1992") + "\xC4\xE3",
       header("CNS 11643-1992") + "\xE4\xB8\xAD", false, ""},
      // One leading byte order mark is passed over.
      {"byte order mark", "\xEF\xBB\xBF" + header("UTF-8") + mueller_utf8,
       header("UTF-8") + mueller_utf8, false, ""},
      {"byte order mark, latin-1", "\xEF\xBB\xBF" + header("8859/1") + mueller,
       header("8859/1") + mueller_utf8, false, ""},
      {"invalid utf-8", header("UNICODE UTF-8") + mueller, "", false, "UNICODE UTF-8"},
      {"overlong utf-8", header("UNICODE UTF-8") + "M\xC0\xAF", "", false, "UNICODE UTF-8"},
      {"surrogate", header("UNICODE UTF-8") + "M\xED\xA0\x80", "", false, "UNICODE UTF-8"},
      {"cut sequence", header("UNICODE UTF-8") + "M\xC3", "", false, "UNICODE UTF-8"},
      {"not ascii", header("ASCII") + mueller, "", false, "ASCII"},
      {"undefined in 8859/3", header("8859/3") + "M\xA5", "", false, "8859/3"},
      {"undefined in 8859/7", header("8859/7") + "M\xFF", "", false, "8859/7"},
      {"unknown set", header("EBCDIC-LIKE-9") + "M\xA5", "", false, "EBCDIC-LIKE-9"},
      {"converter options", header("LATIN1//TRANSLIT") + "M\xA5", "", false, "LATIN1//TRANSLIT"},
      // The longest name read is 40 characters (the converter passes over the parentheses).
      {"a name past 40 characters", header(longest_name + "(") + mueller, "", false, longest_name},
      {"invalid GB 18030", header("GB 18030-2000") + "\xD6", "", false, "GB 18030-2000"},
      {"invalid ISO IR87", header("ISO IR87") + "\x1B$B\x29\x21\x1B(B", "", false, "ISO IR87"},
      {"byte order mark kept when refused", "\xEF\xBB\xBF" + header("UTF-8") + mueller, "", false,
       "UTF-8"},
  };
  for (const Case& c : cases) {
    const ReceivedText received = read_received_text(c.bytes);
    if (c.text.empty()) {
      ASSERT_TRUE(received.refused()) << c.label;
      EXPECT_EQ(received.text, c.bytes) << c.label;  // kept exactly as received
      EXPECT_NE(received.refusal.find(c.refusal_names), std::string::npos)
          << c.label << ": " << received.refusal;
      // Shown as ISO 8859-1, every byte is kept.
      EXPECT_EQ(encode_text(read_text_or_latin1(c.bytes), "8859/1", true), c.bytes) << c.label;
      continue;
    }
    EXPECT_FALSE(received.refused()) << c.label << ": " << received.refusal;
    EXPECT_EQ(received.text, c.text) << c.label;
    EXPECT_EQ(received.assumed, c.assumed) << c.label;
    EXPECT_EQ(charset_warning(received).has_value(), c.assumed) << c.label;
    // Written back in the set they were read in, the bytes are the very bytes received.
    const std::string sent = c.bytes.starts_with("\xEF\xBB\xBF") ? c.bytes.substr(3) : c.bytes;
    const std::optional<std::string> reply = encoded_reply(received.text, received);
    EXPECT_EQ(reply.value_or(received.text), sent) << c.label;
    if (c.assumed) {
      EXPECT_EQ(encoded_for_sending(received.text, received.form()).value_or(received.text), sent)
          << c.label;
    } else if (c.bytes.starts_with("MSH")) {
      EXPECT_EQ(encoded_for_sending(received.text).value_or(received.text), sent) << c.label;
    }
    EXPECT_EQ(received.bytes(), c.bytes) << c.label;
  }
  // Bytes outside ASCII are refused under a set the system cannot read; ASCII reads the same.
  EXPECT_FALSE(read_received_text(header("EBCDIC-LIKE-9") + "MUELLER").refused());
  // Without the form it came in, a text that names no set goes as it is.
  EXPECT_FALSE(encoded_for_sending(header("") + "\xC3\x9C"));
}

TEST(Charset, TheWarningSaysTheBytesWereReadAsWindows1252) {
  const auto warning = charset_warning(read_received_text(header("") + "M\xDC"));
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->severity, "warning");
  EXPECT_EQ(warning->code, "CHARSET_ASSUMED");
  EXPECT_EQ(warning->path, "MSH-18");
  EXPECT_NE(warning->message.find("windows-1252"), std::string::npos);
}

TEST(Charset, Msh18IsFoundWithTheMessagesOwnSeparators) {
  EXPECT_EQ(msh18_charset("MSH#^!\\&#A#B#C#D#T##ADT#1#P#2.5######8859/2!UNICODE UTF-8\r"),
            "8859/2");
  EXPECT_EQ(msh18_charset("\r\nMSH|^~\\&|A|B|C|D|T||ADT|1|P|2.5||||||8859/1"), "8859/1");
  EXPECT_EQ(msh18_charset("BHS|^~\\&\rMSH|^~\\&|A|B|C|D|T||ADT|1|P|2.5||||||8859/5\rPID"),
            "8859/5");
  // MSH-17 is not MSH-18; a segment ends the header.
  EXPECT_EQ(msh18_charset("MSH|^~\\&|A|B|C|D|T||ADT|1|P|2.5|||||8859/1"), "");
  EXPECT_EQ(msh18_charset("MSH|^~\\&|A|B|C\r||||||||||||||8859/1"), "");
  EXPECT_EQ(msh18_charset("MSH"), "");
  EXPECT_EQ(msh18_charset(""), "");
}

TEST(Charset, Utf16AndUtf32AreReadWhereTheirHeaderShowsThem) {
  const std::string text = header("UNICODE UTF-16") + "\xC3\x89";
  struct Case {
    std::string label;
    std::string wide;
    std::string encoding;
  };
  auto widen = [&](const std::string& converter, const std::string& mark) {
    return mark + encode_text(text, converter, true);
  };
  const Case cases[] = {
      {"UTF-16LE by its mark", widen("UTF-16LE", "\xFF\xFE"), "UTF-16LE"},
      {"UTF-16BE by its header", widen("UTF-16BE", ""), "UTF-16BE"},
      {"UTF-32LE by its header", widen("UTF-32LE", ""), "UTF-32LE"},
  };
  for (const Case& c : cases) {
    const ReceivedText received = read_received_text(c.wide);
    ASSERT_FALSE(received.refused()) << c.label << ": " << received.refusal;
    EXPECT_EQ(received.text, text) << c.label;
    EXPECT_EQ(received.charset, "UNICODE UTF-16") << c.label;
    EXPECT_EQ(received.encoding, c.encoding) << c.label;
    EXPECT_EQ(encoded_reply("MSH|A", received), encode_text("MSH|A", c.encoding, true));
    // Forwarded in the form and byte order it came in, with the mark it came with.
    EXPECT_EQ(received.form().charset, c.encoding) << c.label;
    EXPECT_EQ(encoded_for_sending(text, received.form()), c.wide) << c.label;
    EXPECT_EQ(received.bytes(), c.wide) << c.label;
  }
  // A wide set named in single bytes: what such senders write is UTF-8, read, answered and
  // passed on as it is.
  for (const char* name : {"UNICODE", "UNICODE UTF-16", "UNICODE UTF-32", "UTF-16"}) {
    const std::string utf8 = header(name) + "\xC3\x89";
    const ReceivedText received = read_received_text(utf8);
    ASSERT_FALSE(received.refused()) << name << ": " << received.refusal;
    EXPECT_EQ(received.text, utf8) << name;
    EXPECT_EQ(received.encoding, "") << name;
    EXPECT_EQ(encoded_reply("MSH|A\xC3\x89", received), std::nullopt) << name;
    EXPECT_EQ(encoded_for_sending(utf8, received.form()), std::nullopt) << name;
  }
  // Single bytes that are not UTF-8 either are refused, the bytes kept.
  const std::string narrow = header("UNICODE UTF-16") + "M\xDC";
  EXPECT_TRUE(read_received_text(narrow).refused());
  EXPECT_EQ(read_received_text(narrow).text, narrow);
}

TEST(Charset, SendingWritesTheNamedSetOrRefusesWhatItCannotWrite) {
  // Text that the set cannot write is never sent changed.
  const std::string euro = header("8859/1") + "\xE2\x82\xAC";
  EXPECT_THROW((void)encoded_for_sending(euro), CharsetError);
  try {
    (void)encoded_for_sending(euro);
  } catch (const CharsetError& error) {
    EXPECT_NE(std::string(error.what()).find("U+20AC"), std::string::npos) << error.what();
  }
  // A reply is the system's own text: what cannot be written becomes "?".
  const ReceivedText received = read_received_text(header("8859/1") + "M\xDC");
  EXPECT_EQ(encoded_reply("A\xE2\x82\xAC\xC3\x9C", received), "A?\xDC");
  // A text read in the assumed set goes back in it, and never changed.
  {
    const ReceivedForm assumed{std::string(kAssumedCharset)};
    EXPECT_EQ(encoded_for_sending(header("") + "\xE2\x82\xAC", assumed), header("") + "\x80");
    try {
      (void)encoded_for_sending(header("") + "\xC5\x81", assumed);
      ADD_FAILURE() << "U+0141 is not in windows-1252";
    } catch (const CharsetError& error) {
      EXPECT_NE(
          std::string(error.what())
              .find("WINDOWS-1252, the character set the message was read in: it holds U+0141."),
          std::string::npos)
          << error.what();
    }
  }
  // A multibyte set is written with its own bytes.
  EXPECT_EQ(encoded_for_sending(header("GB 18030-2000") + "\xE4\xB8\xAD"),
            header("GB 18030-2000") + "\xD6\xD0");
  EXPECT_THROW((void)encoded_for_sending(header("ISO IR87") + "\xC3\x89"), CharsetError);
  // UTF-8 and ASCII texts go as they are.
  EXPECT_FALSE(encoded_for_sending(header("UNICODE UTF-8") + "\xE2\x82\xAC"));
  EXPECT_FALSE(encoded_for_sending(header("") + "\xC3\x9C"));
  EXPECT_FALSE(encoded_for_sending(header("8859/1") + "MUELLER"));
}

TEST(Charset, TheAcknowledgementNamesTheSetOfTheMessageItAnswers) {
  const std::string ack = build_ack(header("8859/1") + "M\xC3\x9C");
  EXPECT_NE(ack.find("|2.5.1||||||8859/1\rMSA|AA|CTRL1|"), std::string::npos) << ack;
  EXPECT_EQ(msh18_charset(ack), "8859/1");
  EXPECT_EQ(msh18_charset(build_ack(header(""))), "");
}

// The shape of a Japanese storage message: an empty first repetition (the default set, ASCII)
// and JIS X 0208 reached by ISO 2022 escapes.
std::string jis_header(const std::string& sets) {
  return "MSH|^~\\&|HIS123|SEND|GW|RCV|20111220224447||ADT^A08^ADT_A01|20111220000001|P|2.5|||"
         "|||" +
         sets + "||ISO 2022-1994\r";
}

TEST(Charset, AlternateSetsOfIso2022AreReadWithTheirEscapes) {
  const std::string adt = jis_header("~ISO IR87") +
                          "PID|0001||9999013^^^^PI||\u60a3\u8005^\u592a\u90ce^^^^^L^I~"
                          "\u30ab\u30f3\u30b8\u30e3^\u30bf\u30ed\u30a6^^^^^L^P||19480405|M\r"
                          "PRB|AD|20111220|1^\u982d\u75db^99XYZ|1||||||||||N^\u56de\u5fa9\u305b"
                          "\u305a^HL70241|20111220";
  struct Case {
    std::string label;
    std::string text;
    const char* converter;
  };
  const Case cases[] = {
      {"JIS X 0208, a delimiter byte inside a run (\u56de\u5fa9\u305b\u305a)", adt, "ISO-2022-JP"},
      {"JIS X 0212 beside it", jis_header("~ISO IR87~ISO IR159") + "PID|1||7||\u4e02^\u592a",
       "ISO-2022-JP-2"},
      {"JIS X 0201 katakana beside it",
       jis_header("~ISO IR13~ISO IR87") + "PID|1||7||\uff76^\u592a", "ISO-2022-JP-3"},
      {"the default named", jis_header("ISO IR6~ISO IR87") + "PID|1||7||\u60a3\u8005",
       "ISO-2022-JP"},
  };
  for (const Case& c : cases) {
    const std::string bytes = converted_bytes(c.text, c.converter);
    ASSERT_NE(bytes.find('\x1B'), std::string::npos) << c.label;
    const ReceivedText received = read_received_text(bytes);
    ASSERT_FALSE(received.refused()) << c.label << ": " << received.refusal;
    EXPECT_EQ(received.text, c.text) << c.label;
    EXPECT_EQ(received.encoding, c.converter) << c.label;
    // Passed on with the escapes it came with, byte for byte; the answer is ASCII as it is.
    EXPECT_EQ(encoded_for_sending(received.text), bytes) << c.label;
    const std::string ack = build_ack(received.text);
    EXPECT_EQ(msh18_field(ack), msh18_field(c.text)) << ack;
    EXPECT_EQ(encoded_reply(ack, received), std::nullopt) << c.label;
  }
  // Read before it is split, the problem's state is one field and the date after it a date.
  const ReceivedText read = read_received_text(converted_bytes(adt, "ISO-2022-JP"));
  ParsedMessage parsed = parse_and_validate(read.text);
  ASSERT_TRUE(parsed.find_segment("PRB"));
  EXPECT_EQ(parsed.find_segment("PRB")->field_value(15), "20111220");
  EXPECT_EQ(parsed.summary.patient_name, "\u60a3\u8005, \u592a\u90ce");
  EXPECT_EQ(parsed.find_segment("PRB")->field_value(14), "N^\u56de\u5fa9\u305b\u305a^HL70241");
  for (const ValidationIssue& issue : *parsed.validation) EXPECT_NE(issue.path, "PRB-15");

  // A message whose first repetition names the set reads as it always has.
  const std::string named = jis_header("ISO IR87~ISO IR159") + "PID|1||7||\u60a3\u8005";
  const ReceivedText first = read_received_text(converted_bytes(named, "ISO-2022-JP"));
  EXPECT_EQ(first.text, named);
  EXPECT_EQ(first.charset, "ISO IR87");
  // Without an escape nothing of the alternate sets is used: UTF-8 stays UTF-8.
  const std::string plain = jis_header("~ISO IR87") + "PID|1||7||\u00c9";
  EXPECT_EQ(read_received_text(plain).text, plain);
}

TEST(Charset, WhatNoIso2022DecoderReadsIsRefusedWhole) {
  struct Case {
    std::string label;
    std::string bytes;
    std::string reason;
  };
  const Case cases[] = {
      {"an ISO 8859 part reached by an escape", jis_header("~ISO IR100") + "PID|1||7||M\x1B-A\xDC",
       "ISO 2022 character sets ISO IR100 that MSH-18 names, which cannot be read together"},
      {"katakana beside JIS X 0212", jis_header("~ISO IR13~ISO IR159") + "PID|1||7||\x1B(I6",
       "ISO IR13, ISO IR159"},
      {"a byte outside the two-byte run's range",
       jis_header("~ISO IR87") + "PID|1||7||\x1B$B\xB4\xB5\x1B(B",
       "bytes that the ISO 2022 character sets ISO IR87 that MSH-18 names do not define"},
  };
  for (const Case& c : cases) {
    const ReceivedText received = read_received_text(c.bytes);
    ASSERT_TRUE(received.refused()) << c.label;
    EXPECT_EQ(received.text, c.bytes) << c.label;
    EXPECT_NE(received.refusal.find(c.reason), std::string::npos) << received.refusal;
  }
  EXPECT_THROW((void)encoded_for_sending(jis_header("~ISO IR100") + "PID|1||7||\u00dc"),
               CharsetError);
}

TEST(Charset, StatefulSetsAreDecodedBeforeAnythingSplitsThem) {
  // KS X 1001 between SO and SI, announced before the header as the converter writes it; a
  // syllable whose second byte is "|" (0x7C) and one whose first is "^" (0x5E) among them.
  const std::string korean = header("ISO-2022-KR") + "\ud64d\uae38\ub3d9^\uad00\uacaa\u813e";
  const std::string bytes = converted_bytes(korean, "ISO-2022-KR");
  ASSERT_TRUE(bytes.starts_with("\x1B$)C"));
  const ReceivedText received = read_received_text(bytes);
  ASSERT_FALSE(received.refused()) << received.refusal;
  EXPECT_EQ(received.text, korean);
  EXPECT_EQ(received.charset, "ISO-2022-KR");
  EXPECT_EQ(encoded_for_sending(received.text), bytes);
  // Its answer is written in the same form, read back as the same text.
  const std::string ack = build_ack(received.text);
  const std::optional<std::string> reply = encoded_reply(ack, received);
  ASSERT_TRUE(reply);
  EXPECT_EQ(read_received_text(*reply).text, ack);

  // UTF-7 as senders write it keeps "~" and "\\" bare, which the converter does not read:
  // refused whole, never read as UTF-8 with its shifts left in the name.
  const std::string utf7 = header("UTF-7") + converted_bytes("\ud64d\uae38\ub3d9", "UTF-7");
  const ReceivedText shifted = read_received_text(utf7);
  EXPECT_TRUE(shifted.refused());
  EXPECT_EQ(shifted.text, utf7);
}

}  // namespace
}  // namespace tavrin::hl7
