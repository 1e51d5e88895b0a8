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
    hl7::set_default_profile_data_dir(dir_->path());
    hl7::clear_catalog_cache();
  }
  void TearDown() override { dir_.reset(); }
  const std::filesystem::path& path() const { return dir_->path(); }

 private:
  std::unique_ptr<TempDir> dir_;
};

CodecEnvironment* environment =
    static_cast<CodecEnvironment*>(::testing::AddGlobalTestEnvironment(new CodecEnvironment));

}  // namespace

const std::filesystem::path& codec_profile_dir() { return environment->path(); }

}  // namespace tavrin::testing
