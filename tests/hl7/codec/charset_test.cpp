#include "hl7/codec/charset.h"

#include <gtest/gtest.h>

#include <string>

#include "hl7/codec/validation.h"

namespace tavrin::hl7 {
namespace {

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
    EXPECT_EQ(received.iso8859_part, c.charset.back() - '0');
    EXPECT_FALSE(received.assumed_latin1);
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
  const std::string mueller_utf8 = "M\xC3\x9CLLER^JANE";
  const Case cases[] = {
      {"utf-8 named", header("UNICODE UTF-8") + mueller_utf8,
       header("UNICODE UTF-8") + mueller_utf8, false, ""},
      {"utf-8 unnamed", header("") + mueller_utf8, header("") + mueller_utf8, false, ""},
      {"ascii reads as utf-8", header("ASCII") + mueller_utf8, header("ASCII") + mueller_utf8,
       false, ""},
      {"latin-1 named", header("8859/1") + mueller, header("8859/1") + mueller_utf8, false, ""},
      {"blanks around, repeated", header(" 8859/1 ~UNICODE UTF-8") + mueller,
       header(" 8859/1 ~UNICODE UTF-8") + mueller_utf8, false, ""},
      {"latin-1 unnamed", header("") + "STRA\xDF\x45", header("") + "STRA\xC3\x9F\x45", true, ""},
      {"no header", "PID|1||x||M\xDCLLER", "PID|1||x||M\xC3\x9CLLER", true, ""},
      {"invalid utf-8", header("UNICODE UTF-8") + mueller, "", false, "UNICODE UTF-8"},
      {"overlong utf-8", header("UNICODE UTF-8") + "M\xC0\xAF", "", false, "UNICODE UTF-8"},
      {"surrogate", header("UNICODE UTF-8") + "M\xED\xA0\x80", "", false, "UNICODE UTF-8"},
      {"cut sequence", header("UNICODE UTF-8") + "M\xC3", "", false, "UNICODE UTF-8"},
      {"not ascii", header("ASCII") + mueller, "", false, "ASCII"},
      {"undefined in 8859/3", header("8859/3") + "M\xA5", "", false, "8859/3"},
      {"undefined in 8859/7", header("8859/7") + "M\xFF", "", false, "8859/7"},
      {"unknown set", header("ISO IR87") + "M\xA5", "", false, "ISO IR87"},
  };
  for (const Case& c : cases) {
    const ReceivedText received = read_received_text(c.bytes);
    if (c.text.empty()) {
      ASSERT_TRUE(received.refused()) << c.label;
      EXPECT_EQ(received.text, c.bytes) << c.label;  // kept exactly as received
      EXPECT_NE(received.refusal.find(c.refusal_names), std::string::npos)
          << c.label << ": " << received.refusal;
      // Shown as ISO 8859-1, every byte is kept.
      EXPECT_EQ(encode_iso8859(read_text_or_latin1(c.bytes), 1, true), c.bytes) << c.label;
      continue;
    }
    EXPECT_FALSE(received.refused()) << c.label << ": " << received.refusal;
    EXPECT_EQ(received.text, c.text) << c.label;
    EXPECT_EQ(received.assumed_latin1, c.assumed) << c.label;
    EXPECT_EQ(charset_warning(received).has_value(), c.assumed) << c.label;
  }
  // Bytes outside ASCII are refused under a set the system cannot read; ASCII reads the same.
  EXPECT_FALSE(read_received_text(header("ISO IR87") + "MUELLER").refused());
}

TEST(Charset, TheWarningSaysTheBytesWereReadAsLatin1) {
  const auto warning = charset_warning(read_received_text(header("") + "M\xDC"));
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->severity, "warning");
  EXPECT_EQ(warning->code, "CHARSET_ASSUMED");
  EXPECT_EQ(warning->path, "MSH-18");
  EXPECT_NE(warning->message.find("ISO 8859-1"), std::string::npos);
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

}  // namespace
}  // namespace tavrin::hl7
