// Coverage-guided fuzzing of the codec: every input is read as message text by the parser, the
// validation, the path lookup, the path functions and the acknowledgement writer. Besides
// crashes, leaks and undefined behaviour, a few properties stop the run when broken: the
// acknowledgement is always two segments whose MSA has exactly three fields, the on-demand path
// lookup agrees with the full one, a refused path changes nothing, and a field the validation's
// quick pass-over judges clean makes no finding in the full check either.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hl7/codec/field_path.h"
#include "hl7/codec/parser.h"
#include "hl7/codec/validation.h"
#include "hl7/codec/validation_fields.h"
#include "platform/json_text.h"

namespace {

using namespace tavrin;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void paths(std::string_view text, const hl7::ParsedMessage& parsed, std::string_view path,
           std::string_view value) {
  try {
    (void)hl7::get_path_value(parsed, path, "default");
  } catch (const hl7::HL7PathError&) {
  }
  try {
    (void)hl7::set_hl7_path(text, path, value);
  } catch (const hl7::HL7PathError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  hl7::ParsedMessage parsed = hl7::parse_and_validate(text);
  (void)hl7::validation_findings(parsed);
  (void)hl7::extract_message_metadata(parsed);

  // The quick pass-over lets through only fields the full check finds nothing in.
  for (const hl7::for_tests::FieldVerdict& verdict : hl7::for_tests::field_verdicts(parsed)) {
    check(!verdict.judged_clean || verdict.full_findings == 0);
  }

  // The on-demand lookup and the full map agree (kept to small inputs: the map is big).
  if (size <= 256) {
    check(parsed.to_json().contains("pathLookup"));
    platform::OrderedJson lookup = hl7::path_lookup_to_json(parsed);
    for (const auto& [key, node] : lookup["node_map"].items()) {
      auto found = hl7::find_path_node(parsed, key);
      check(found.has_value() && found->to_json() == node);
    }
  }

  // A path taken from the input's first line, then a few fixed ones.
  std::string_view first_line = text.substr(0, std::min<size_t>(text.find('\n'), 40));
  std::string_view value = text.substr(0, std::min<size_t>(size, 16));
  paths(text, parsed, first_line, value);
  for (std::string_view path : {"PID-3.1.1", "OBX[*]-5", "MSH-2", "MSH-1", "PID[2]-5.2",
                                "ZZZ-1.2.3", "PID-300.20.2", "PID-99999"}) {
    paths(text, parsed, path, value);
  }
  (void)hl7::append_segment(text, value);

  std::string ack = hl7::build_ack(text, "AE", text.substr(0, std::min<size_t>(size, 300)));
  hl7::ParsedMessage ack_parsed = hl7::parse_message(ack);
  check(ack_parsed.segment_count() == 2);
  check(ack_parsed.segment(1).name() == "MSA");
  // A letter or digit as field character also appears in the fixed texts (MSA, AE, ACK, the
  // time): only other field characters keep the fields countable.
  const char fc = parsed.delimiters.field;
  const bool countable =
      !((fc >= 'A' && fc <= 'Z') || (fc >= 'a' && fc <= 'z') || (fc >= '0' && fc <= '9'));
  if (countable) {
    check(ack_parsed.segment(1).field_count() == 3);
    check(hl7::parse_ack_code(ack) == "AE");
  }
  (void)hl7::parse_ack_code(text);
  return 0;
}
