// Where the codec and the catalog find custom profiles. The codec knows no store: a caller that
// parses or asks for catalogs with custom profiles hands over a source (the profile store's
// `StoredProfiles`, hl7/profiles/stored_profiles.h, for one data directory); a call given none
// sees the supported versions only. A source is shared by every thread and outlives the calls
// that use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "hl7/definitions/definition_records.h"
#include "hl7/definitions/profile_records.h"
#include "platform/json_text.h"

namespace tavrin::hl7 {

class ProfileSource {
 public:
  virtual ~ProfileSource() = default;

  // The one approved profile that clearly fits the message text, or none (`base_version` "" means
  // any). Never fails on message text.
  virtual std::optional<DetectedProfile> detect(std::string_view content,
                                                std::string_view base_version) const = 0;
  // The number of the profile records as they stand now; it moves whenever they change, and no
  // two sources of one process ever answer the same number for different records.
  virtual uint64_t snapshot() const = 0;
  // The stored profile record (a `CustomProfile` object) with this id, or none.
  virtual std::optional<platform::OrderedJson> profile(std::string_view profile_id) const = 0;
  // The enabled profiles' version options, in the profile list's order.
  virtual std::vector<VersionOption> version_options() const = 0;
  // A new catalog: `base` with the profile's rules, message types and structures laid over it.
  virtual DefinitionCatalog overlay(const DefinitionCatalog& base,
                                    const platform::OrderedJson& profile) const = 0;
};

}  // namespace tavrin::hl7
