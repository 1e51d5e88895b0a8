#include "hl7/profiles/stored_profiles.h"

#include "hl7/profiles/detection.h"
#include "hl7/profiles/profile_index_cache.h"

namespace tavrin::hl7 {

std::optional<DetectedProfile> StoredProfiles::detect(std::string_view content,
                                                      std::string_view base_version) const {
  return detect_profile_for_message(content, base_version, data_dir_);
}

uint64_t StoredProfiles::snapshot() const { return profile_index_snapshot(data_dir_).number; }

std::optional<OrderedJson> StoredProfiles::profile(std::string_view profile_id) const {
  return get_profile(profile_id, data_dir_);
}

std::vector<VersionOption> StoredProfiles::version_options() const {
  return profile_version_options(data_dir_);
}

DefinitionCatalog StoredProfiles::overlay(const DefinitionCatalog& base,
                                          const OrderedJson& profile) const {
  return apply_profile_overlay(base, profile);
}

}  // namespace tavrin::hl7
