// A custom profile's overlay as a record: the empty one a profile starts from, the validation
// rules its field rules give, and the readers of a field rule's settings. The profile store and the
// drafting from documents both build overlays with these; neither calls the other for them. Pure
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_text.h"

namespace tavrin::hl7 {

using platform::OrderedJson;

// An overlay with every member present and empty.
OrderedJson empty_overlay();
// The derived `validation_rules` of an overlay's `field_overrides`, in path order; a rule whose
// review status is "ignored" gives none.
OrderedJson derive_validation_rules(const OrderedJson& field_overrides);

// A field rule's review status: "draft" when it has none.
std::string rule_review_status(const OrderedJson& rule);
// A rule's yes/no setting: words as `is_truthy` reads them, and "required".
bool rule_flag(const OrderedJson& value);
// Allowed values from a list, or from a text separated by commas or line breaks; blanks dropped.
std::vector<std::string> normalize_allowed_values(const OrderedJson& value);
// A positive whole length limit, or none.
std::optional<int64_t> normalize_length_limit(const OrderedJson& value);

}  // namespace tavrin::hl7
