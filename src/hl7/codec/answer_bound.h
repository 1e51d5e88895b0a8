// How much one answer that describes a message value by value may grow. A description costs a few
// hundred bytes per value however short the value is, so an answer for a message of many empty
// fields is a hundred times its input; past this bound the routes that describe a message whole
// refuse it (413) instead of building what could exhaust the process's memory.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavrin::hl7 {

// The most values (fields, repetitions, components and subcomponents together) such an answer
// describes.
inline constexpr size_t kMaxDescribedValues = 50'000;
inline constexpr std::string_view kMessageTooLargeToDescribe =
    "The message has more than 50000 fields, repetitions and components; it is too large to "
    "describe in one answer.";

// About the bytes a description writes per value (half a kilobyte to one and a half for real
// messages): what such an answer reserves before it is written.
inline constexpr size_t kDescribedValueBytes = 1024;

// An upper estimate of the values a description of `text` holds: its delimiters and segment
// breaks, counted with the delimiters its MSH declares (the usual ones without an MSH).
size_t count_message_values(std::string_view text);

}  // namespace tavrin::hl7
