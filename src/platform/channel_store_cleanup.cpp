/*
 * Plans and applies a one-time tidying of the stored channels: old listener aliases become
 * "listener", and of the channels that share name, direction and endpoint the newest stays,
 * together with those that still have queue items waiting. `plan_channel_store_cleanup` gathers
 * the findings as JSON; `run_channel_store_cleanup` takes that plan, records a dry-run audit row
 * and, when asked to apply, backs up the database before it changes rows inside a savepoint. The
 * `schema_migrations` row written with the changes makes later runs return "skipped". Name
 * variants and unmatched workspace files are reported and audited but not altered.
 */
#include "platform/channel_store_cleanup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/connection_pool.h"
#include "platform/json_values.h"
#include "platform/repositories/base.h"
#include "platform/repositories/channel_repository.h"
#include "platform/sqlite_helpers.h"
#include "platform/text.h"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kConnectionFileSuffix = ".connection.json";
constexpr std::string_view kLocalStorageNote =
    "Copies of the channel list kept in browser storage are reconciled by the front end when it "
    "reads them; the backend does not change browser storage.";

bool is_listener_source(const std::string& lowered) { return is_listener_source_type(lowered); }

// The old listener aliases and the type each stands for.
std::optional<std::string> normalized_source_type(const std::string& stored) {
  // Trimming and lowering serve the comparison alone: "Listener" or " listener " counts as the new
  // type already and yields nothing, so that spelling stays in the store.
  const std::string key = to_lower(trim(stored));
  if (key != "listener" && is_listener_source_type(key)) return std::string("listener");
  return std::nullopt;
}

// Host "peer" and port 2575 give "peer:2575". When both read as empty the result is ":", the value
// by which the plan knows a channel without an endpoint.
std::string endpoint_of(const OrderedJson& config) {
  return member_as_text(config, "host") + ":" + member_as_text(config, "port");
}

// A channel as the plan sees it.
struct PlannedChannel {
  int64_t id = 0;
  std::string name;
  std::string source_type;
  std::string direction;
  std::string endpoint;
  std::string created_at;
  // Zero until the plan fills it from the queue; above zero it keeps a duplicate from being
  // removed.
  int64_t waiting_queue_items = 0;
};

PlannedChannel planned_channel(const OrderedJson& channel) {
  PlannedChannel out;
  out.id = channel["id"].get<int64_t>();
  out.name = json_as_text(channel["name"]);
  out.source_type = json_as_text(channel["source_type"]);
  out.created_at = json_as_text(channel["created_at"]);
  const std::string lowered = to_lower(out.source_type);
  // A source type of "any" counts as inbound for direction and endpoint, although it is no
  // listener alias and is not normalised.
  const bool inbound = is_listener_source(lowered) || lowered == "any";
  out.direction = inbound ? "inbound" : "outbound";
  if (inbound) {
    out.endpoint = endpoint_of(channel["source_config"]);
    return out;
  }
  // The first destination that talks to a peer over MLLP or HTTP names the endpoint; a channel
  // without one falls back to its own destination configuration.
  for (const auto& destination : channel["destinations"]) {
    const std::string type = to_lower(json_as_text(destination["destination_type"]));
    // These are substring tests, so "https" counts as well. The first match decides even if its
    // host and port are empty: the endpoint is then ":" and the fallback below is not tried.
    if (type.find("mllp") != std::string::npos || type.find("llp") != std::string::npos ||
        type.find("http") != std::string::npos) {
      out.endpoint = endpoint_of(destination["destination_config"]);
      return out;
    }
  }
  out.endpoint = endpoint_of(channel["destination_config"]);
  return out;
}

// Queue items still to be delivered ("queued", "retry", "processing") per channel.
std::map<int64_t, int64_t> waiting_queue_items(const Config& config) {
  return db_session(
      config,
      [](Connection& conn) {
        std::map<int64_t, int64_t> counts;
        for (const auto& row :
             conn.query("SELECT channel_id, COUNT(*) AS n FROM message_queue "
                        "WHERE status IN ('queued', 'retry', 'processing') GROUP BY channel_id")) {
          // GROUP BY gathers rows without a channel id under a NULL key; they belong to no channel
          // and are left out. A channel absent from the map has nothing waiting.
          if (row["channel_id"].is_number_integer()) {
            counts[row["channel_id"].get<int64_t>()] = row["n"].get<int64_t>();
          }
        }
        return counts;
      },
      DbSession::Mode::read);
}

