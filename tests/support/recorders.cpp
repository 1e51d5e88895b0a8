/*
 * Gathers what the services recorded into plain vectors a test can compare, audit rows from the
 * repository and events from a subscriber's queue.
 */
#include "support/recorders.h"

#include "platform/repositories/audit_repository.h"

namespace tavrin::testing {

std::vector<platform::OrderedJson> audits_of(const platform::Config& config,
                                             const std::string& action) {
  platform::AuditFilters filters;
  filters.action = action;
  const auto items = platform::AuditRepository(config).list(filters, -1).items;
  std::vector<platform::OrderedJson> out;
  // The repository lists newest first, and its action filter is a partial match.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    // A filter of "login" would also let "login_failed" through.
    if (it->value("action", "") != action) continue;
    platform::OrderedJson row = *it;
    row["parsed"] = platform::parse_json_or_discarded(row.value("details", ""));
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<platform::OrderedJson> take_events(platform::SubscriberQueue& queue,
                                               std::string_view type) {
  std::vector<platform::OrderedJson> out;
  while (auto event = queue.try_get()) {
    // An event without a "type" reads as "", so it is kept only when no type is asked for.
    if (type.empty() || (**event).value("type", "") == type) out.push_back(**event);
  }
  return out;
}

}  // namespace tavrin::testing
