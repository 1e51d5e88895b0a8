// Inputs that must neither crash nor hang the codec: huge, binary, repetitive, truncated.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "hl7/codec/field_path.h"
#include "hl7/codec/parser.h"
#include "hl7/codec/validation.h"
#include "platform/json_text.h"

namespace tavrin::hl7 {
namespace {

const std::string kHeader = "MSH|^~\\&|APP|FAC|REC|RFAC|20240101||ORU^R01|C1|P|2.5.1";

// Everything a caller may do with one text, for inputs whose exact findings do not matter.
void exercise(std::string_view text) {
  ParsedMessage m = parse_and_validate(text);
  (void)validation_findings(m);
  std::string ack = build_ack(text, "AE", "x|y");
  EXPECT_EQ(parse_message(ack).segment_count(), 2u);
  (void)parse_ack_code(text);
  (void)get_path_value(m, "PID-3.1.1", "d");
  (void)get_path_value(m, "MSH[*]-2");
  (void)set_hl7_path(text, "PID-3.2.2", "v");
  (void)find_path_node(m, "PID-3");
}

TEST(Robustness, BinaryAndOddBytes) {
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  std::mt19937 random(7);
  std::string noise;
  for (int i = 0; i < 20000; ++i) noise.push_back(static_cast<char>(random()));
  static const char raw_with_nul[] = "MSH|^~\\&|A\0B|C\rPID|1||\0\0\0";
  const std::string with_nul(raw_with_nul, sizeof raw_with_nul - 1);
  for (const std::string& text :
       {all_bytes, noise, with_nul, "MSH" + noise, kHeader + "\r" + noise}) {
    exercise(text);
    // The record is still written as JSON text (bad UTF-8 replaced, not refused).
    ParsedMessage m = parse_and_validate(text);
    EXPECT_FALSE(platform::to_json_text(m.to_json()).empty());
  }
}

TEST(Robustness, RepeatedDelimitersAndTruncatedEscapes) {
  const std::vector<std::string> bodies = {
      std::string(200000, '|'),
      std::string(200000, '^'),
      std::string(200000, '~'),
      std::string(200000, '&'),
      std::string(200000, '\\'),
      "\\",
      "\\X",
      "\\X0",
      "A\\F",
      "^~\\&^~\\&^~\\&",
      "~^~^~&&&~",
  };
  for (const std::string& body : bodies) {
    const std::string text = kHeader + "\rPID|" + body + "\rOBX|1|ST|X||" + body + "\\";
    exercise(text);
    exercise("MSH|" + body);
    exercise("MSH" + body);
  }
  // A line of 200,000 field characters is 200,001 fields; the last is found by path.
  ParsedMessage m = parse_message(kHeader + "\rZZZ" + std::string(200000, '|') + "end");
  EXPECT_EQ(m.segment(1).field_count(), 200000u);
  EXPECT_EQ(m.segment(1).field_value(200000), "end");
  EXPECT_EQ(find_path_node(m, "ZZZ-200000")->value, "end");
  // A field of 100,000 empty repetitions makes 100,002 warnings and two errors; the kept
  // findings are bounded, in order, and still hold an error for callers that reject on errors.
  ParsedMessage reps = parse_and_validate(kHeader + "\rPID|1||" + std::string(100000, '~'));
  ASSERT_EQ(reps.validation->size(), kMaxValidationFindings + 1);
  EXPECT_EQ(reps.validation->front().message, "Empty repetition detected in PID-3.");
  EXPECT_EQ((*reps.validation)[kMaxValidationFindings - 1].path, "PID-3[9999]");
  EXPECT_EQ(reps.validation->back().message, "ORU^R01 requires segment OBR.");
}

TEST(Robustness, SixtyFourMegabyteMessage) {
  std::string payload(64u * 1024u * 1024u, 'A');
  for (size_t i = 1000; i < payload.size(); i += 4096) payload[i] = '^';
  const std::string text = kHeader + "\rPID|1||123\rOBR|1\rOBX|1|ED|DOC||" + payload + "\rNTE|1";
  ParsedMessage m = parse_and_validate(text);
  ASSERT_EQ(m.segment_count(), 5u);
  EXPECT_EQ(m.segment(3).field_value(5).size(), payload.size());
  EXPECT_EQ(m.segment(4).parent_index(), 3u);
  std::string ack = build_ack(text);
  EXPECT_EQ(ack.substr(ack.find('\r') + 1), "MSA|AA|C1|Message accepted");
  EXPECT_EQ(get_path_value(m, "OBX-5.1").size(), 1000u);
  EXPECT_EQ(set_hl7_path(text, "NTE-2", "x").size(), text.size() + 2);
}

TEST(Robustness, HundredThousandSegments) {
  std::string text = kHeader + "\rPID|1||123\rOBR|1";
  for (int i = 0; i < 100000; ++i) text += (i % 2 ? "\rNTE|" : "\rOBX|") + std::to_string(i);
  ParsedMessage m = parse_and_validate(text);
  ASSERT_EQ(m.segment_count(), 100003u);
  // Each OBX takes the OBR, each NTE the OBX before it.
  EXPECT_EQ(m.segment(100001).parent_index(), 2u);
  EXPECT_EQ(m.segment(100002).parent_index(), 100001u);
  // Set IDs of five digits exceed SI's length of 4: 90,000 findings, of which the first
  // kMaxValidationFindings are kept.
  EXPECT_EQ(m.validation->size(), kMaxValidationFindings);
  EXPECT_EQ(m.validation->front().path, "OBX-1");
  EXPECT_EQ(m.validation->front().line, 10004);  // OBX|10000
  EXPECT_TRUE(std::all_of(m.validation->begin(), m.validation->end(),
                          [](const ValidationIssue& i) { return i.code == "FIELD_LENGTH"; }));
  EXPECT_EQ(find_path_node(m, "NTE-1")->value, "99999");
  EXPECT_EQ(get_path_value(m, "NTE[50000]-1"), "99999");
  EXPECT_EQ(segment_nodes(m, "OBX").size(), 50000u);
  OrderedJson lookup = path_lookup_to_json(m);
  EXPECT_EQ(lookup["segment_map"]["NTE"].size(), 50000u);
  EXPECT_EQ(build_ack(text).substr(build_ack(text).find('\r')), "\rMSA|AA|C1|Message accepted");

  // Many lines without any candidate parent before them stay linear too.
  std::string obxs = "PID|1";
  for (int i = 0; i < 100000; ++i) obxs += "\rOBX|1";
  EXPECT_EQ(parse_message(obxs).segment(100000).parent_index(), 0u);
}

}  // namespace
}  // namespace tavrin::hl7