// Sorts the connection files under the workspace folder into those that belong to a stored
// channel, by id or by name, and those that do not. Both lists are present even when no folder is
// configured or it does not exist, so `summary_of` can take their sizes without a check.
OrderedJson workspace_files(const Config& config, const std::vector<PlannedChannel>& channels) {
  OrderedJson result = OrderedJson::object();
  result["matched"] = OrderedJson::array();
  result["stale_unmatched"] = OrderedJson::array();
  if (!config.has("WORKSPACE_DIR")) return result;
  const std::string dir = config.text("WORKSPACE_DIR");
  std::error_code error;
  if (dir.empty() || !fs::is_directory(dir, error)) return result;

  std::vector<std::string> relative_paths;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, error);
  if (error) throw std::system_error(error, "cannot read the workspace folder");
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) throw std::system_error(error, "cannot read the workspace folder");
    const std::string file_name = it->path().filename().string();
    // The length test must come first, because the subtraction is unsigned and would wrap for a
    // name shorter than the 16-character suffix. "lab.connection.json" has 19 characters, so its
    // comparison starts at position 3.
    if (file_name.size() < kConnectionFileSuffix.size() ||
        file_name.compare(file_name.size() - kConnectionFileSuffix.size(),
                          kConnectionFileSuffix.size(), kConnectionFileSuffix) != 0) {
      continue;
    }
    if (!it->is_regular_file(error)) continue;
    relative_paths.push_back(fs::relative(it->path(), dir).generic_string());
  }
  // Directory iteration has no promised order; sorting gives the same plan for the same files.
  std::sort(relative_paths.begin(), relative_paths.end());

  // Ids are held as text because a file's `channelId` may carry a prefix and is compared as a
  // string.
  std::set<std::string> channel_ids;
  std::set<std::string> channel_names;
  for (const auto& channel : channels) {
    channel_ids.insert(std::to_string(channel.id));
    channel_names.insert(to_lower(trim(channel.name)));
  }
  for (const auto& relative : relative_paths) {
    const OrderedJson record = read_json_object_file(fs::path(dir) / relative);
    const std::string channel_id = trim(member_as_text(record, "channelId"));
    std::string name = member_as_text(record, "name");
    // A file that gives no name is known by its file name without the suffix:
    // "lab.connection.json" becomes "lab".
    if (name.empty()) {
      const std::string file_name = fs::path(relative).filename().string();
      name = file_name.substr(0, file_name.size() - kConnectionFileSuffix.size());
    }
    name = to_lower(trim(name));
    // The part after the last dash is tried as an id too: "site-a-12" gives "12" and matches
    // channel 12. An id that is empty or ends in a dash leaves an empty tail, which equals no
    // channel id.
    const size_t dash = channel_id.rfind('-');
    const std::string id_tail =
        dash == std::string::npos ? channel_id : channel_id.substr(dash + 1);
    // One of the three is enough, so a file whose id belongs to no stored channel still matches
    // through its name.
    const bool matched = channel_ids.count(channel_id) > 0 || channel_ids.count(id_tail) > 0 ||
                         channel_names.count(name) > 0;
    OrderedJson entry = OrderedJson::object();
    entry["path"] = relative;
    entry["channelId"] = channel_id;
    // This is the compared form of the name, trimmed and lower-case, not the spelling in the file.
    entry["name"] = name;
    result[matched ? "matched" : "stale_unmatched"].push_back(std::move(entry));
  }
  return result;
}

OrderedJson id_list(const std::vector<int64_t>& ids) {
  OrderedJson list = OrderedJson::array();
  for (const int64_t id : ids) list.push_back(id);
  return list;
}

// Reduces the plan to counts, plus the source type distribution in full, for the audit rows, the
// marker and the report. `duplicates_removed` adds up the planned removals; retained duplicates
// are not in it.
OrderedJson summary_of(const OrderedJson& plan) {
  int64_t removed = 0;
  for (const auto& group : plan["duplicate_groups"]) removed += group["remove_channel_ids"].size();
  OrderedJson summary = OrderedJson::object();
  summary["migration_id"] = plan["migration_id"];
  summary["channel_count"] = plan["channel_count"];
  summary["source_type_normalizations"] = plan["source_type_normalizations"].size();
  summary["source_type_distribution"] = plan["source_type_distribution"];
  summary["duplicate_groups"] = plan["duplicate_groups"].size();
  summary["duplicates_removed"] = removed;
  summary["name_variants"] = plan["name_variants"].size();
  summary["workspace_matched"] = plan["workspace_files"]["matched"].size();
  summary["workspace_stale"] = plan["workspace_files"]["stale_unmatched"].size();
  return summary;
}

