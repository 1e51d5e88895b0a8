#include "codec_test_env.h"

#include <gtest/gtest.h>

#include <memory>

#include "hl7/definitions/catalog.h"
#include "hl7/profiles/profile_store.h"
#include "support/temp_dir.h"

namespace tavrin::testing {

namespace {

class CodecEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    profiles_ = std::make_unique<hl7::StoredProfiles>(dir_->path());
    // The codec's findings are pinned against the built-in definitions; the full catalog file's
    // own are checked by the definitions suite.
    hl7::use_spec_catalog_file("");
  }
  void TearDown() override {
    profiles_.reset();
    dir_.reset();
  }
  const std::filesystem::path& path() const { return dir_->path(); }
  const hl7::StoredProfiles* profiles() const { return profiles_.get(); }

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<hl7::StoredProfiles> profiles_;
};

CodecEnvironment* environment =
    static_cast<CodecEnvironment*>(::testing::AddGlobalTestEnvironment(new CodecEnvironment));

}  // namespace

const std::filesystem::path& codec_profile_dir() { return environment->path(); }
const hl7::StoredProfiles* codec_profiles() { return environment->profiles(); }

}  // namespace tavrin::testing
