#include "platform/seeds.h"

#include <string>

#include "platform/passwords.h"
#include "platform/sqlite_helpers.h"
#include "platform/text.h"

namespace tavrin::platform {
namespace {

bool table_empty(Connection& conn, const char* table) {
  return conn.scalar(std::string("SELECT COUNT(*) FROM ") + table).get<int64_t>() == 0;
}

// One seed's inserts are written together, on the initialisation connection.
template <class Fill>
void seed_if_empty(Connection& conn, const char* table, Fill&& fill) {
  write_step(conn, [&] {
    if (table_empty(conn, table)) fill();
  });
}

// Fictional sample messages, segments separated by CR with no trailing CR.
constexpr const char* kOruSample =
    "MSH|^~\\&|SendingApp|SendingFac|ReceivingApp|ReceivingFac|20120411070545||ORU^R01|59689|P|2."
    "3\r"
    "PID|1||MRN4411902^^^&2.16.840.1.113883.19.5&ISO^MR||HARTWELL^EDNA^MAE||19310927|F|||"
    "42 BIRCHWOOD LANE^^MILLBROOK^OH^44101^USA\r"
    "PV1|1|O|OPD^CLINIC^1||||2204^KESSLER^ANNA^^^DR|||||||||||V20120411-17\r"
    "ORC|RE||||||||||2204^KESSLER^ANNA^^^DR\r"
    "OBR|1|ORD70431|LAB93314|CBC^COMPLETE BLOOD COUNT^L|||20120410160227|||||||20120410172000||"
    "2204^KESSLER^ANNA^^^DR||||||20120411070500|||F|||||||||||||||||||85025^CBC^CPT4\r"
    "OBX|1|NM|WBC^White blood cell count^L^6690-2^Leukocytes [#/volume] in Blood^LN||7.0|/nl|"
    "3.8-11.0||||F|||20120410160227|CL^Central Laboratory";

constexpr const char* kAdtSample =
    "MSH|^~\\&|ADTApp|MainHospital|EMR|Clinic|20260313090000||ADT^A01|A01001|P|2.5.1\r"
    "EVN|A01|20260313090000\r"
    "PID|1||MRN20260313^^^MAIN^MR||LINDQVIST^SARA^J||19880621|F\r"
    "PV1|1|I|ER^12^1^MAIN||||3107^ORTEGA^LUIS^^^DR";

}  // namespace

void seed_templates(Connection& conn) {
  seed_if_empty(conn, "templates", [&] {
    const char* sql =
        "INSERT INTO templates (name, category, message_type, hl7_version, content, description) "
        "VALUES (?, ?, ?, ?, ?, ?)";
    conn.execute(sql, "ORU R01 Results Sample", "Results", "ORU^R01", "2.3", kOruSample,
                 "Sample ORU^R01 laboratory result message.");
    conn.execute(sql, "ADT A01 Admit", "ADT", "ADT^A01", "2.5.1", kAdtSample,
                 "Sample ADT admit message.");
  });
}

void seed_users(Connection& conn, const Config& config) {
  seed_if_empty(conn, "users", [&] {
    const std::string configured = config.text("BOOTSTRAP_ADMIN_PASSWORD");
    // Without a configured password the account gets one nobody ever sees; it must be reset
    // by other means before anyone can sign in with it.
    const std::string hash =
        trim_view(configured).empty() ? unusable_password_hash() : hash_password(configured);
    conn.execute(
        "INSERT INTO users (username, password_hash, display_name, role, active, "
        "force_password_change, auth_source) VALUES (?, ?, ?, 'admin', 1, 1, 'local')",
        config.text("BOOTSTRAP_ADMIN_USERNAME"), hash, "Bootstrap Administrator");
  });
}

void seed_alert_rules(Connection& conn) {
  seed_if_empty(conn, "alert_rules", [&] {
    const char* sql =
        "INSERT INTO alert_rules (name, enabled, event_type, severity, channel_id, "
        "destination_name, threshold, window_seconds, notify_in_app, notify_webhook, webhook_url, "
        "notify_email, email_to, route_ids_json) "
        "VALUES (?, 1, ?, ?, NULL, NULL, ?, 0, 1, 0, NULL, 0, NULL, '[]')";
    conn.execute(sql, "Channel errors", "CHANNEL_ERROR", "error", 0);
    conn.execute(sql, "Dead letters", "DEAD_LETTER", "critical", 0);
    conn.execute(sql, "Queued threshold", "QUEUE_THRESHOLD", "warning", 5);
  });
}

void seed_notification_routes(Connection& conn) {
  seed_if_empty(conn, "notification_routes", [&] {
    conn.execute(
        "INSERT INTO notification_routes (name, enabled, route_type, target, config_json) "
        "VALUES (?, 1, 'email', ?, '{}')",
        "Admin inbox", kAdminInboxAddress);
  });
}

void seed_scheduled_jobs(Connection& conn) {
  seed_if_empty(conn, "scheduled_jobs", [&] {
    const char* sql =
        "INSERT INTO scheduled_jobs (name, enabled, job_type, schedule_type, interval_seconds, "
        "cron_expression, config_json, next_run_at) VALUES (?, ?, ?, 'interval', ?, NULL, ?, NULL)";
    conn.execute(sql, "Queue worker", 1, "queue_process", 60, "{\"limit\": 25}");
    conn.execute(sql, "Alert digest", 0, "alert_digest", 3600, "{\"hours\": 24}");
    conn.execute(sql, "Metrics cleanup", 1, "metrics_cleanup", 86400, "{}");
  });
}

void seed_integration_profiles(Connection& conn) {
  seed_if_empty(conn, "integration_profiles", [&] {
    conn.execute(
        "INSERT INTO integration_profiles (name, enabled, profile_type, config_json) "
        "VALUES (?, 1, 'deployment', ?)",
        "Local deployment health",
        "{\"checks\": [{\"type\": \"filesystem\"}, {\"type\": \"auth_providers\"}]}");
  });
}

void run_seeds(Connection& conn, const Config& config) {
  seed_templates(conn);
  // Channels have a seed step that adds nothing.
  seed_users(conn, config);
  seed_alert_rules(conn);
  seed_notification_routes(conn);
  seed_scheduled_jobs(conn);
  seed_integration_profiles(conn);
}

}  // namespace tavrin::platform