// UTC as 16 characters without colons or spaces, so backup names sort by time; the 32 bytes hold
// that and its terminator.
std::string backup_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// A new, empty file readable by its owner alone: the backup holds every message of the store.
// A name already taken (two runs within one second) gets a counter appended.
fs::path create_backup_file(const std::string& base) {
  for (int attempt = 0;; ++attempt) {
    const std::string candidate = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    if (create_private_file(candidate)) return candidate;
    // The names tried are the bare base and then "-1" to "-100", 101 in all. A failure other than
    // a taken name ends the loop at once, since `create_private_file` throws it.
    if (attempt >= 100) {
      throw std::system_error(EEXIST, std::generic_category(),
                              "cannot create the database backup " + candidate);
    }
  }
}

// Copies the whole database into a new private file beside it with SQLite's online backup,
// after folding the write-ahead log into the file. Only committed data is copied, whatever other
// connections hold open.
std::string back_up_database(const std::string& database_path) {
  // Created before the try block, so that when no file could be made the handler has nothing to
  // remove.
  const fs::path backup = create_backup_file(database_path + ".pre-a6b-" + backup_stamp());
  try {
    Connection source = get_connection(database_path);
    try {
      source.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const DatabaseError&) {
      // A reader elsewhere may keep the log from being truncated; the backup reads through it.
    }
    // SQLite accepts an empty file as an empty database, so the copy is written into the file that
    // is already private to its owner.
    Connection target(backup.string());
    sqlite3_backup* copy = sqlite3_backup_init(target.handle(), "main", source.handle(), "main");
    if (copy == nullptr) throw_database_error(target.handle(), sqlite3_errcode(target.handle()));
    // A page count of -1 copies everything in one step, and SQLITE_DONE is then the success code.
    // `sqlite3_backup_finish` must run even after a failed step, to free the backup object, so
    // both results are collected before either is checked; the step's error goes first because it
    // is the cause.
    const int stepped = sqlite3_backup_step(copy, -1);
    const int finished = sqlite3_backup_finish(copy);
    if (stepped != SQLITE_DONE) throw DatabaseError(stepped, sqlite3_errstr(stepped));
    if (finished != SQLITE_OK) throw_database_error(target.handle(), finished);
    target.close();
    source.close();
    ::chmod(backup.c_str(), 0600);
  } catch (...) {
    // A partial copy must not pass for a backup. Unwinding has already destroyed both connections
    // here, so the file can go; a failed removal is ignored to let the first error through.
    std::error_code ignored;
    fs::remove(backup, ignored);
    throw;
  }
  return backup.string();
}

// Writes on the caller's connection, so the row is committed or undone together with the change it
// describes.
void audit_on(Connection& conn, std::string_view action, const OrderedJson& details) {
  conn.execute("INSERT INTO audit_log (action, details, actor) VALUES (?, ?, 'system')", action,
               to_json_text(details));
}

constexpr std::string_view kCreateMarkerTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations (migration_id TEXT PRIMARY KEY, "
    "applied_at TIMESTAMP NOT NULL, details TEXT)";

}  // namespace

