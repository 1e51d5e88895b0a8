// The custom profiles stored under one data directory, as the codec and the catalog read them
// (hl7/definitions/profile_source.h). The owner of a data directory (the application, a route
// set, a test) keeps one and hands it by pointer to the parses and catalog look-ups that are to
// see its profiles. Holding one costs nothing per call: each call goes straight to the index
// cache (profile_index_cache.h), which keeps the calling thread's snapshot.
#pragma once

#include <filesystem>

#include "hl7/definitions/profile_source.h"
#include "hl7/profiles/profile_store.h"

namespace tavrin::hl7 {

// The name the application registers its source under (platform/service_registry.h), as a
// `const ProfileSource`.
inline constexpr std::string_view kCustomProfilesService = "custom_profiles";

class StoredProfiles final : public ProfileSource {
 public:
  explicit StoredProfiles(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  const DataDir& data_dir() const { return data_dir_; }

  std::optional<DetectedProfile> detect(std::string_view content,
                                        std::string_view base_version) const override;
  uint64_t snapshot() const override;
  std::optional<OrderedJson> profile(std::string_view profile_id) const override;
  std::vector<VersionOption> version_options() const override;
  DefinitionCatalog overlay(const DefinitionCatalog& base,
                            const OrderedJson& profile) const override;

 private:
  DataDir data_dir_;
};

}  // namespace tavrin::hl7
