// Shared set-up of the codec tests: the custom profile store the profile tests write to sits in
// a fresh temp folder, never the user's own data, and the catalog has the built-in definitions
// only (no definitions catalog file).
#pragma once

#include <filesystem>

#include "hl7/profiles/stored_profiles.h"

namespace tavrin::testing {

// The data directory the profile store uses during the codec tests.
const std::filesystem::path& codec_profile_dir();
// The custom profiles of that directory, for the parses that are to see them.
const hl7::StoredProfiles* codec_profiles();

}  // namespace tavrin::testing
