// The rows a new database starts with. Each seed fills its table only while the table is empty,
// at every start, so an emptied seeded table is filled again at the next start. The rows belong
// to later subsystems (templates, the bootstrap administrator, alert rules, notification routes,
// scheduled jobs, the diagnostics profile); they are plain data here.
#pragma once

#include "platform/config.h"
#include "platform/sqlite.h"

namespace tavrin::platform {

// Runs every seed on the initialisation connection, in order, each in a write step of its own
// (`write_step`): its own commit, or a savepoint of the transaction open on the connection.
void run_seeds(Connection& conn, const Config& config);

void seed_templates(Connection& conn);
void seed_users(Connection& conn, const Config& config);
void seed_alert_rules(Connection& conn);
void seed_notification_routes(Connection& conn);
void seed_scheduled_jobs(Connection& conn);
void seed_integration_profiles(Connection& conn);

// The mailbox the seeded "Admin inbox" route targets.
inline constexpr const char* kAdminInboxAddress = "admin@localhost";

}  // namespace tavrin::platform
