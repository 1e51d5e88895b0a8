// Field paths: how people and configuration name a place in a message (MSH-9, PID-5.1,
// OBX[2]-5, OBX[*]-5.1, PID-11.1.2, PID). Reading works on a parsed message or on text, writing
// works on text and gives text back. Values are read and written raw: nothing is escaped or
// unescaped, so delimiters inside a written value become structure.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "hl7/codec/message.h"

namespace tavrin::hl7 {

inline constexpr std::string_view kInvalidPathMessage =
    "Invalid HL7 path. Expected SEG-1, SEG[2]-3.1, or SEG[*]-3.1 format.";

// Field, component and subcomponent numbers above this are refused: a write to PID-999999999
// would otherwise pad the line with a billion delimiters. An occurrence pads nothing and is only
// kept from overflowing (a message may well hold more than 10,000 segments of a name).
inline constexpr int64_t kMaxPathNumber = 10000;
inline constexpr int64_t kMaxPathOccurrence = 2147483647;

// The path error; its text is always kInvalidPathMessage.
class HL7PathError : public std::invalid_argument {
 public:
  HL7PathError() : std::invalid_argument(std::string(kInvalidPathMessage)) {}
};

struct FieldPathRef {
  std::string segment;  // three characters, A-Z or 0-9
  int64_t index = 1;    // occurrence from 1; 0 means every occurrence ([*] or [0])
  std::optional<int64_t> field;
  std::optional<int64_t> component;
  std::optional<int64_t> subcomponent;

  bool operator==(const FieldPathRef&) const = default;
};

// Throws HL7PathError for a text that does not fit the form (or holds a field, component or
// subcomponent number above kMaxPathNumber, or an occurrence above kMaxPathOccurrence).
FieldPathRef parse_field_path(std::string_view path);

// The raw value at the path, or `default_value` (a missing segment, component or subcomponent);
// a missing field reads as the empty text. Text is parsed first (no requested version).
std::string get_path_value(const ParsedMessage& parsed, std::string_view path,
                           std::string_view default_value = "");
std::string get_path_value(std::string_view content, std::string_view path,
                           std::string_view default_value = "");

// Writes the value at the path (every occurrence for [*]) and gives the new text: kept lines
// joined by CR. Missing fields, components and subcomponents are created empty; a missing
// segment changes nothing. A field, component or subcomponent number 0 names no place and fails
// with the path error, as does a bad path; the text is then unchanged.
std::string set_hl7_path(std::string_view content, std::string_view path,
                         std::string_view value = "");

// The base and the addition, both normalised, joined by one CR (either alone when the other is
// empty).
std::string append_segment(std::string_view content, std::string_view segment_text);

// set_hl7_path with the path "{segment_name}-{field_number}".
std::string set_field_value(std::string_view content, std::string_view segment_name,
                            int64_t field_number, std::string_view value);

}  // namespace tavrin::hl7
