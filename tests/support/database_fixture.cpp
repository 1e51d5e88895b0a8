/*
 * Builds settings over the fixture's directory and attaches one open database to them, which is
 * kept between calls until the settings name another path.
 */
#include "support/database_fixture.h"

#include "platform/database.h"
#include "support/http_client.h"

namespace tavrin::testing {

std::shared_ptr<platform::Config> DatabaseFixture::data_settings(
    const platform::OrderedJson& overrides, const platform::OrderedJson& preset) const {
  platform::Config settings = test_settings(dir_.str());
  for (auto it = preset.begin(); it != preset.end(); ++it) settings.set(it.key(), it.value());
  settings.apply_overrides(overrides);
  platform::ensure_directories(settings);
  // The null test must come first, as path() can only be asked once a database has been opened.
  if (!database_ || database_->path() != settings.text("DATABASE_PATH")) {
    database_ = platform::Database::open(settings.text("DATABASE_PATH"));
  }
  settings.attach_database(database_);
  return std::make_shared<platform::Config>(std::move(settings));
}

bool DatabaseFixture::initialise_once() {
  if (initialised_) return false;
  platform::initialize_database(*config_);
  // Set after the call, so a throw leaves it false and a later call tries again.
  initialised_ = true;
  return true;
}

}  // namespace tavrin::testing
