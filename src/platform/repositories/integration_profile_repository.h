// The diagnostics profiles with their runs (`integration_profiles`, `integration_runs`).
//
// Records are the rows in column order with their JSON columns decoded (an empty map or list
// when empty or unreadable). Writes take each column from the given map: a flag is 1 or 0 by the
// yes/no the value says (`flag_column`), "as passed" columns are written unchanged (null when the
// key is absent), and a whole-number column refuses a value that is not a number with
// std::invalid_argument before anything is written. `update` rewrites every column from the
// map, so callers pass the complete record.
//
// Each store holds only the configuration and may be used from any thread at once. Each
// operation is one transaction on a connection of its own. A read of a missing row gives none,
// a change or deletion of one changes nothing (the operations report whether a row was there),
// and every database error, constraint failures included, reaches the caller unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config.h"
#include "platform/repositories/base.h"

namespace tavrin::platform {

// `IntegrationProfileRecord`s with `config_json` decoded, ordered by name, and their
// `IntegrationRunRecord`s with `details_json` decoded; a run outlives its profile, with
// `profile_id` null.
class IntegrationProfileRepository {
 public:
  // Holds the application configuration by reference: it lives as long as the application.
  explicit IntegrationProfileRepository(const Config& config) : config_(config) {}
  explicit IntegrationProfileRepository(Config&&) = delete;

  std::vector<OrderedJson> list() const;
  std::optional<OrderedJson> get(int64_t profile_id) const;
  // `name` as passed, `enabled` (1 when absent), `profile_type` ("deployment" when absent),
  // `config_json` (the given map or an empty one).
  int64_t create(const OrderedJson& profile) const;
  bool update(int64_t profile_id, const OrderedJson& profile) const;
  bool remove(int64_t profile_id) const;
  // `profile_id`, `status` and `summary` as passed, `details_json` the given map or an empty one.
  int64_t create_run(const OrderedJson& run) const;
  // Newest first (by the time `created_at` denotes, then id); the profile filter applies
  // whenever an id is given, 0 included.
  std::vector<OrderedJson> list_runs(std::optional<int64_t> profile_id = std::nullopt,
                                     int64_t limit = 100) const;

 private:
  const Config& config_;
};

}  // namespace tavrin::platform