OrderedJson plan_channel_store_cleanup(const Config& config) {
  const std::vector<OrderedJson> records = ChannelRepository(config).list();
  const std::map<int64_t, int64_t> waiting = waiting_queue_items(config);
  std::vector<PlannedChannel> channels;
  channels.reserve(records.size());
  for (const auto& record : records) {
    PlannedChannel channel = planned_channel(record);
    // A channel without an entry keeps its count of zero.
    if (const auto it = waiting.find(channel.id); it != waiting.end()) {
      channel.waiting_queue_items = it->second;
    }
    channels.push_back(std::move(channel));
  }

  OrderedJson plan = OrderedJson::object();
  plan["migration_id"] = kChannelStoreCleanupId;
  plan["channel_count"] = channels.size();

  OrderedJson normalizations = OrderedJson::array();
  OrderedJson distribution = OrderedJson::object();
  for (const auto& channel : channels) {
    // The entry keeps the stored spelling as "from"; the apply step reads "to" and "channel_id"
    // from it and stores the whole entry as audit details.
    if (const auto target = normalized_source_type(channel.source_type)) {
      OrderedJson entry = OrderedJson::object();
      entry["channel_id"] = channel.id;
      entry["name"] = channel.name;
      entry["from"] = channel.source_type;
      entry["to"] = *target;
      normalizations.push_back(std::move(entry));
    }
    // Counts the types as stored, before normalisation and with case kept: "listener", "Listener",
    // "listener" give 2 and 1. A type met for the first time reads as null and starts at 1.
    auto& count = distribution[channel.source_type];
    count = count.is_null() ? 1 : count.get<int64_t>() + 1;
  }
  plan["source_type_normalizations"] = std::move(normalizations);
  plan["source_type_distribution"] = std::move(distribution);

  // Duplicates share name (trimmed, any case), direction and endpoint. A channel without any
  // endpoint says nothing about where it delivers, so it is never taken for another's copy.
  std::vector<std::string> group_order;
  // The pointers lead into `channels`, which must not grow or be reordered from here on.
  // `group_order` keeps the order in which keys first appear, which the map, sorted by key, would
  // lose.
  std::map<std::string, std::vector<const PlannedChannel*>> groups;
  for (const auto& channel : channels) {
    if (channel.endpoint == ":") continue;
    // A channel " Lab " that listens on host "peer", port 2575, gets the key
    // "lab|inbound|peer:2575". The endpoint is compared as spelled, so "Peer" would form another
    // group.
    const std::string key =
        to_lower(trim(channel.name)) + "|" + channel.direction + "|" + channel.endpoint;
    auto& members = groups[key];
    if (members.empty()) group_order.push_back(key);
    members.push_back(&channel);
  }
  OrderedJson duplicate_groups = OrderedJson::array();
  for (const auto& key : group_order) {
    auto members = groups[key];
    if (members.size() < 2) continue;
    // Oldest first, so the last member is the one to keep. `created_at` is compared as text, where
    // an empty value sorts first, and equal times fall back to the id: if 9 is the oldest and 4
    // and 7 share a later time, the order is 9, 4, 7 and channel 7 stays.
    std::stable_sort(members.begin(), members.end(),
                     [](const PlannedChannel* a, const PlannedChannel* b) {
                       if (a->created_at != b->created_at) return a->created_at < b->created_at;
                       return a->id < b->id;
                     });
    const PlannedChannel& kept = *members.back();
    std::vector<int64_t> removed;
    std::vector<int64_t> retained;
    std::vector<int64_t> member_ids;
    for (const PlannedChannel* member : members) {
      member_ids.push_back(member->id);
      // Queue items of the kept channel play no part. If 9 has two items waiting in the example
      // above, 9 is retained and 4 alone is removed.
      if (member == &kept) continue;
      // Removing the channel would delete deliveries still owed to a peer.
      (member->waiting_queue_items > 0 ? retained : removed).push_back(member->id);
    }
    OrderedJson entry = OrderedJson::object();
    entry["key"] = key;
    entry["name"] = kept.name;
    entry["direction"] = kept.direction;
    entry["endpoint"] = kept.endpoint;
    entry["keep_channel_id"] = kept.id;
    entry["remove_channel_ids"] = id_list(removed);
    entry["member_channel_ids"] = id_list(member_ids);
    // Present only when a member was retained, which is why the apply step looks the key up
    // instead of indexing it. A group whose other members are all retained is still listed, with
    // an empty removal list.
    if (!retained.empty()) entry["retained_channel_ids"] = id_list(retained);
    duplicate_groups.push_back(std::move(entry));
  }
  plan["duplicate_groups"] = std::move(duplicate_groups);

  // Finds names that differ only in case or outer spaces, whatever their direction and endpoint.
  // The set holds the spellings as stored: "Lab" and "LAB " make a variant, while two channels
  // both called "Lab" leave one spelling and are passed over.
  std::map<std::string, std::pair<std::set<std::string>, std::vector<int64_t>>> by_casefold;
  for (const auto& channel : channels) {
    auto& [names, ids] = by_casefold[to_lower(trim(channel.name))];
    names.insert(channel.name);
    ids.push_back(channel.id);
  }
  OrderedJson variants = OrderedJson::array();
  for (const auto& [casefold, entry] : by_casefold) {
    if (entry.first.size() < 2) continue;
    OrderedJson variant = OrderedJson::object();
    variant["casefold_name"] = casefold;
    variant["distinct_names"] = OrderedJson(entry.first);
    variant["channel_ids"] = id_list(entry.second);
    variants.push_back(std::move(variant));
  }
  plan["name_variants"] = std::move(variants);

  std::vector<const PlannedChannel*> inventory_order;
  for (const auto& channel : channels) inventory_order.push_back(&channel);
  // The id breaks ties between equal names, so the inventory has one fixed order.
  std::stable_sort(inventory_order.begin(), inventory_order.end(),
                   [](const PlannedChannel* a, const PlannedChannel* b) {
                     const std::string la = to_lower(a->name);
                     const std::string lb = to_lower(b->name);
                     if (la != lb) return la < lb;
                     return a->id < b->id;
                   });
  OrderedJson inventory = OrderedJson::array();
  for (const PlannedChannel* channel : inventory_order) {
    OrderedJson entry = OrderedJson::object();
    entry["id"] = channel->id;
    entry["name"] = channel->name;
    entry["direction"] = channel->direction;
    entry["endpoint"] = channel->endpoint;
    entry["source_type"] = channel->source_type;
    inventory.push_back(std::move(entry));
  }
  plan["name_inventory"] = std::move(inventory);
  // Files are matched against all channels in the plan, those marked for removal included, so the
  // file of a duplicate about to go counts as matched.
  plan["workspace_files"] = workspace_files(config, channels);
  plan["localstorage_note"] = kLocalStorageNote;
  return plan;
}

