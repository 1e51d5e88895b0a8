// For tests and the fuzz target only, not for callers of the codec: the two ways validation reads
// a field, side by side, so that the quick pass-over can be checked against the full check.
#pragma once

#include <cstddef>
#include <vector>

#include "hl7/codec/message.h"

namespace tavrin::hl7::for_tests {

// One field with a value, as validation reads it.
struct FieldVerdict {
  size_t segment = 0;         // the segment's slot, from 0
  size_t position = 0;        // the field's number in its segment
  bool judged_clean = false;  // the quick pass-over let it through without the full check
  size_t full_findings = 0;   // the findings the full check makes of it alone
};

// Every field of `parsed` with a value, checked against the definitions it was read with, both
// ways (MSH-1 and MSH-2 always take the full check and are never judged clean).
std::vector<FieldVerdict> field_verdicts(const ParsedMessage& parsed);

}  // namespace tavrin::hl7::for_tests
