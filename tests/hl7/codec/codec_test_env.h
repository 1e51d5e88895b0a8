// Shared set-up of the codec tests: the custom profile store (which the parser's profile
// detection reads on every parse) points into a fresh temp folder, never the user's own data.
#pragma once

#include <filesystem>

namespace tavrin::testing {

// The data directory the profile store uses during the codec tests.
const std::filesystem::path& codec_profile_dir();

}  // namespace tavrin::testing
