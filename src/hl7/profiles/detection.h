// Two uses of a stored custom profile. Detection looks at a message whose sender did not say
// which profile it follows and answers the one approved profile that clearly fits its field
// values, or none. The overlay merges a profile's rules into a copy of its base catalog.
// Detection reads the message text itself (it never calls the parser, which calls it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/definitions/catalog.h"
#include "hl7/profiles/profile_records.h"
#include "platform/json_text.h"

namespace tavrin::hl7 {

// Every field's whole text by path ("PID-3"), read straight from the message text; a later
// segment of the same name overwrites the positions it has.
std::map<std::string, std::string> message_field_values(std::string_view content);
// The same, keeping only the paths in `wanted` (every path when it is null).
std::map<std::string, std::string> message_field_values(std::string_view content,
                                                        const std::set<std::string>* wanted);

// `base_version` "" means any. `data_dir` absent: the store's default data directory. Never fails
// on message text.
std::optional<DetectedProfile> detect_profile_for_message(
    std::string_view content, std::string_view base_version = "",
    const std::optional<std::filesystem::path>& data_dir = std::nullopt);

// A new catalog: `base` with the profile's (a `CustomProfile` record) rules, message types and
// structures laid over it; `base` is never changed.
DefinitionCatalog apply_profile_overlay(const DefinitionCatalog& base,
                                        const platform::OrderedJson& profile);

}  // namespace tavrin::hl7
