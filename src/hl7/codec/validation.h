// Validation of a parsed message against the catalog of the version it was read with, and the
// acknowledgements the system writes and reads. Validation reports and never refuses: what is
// done with an error is the caller's decision. No state; safe from any thread.
#pragma once

#include <array>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hl7/codec/message.h"
#include "hl7/definitions/profile_source.h"

namespace tavrin::hl7 {

// Acknowledgement codes that mean accepted, and rejected.
inline constexpr std::array<std::string_view, 2> ACK_ACCEPT_CODES = {"AA", "CA"};
inline constexpr std::array<std::string_view, 4> ACK_REJECT_CODES = {"AE", "AR", "CE", "CR"};

// The codes of findings.
namespace validation_code {
inline constexpr std::string_view EMPTY = "EMPTY";
inline constexpr std::string_view MISSING_MSH = "MISSING_MSH";
inline constexpr std::string_view REQUIRED_FIELD = "REQUIRED_FIELD";
inline constexpr std::string_view VERSION_MISMATCH = "VERSION_MISMATCH";
inline constexpr std::string_view UNKNOWN_SEGMENT = "UNKNOWN_SEGMENT";
inline constexpr std::string_view EMPTY_REPETITION = "EMPTY_REPETITION";
inline constexpr std::string_view FIELD_LENGTH = "FIELD_LENGTH";
inline constexpr std::string_view DATATYPE = "DATATYPE";
inline constexpr std::string_view ALLOWED_VALUES = "ALLOWED_VALUES";
inline constexpr std::string_view EXTRA_COMPONENT = "EXTRA_COMPONENT";
inline constexpr std::string_view UNKNOWN_MESSAGE_TYPE = "UNKNOWN_MESSAGE_TYPE";
inline constexpr std::string_view MISSING_SEGMENT = "MISSING_SEGMENT";
}  // namespace validation_code

// The compact form of a finding stored beside inbound messages.
struct ValidationFinding {
  std::string severity;
  std::string message;
  std::string code;
  std::string path;
  OrderedJson to_json() const;  // {"severity", "message", "code", "path"}
};

// Whether a value's first component has the form a data type demands (DT, DTM, TS, NM, SI);
// values of every other data type pass.
bool matches_datatype_pattern(std::string_view datatype, std::string_view value);
bool has_datatype_pattern(std::string_view datatype);

// Parses with the requested version (and the custom profiles of `profiles`, when given),
// validates and keeps the findings under `validation`.
ParsedMessage parse_and_validate(std::string_view content,
                                 std::optional<std::string_view> requested_version = std::nullopt,
                                 const ProfileSource* profiles = nullptr);
// The same for a string moved in, kept as the message's text without a copy where it can be.
ParsedMessage parse_and_validate_owned(
    std::string content, std::optional<std::string_view> requested_version = std::nullopt,
    const ProfileSource* profiles = nullptr);
template <class Text>
requires std::same_as<Text, std::string> ParsedMessage
parse_and_validate(Text&& content, std::optional<std::string_view> requested_version = std::nullopt,
                   const ProfileSource* profiles = nullptr) {
  return parse_and_validate_owned(std::move(content), requested_version, profiles);
}

// At most this many findings are kept per message (plus the first error when all kept ones are
// warnings): a hostile message could otherwise make one finding per two bytes.
inline constexpr size_t kMaxValidationFindings = 10000;

// The findings, in the order found (see kMaxValidationFindings). `requested_version` is used only
// when the message carries no version.
std::vector<ValidationIssue> validate_message(
    const ParsedMessage& parsed, std::optional<std::string_view> requested_version = std::nullopt,
    const ProfileSource* profiles = nullptr);

// The acknowledgement for an inbound message: MSH and MSA in the inbound delimiters, one CR
// between them and none at the end. The text is escaped with the inbound escape sequences
// before it goes into MSA-3, so quoted message content cannot add fields or segments.
std::string build_ack(std::string_view inbound_message, std::string_view acknowledgment_code = "AA",
                      std::string_view text = "Message accepted");

// The field separator of a message that starts with its header (the byte after "MSH"), else "|":
// what a reason quoted into its acknowledgement must not hold.
inline char field_separator_of(std::string_view message) {
  return message.size() > 3 && message.starts_with("MSH") ? message[3] : '|';
}

// MSA-1 of the first MSA segment as written, or the empty text.
std::string parse_ack_code(std::string_view ack_message);

// The compact form of each finding of a validated message (none without validation).
std::vector<ValidationFinding> validation_findings(const ParsedMessage& parsed);

// The first twenty hexadecimal digits of a random UUID, upper case.
std::string generate_control_id();
// The current UTC time as fourteen digits, YYYYMMDDHHMMSS.
std::string timestamp_now();

// A text with every delimiter character (and line break) written as its escape sequence:
// \F\ \S\ \R\ \E\ \T\, and \X0D\ \X0A\ for CR and LF. When the escape character is the
// field character no sequence can be written: field characters and line breaks become blanks.
std::string escape_hl7_text(std::string_view text, const HL7Delimiters& delimiters);
// The plain text a value stands for: \F\ \S\ \R\ \E\ \T\ back to their delimiters, \Xhh..\ to
// its bytes and \.br\ to a line break. Other sequences (highlighting, character sets) and an
// unclosed escape are kept as written.
std::string unescape_hl7_text(std::string_view text, const HL7Delimiters& delimiters);

}  // namespace tavrin::hl7
