// Two uses of a stored custom profile. Detection looks at a message whose sender did not say
// which profile it follows and answers the one approved profile that clearly fits its field
// values, or none. The overlay merges a profile's rules into a copy of its base catalog.
// Detection reads the message text itself (it never calls the parser, which calls it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hl7/definitions/catalog.h"
#include "hl7/definitions/profile_records.h"
#include "platform/json_text.h"

namespace tavrin::hl7 {

// Every field's whole text by path ("PID-3"), read straight from the message text; a later
// segment of the same name overwrites the positions it has.
std::map<std::string, std::string> message_field_values(std::string_view content);
// The same, keeping only the paths in `wanted` (every path when it is null).
std::map<std::string, std::string> message_field_values(std::string_view content,
                                                        const std::set<std::string>* wanted);

// The approved profiles' detection rules, decoded once per change of the index (the index
// cache builds one with each snapshot); read-only afterwards, so every thread shares it.
struct DetectionRule {
  static constexpr uint32_t kNeverRead = UINT32_MAX;  // a path the scan never names
  std::string path;                                   // as the profile stores it ("PID-3")
  bool drafted = false;              // drafted from a document, not written by hand
  std::vector<std::string> allowed;  // normalised allowed values
  uint32_t slot = kNeverRead;        // where the message's value at the path is kept
};
struct DetectionProfile {
  std::string id, name, base_version, status, review_status;
  std::vector<DetectionRule> rules;  // in the profile's order, ignored rules left out
};
// Hashes text of any string type alike, so a view looks up a string key without a copy.
struct DetectionTextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
// The rules of every profile on one field path.
struct DetectionSlot {
  std::vector<uint32_t> present;  // profiles with a hand-written rule there (scored when present)
  // value -> the profiles allowing it, with what it adds to the presence score
  std::unordered_map<std::string, std::vector<std::pair<uint32_t, int64_t>>, DetectionTextHash,
                     std::equal_to<>>
      allowed;
};
struct DetectionSegment {
  std::string name;                                 // "PID"
  std::vector<std::pair<size_t, uint32_t>> fields;  // field number -> slot, ascending
};
struct DetectionGroup {
  std::vector<uint32_t> profiles;  // indexes into DetectionTable::profiles, in name order
  bool has_rules = false;
};
struct DetectionTable {
  std::vector<DetectionProfile> profiles;  // the approved ones, in name order
  std::vector<DetectionSlot> slots;
  std::vector<DetectionSegment> segments;  // the segments any rule reads
  DetectionGroup any_version;              // a message of no particular base version
  DetectionGroup unversioned;              // profiles without a base version
  std::map<std::string, DetectionGroup, std::less<>>
      by_version;  // base version: its own and the unversioned
  const DetectionGroup& group_for(std::string_view base_version) const;
};
// `profiles` as the profile list orders them.
std::shared_ptr<const DetectionTable> build_detection_table(
    const std::vector<platform::OrderedJson>& profiles);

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