// Returns a report whose status is "skipped", "dry_run" or "applied"; a failure comes out as an
// exception. A dry run also writes: it creates the marker table and adds an audit row.
OrderedJson run_channel_store_cleanup(const Config& config, bool apply) {
  const std::string database_path = config.text("DATABASE_PATH");
  // A pooled connection: handing it back keeps the file open, so the end of the run does not
  // checkpoint the log. Without the search index, whose locks its writes need not take.
  ConnectionPool::Lease lease = config.database().pool().acquire(/*attached=*/false);
  Connection& conn = lease.connection();
  // The table is looked for first because the query would fail without it. The table alone does
  // not count as applied: a dry run creates it but adds no marker row, so a later run can still
  // apply.
  if (has_table(conn, "schema_migrations") &&
      conn.query_one("SELECT 1 FROM schema_migrations WHERE migration_id = ?",
                     kChannelStoreCleanupId)) {
    OrderedJson report = OrderedJson::object();
    report["status"] = "skipped";
    report["reason"] = "already_applied";
    report["migration_id"] = kChannelStoreCleanupId;
    return report;
  }

  OrderedJson plan;
  try {
    plan = plan_channel_store_cleanup(config);
  } catch (...) {
    // The marker table exists after any run, also one that could not plan.
    try {
      conn.exec(kCreateMarkerTable);
    } catch (const DatabaseError&) {
      // The planning error is the one to report.
    }
    throw;
  }
  OrderedJson summary = summary_of(plan);
  std::vector<int64_t> removed_ids;
  for (const auto& group : plan["duplicate_groups"]) {
    for (const auto& id : group["remove_channel_ids"]) removed_ids.push_back(id.get<int64_t>());
  }
  // Retained duplicates, name variants and stale files lead to audit rows alone, so they call for
  // no backup.
  const bool changes_something =
      !plan["source_type_normalizations"].empty() || !removed_ids.empty();

  // The marker table and the dry run's row. They commit on their own when a backup is to be made
  // after them (so the backup holds them) or nothing is applied; otherwise the application below
  // joins their transaction, and a failing application still leaves them committed.
  conn.exec("BEGIN IMMEDIATE");
  try {
    conn.exec(kCreateMarkerTable);
    audit_on(conn, "A6B_MIGRATION_DRYRUN", summary);
    if (!apply || changes_something) conn.exec("COMMIT");
  } catch (...) {
    // SQLite ends the transaction by itself on some errors; a ROLLBACK would then fail and hide
    // the original one.
    if (conn.in_transaction()) conn.exec("ROLLBACK");
    throw;
  }
  if (!apply) {
    OrderedJson report = OrderedJson::object();
    report["status"] = "dry_run";
    report["plan"] = plan;
    report["summary"] = summary;
    return report;
  }

  // Stays JSON null in the marker, the audit row and the report when there was nothing to back up.
  OrderedJson backup = nullptr;
  if (changes_something) backup = back_up_database(database_path);

  // A transaction is still open here only when the plan changes no channel. The savepoint then
  // separates the application from the dry run's row, which must survive a failure.
  if (!conn.in_transaction()) conn.exec("BEGIN IMMEDIATE");
  conn.exec("SAVEPOINT a6b_apply");
  try {
    conn.exec(kCreateMarkerTable);
    // Normalisation comes before removal and the plan treats them separately, so a duplicate with
    // an old alias is updated, audited and then deleted.
    for (const auto& entry : plan["source_type_normalizations"]) {
      conn.execute(
          "UPDATE channels SET source_type = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
          entry["to"].get<std::string>(), entry["channel_id"].get<int64_t>());
      audit_on(conn, "A6B_MIGRATION_SOURCE_TYPE_NORMALIZED", entry);
    }
    for (const auto& group : plan["duplicate_groups"]) {
      // What a row about one member of the group says: the member, the channel kept, the group.
      const auto member_details = [&group](const char* member_key, const OrderedJson& id) {
        OrderedJson details = OrderedJson::object();
        details[member_key] = id;
        details["kept_channel_id"] = group["keep_channel_id"];
        details["name"] = group["name"];
        details["direction"] = group["direction"];
        details["endpoint"] = group["endpoint"];
        return details;
      };
      for (const auto& removed : group["remove_channel_ids"]) {
        conn.execute("DELETE FROM channels WHERE id = ?", removed.get<int64_t>());
        OrderedJson details = member_details("removed_channel_id", removed);
        // A planned removal makes `changes_something` true, so this is the path of a finished
        // backup and not null.
        details["reversible_via_backup"] = backup;
        audit_on(conn, "A6B_MIGRATION_DEDUPE_REMOVED", details);
      }
      if (const auto it = group.find("retained_channel_ids"); it != group.end()) {
        for (const auto& retained : *it) {
          OrderedJson details = member_details("retained_channel_id", retained);
          details["reason"] = "queue_items_pending";
          audit_on(conn, "A6B_MIGRATION_DEDUPE_RETAINED", details);
        }
      }
    }
    for (const auto& file : plan["workspace_files"]["stale_unmatched"]) {
      audit_on(conn, "A6B_MIGRATION_WORKSPACE_STALE", file);
    }
    for (const auto& variant : plan["name_variants"]) {
      audit_on(conn, "A6B_MIGRATION_NAME_VARIANT", variant);
    }
    conn.exec("PRAGMA user_version = " + std::to_string(kChannelStoreCleanupUserVersion));
    OrderedJson marker = summary;
    marker["backup"] = backup;
    // `migration_id` is the primary key, so if another run has added the marker since the check at
    // the top, this insert fails and the changes made here are undone.
    conn.execute(
        "INSERT INTO schema_migrations (migration_id, applied_at, details) VALUES (?, ?, ?)",
        kChannelStoreCleanupId, utc_now_iso(), to_json_text(marker));
    OrderedJson applied = summary;
    applied["backup"] = backup;
    applied["removed_channel_ids"] = id_list(removed_ids);
    audit_on(conn, "A6B_MIGRATION_APPLIED", applied);
    conn.exec("RELEASE a6b_apply");
    conn.exec("COMMIT");
  } catch (...) {
    // Only the application is undone; what came before it in the transaction commits.
    if (conn.in_transaction()) {
      try {
        // ROLLBACK TO undoes the work but leaves the savepoint standing, so RELEASE drops it
        // before the commit. If the COMMIT above was what failed, the savepoint is already gone:
        // this statement throws, and the whole transaction is left to the return of the
        // connection.
        conn.exec("ROLLBACK TO a6b_apply");
        conn.exec("RELEASE a6b_apply");
        conn.exec("COMMIT");
      } catch (const DatabaseError&) {
        // Handing the connection back rolls back what is left.
      }
    }
    throw;
  }

  // Plan and summary describe the store before the changes: the distribution still counts the old
  // aliases and the inventory still lists the removed channels.
  OrderedJson report = OrderedJson::object();
  report["status"] = "applied";
  report["migration_id"] = kChannelStoreCleanupId;
  report["backup"] = backup;
  report["summary"] = summary;
  report["removed_channel_ids"] = id_list(removed_ids);
  report["plan"] = plan;
  return report;
}

}  // namespace tavrin::platform
