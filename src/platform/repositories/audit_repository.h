// The reader of the audit log (its writer is `log_audit`): `AuditEntry` rows, newest first.
//
// Holds only the configuration; may be used from any thread at once. Each operation is one
// transaction on a connection of its own; SQLite's locking orders concurrent writers. A read of
// a missing row gives none, a change of one changes nothing, and every database error,
// constraint failures included, reaches the caller unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/config.h"
#include "platform/repositories/base.h"

namespace tavrin::platform {

// Empty filters are skipped. `action` and `actor` match as substrings (LIKE, as for messages);
// `search` matches a substring of `details`, `action` or `actor`; the dates compare by calendar
// date of `created_at`.
struct AuditFilters {
  std::string action{};
  std::string actor{};
  std::string search{};
  std::string date_from{};
  std::string date_to{};
};

class AuditRepository {
 public:
  // Holds the application configuration by reference: it lives as long as the application.
  explicit AuditRepository(const Config& config) : config_(config) {}
  explicit AuditRepository(Config&&) = delete;

  PagedResult list(const AuditFilters& filters = {}, int64_t limit = 200, int64_t offset = 0) const;
  std::vector<OrderedJson> export_rows(const AuditFilters& filters = {}) const;
  // The number of audit rows.
  int64_t count() const;

 private:
  const Config& config_;
};

}  // namespace tavrin::platform
