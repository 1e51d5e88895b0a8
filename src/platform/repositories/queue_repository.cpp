/*
 * Builds and runs the SQL behind the queue in the `message_queue` table. An item goes in as
 * queued, is listed by `due_items`, is taken with `lock`, and leaves delivery through `complete`,
 * `reschedule`, `dead_letter` or `release`. Those four share two SQL fragments: one matches the
 * row by id and claim, the other clears the claim and stamps the change, so the caller must keep
 * the claim that `lock` gave it and pass it back. `recover_stale` takes over when that outcome
 * never comes. Methods that return whole rows decode `context_json` only after their query has
 * run.
 */
#include "platform/repositories/queue_repository.h"

#include <algorithm>
#include <chrono>

namespace tavrin::platform {
namespace {

constexpr DbSession::Mode kRead = DbSession::Mode::read;

constexpr int64_t kDefaultMaxAttempts = 3;
constexpr int64_t kDefaultRetryIntervalMs = 60000;
constexpr int64_t kDefaultPriority = 100;
// Bounds how long one recovery holds its write transaction. A larger backlog takes several calls:
// 600 stale items go as 250, 250 and 100.
constexpr int64_t kStaleRecoveryBatch = 250;

// When an item may be delivered, as a normalised time: its available time, else its creation
// time.
const std::string& available_time() {
  // Built once, on the first call; C++ makes the initialisation of a local static safe between
  // threads. The reference stays valid for the life of the program.
  static const std::string expression =
      "COALESCE(" + sql_time("available_at") + ", " + sql_time("created_at") + ")";
  return expression;
}

// The condition of every change made on behalf of a claim: the item is still in delivery under
// that very claim (time and owner, null-safe). Parameters: id, claim time, owner.
constexpr std::string_view kClaimHeld =
    " WHERE id = ? AND status = 'processing' AND locked_at IS ? AND processing_owner IS ?";

// The columns every change of status writes besides its own: the claim released and the change
// stamped.
constexpr std::string_view kReleaseClaim =
    "locked_at = NULL, processing_owner = NULL, updated_at = CURRENT_TIMESTAMP";

// Replaces the stored JSON text with its parsed value, with an empty object as the fallback. Apply
// it once per row, since the column no longer holds the stored text afterwards.
OrderedJson decode(OrderedJson row) {
  row["context_json"] = json_load(row["context_json"], OrderedJson::object());
  return row;
}

// Lets a lookup that found no row pass through as none, so `get` needs no check of its own.
std::optional<OrderedJson> decode(std::optional<OrderedJson> row) {
  if (row) *row = decode(std::move(*row));
  return row;
}

std::vector<OrderedJson> decode_all(std::vector<OrderedJson> rows) {
  for (auto& row : rows) row = decode(std::move(row));
  return rows;
}

// A number of the item, or `fallback` when it is absent, empty or 0.
int64_t whole_or(const OrderedJson& item, std::string_view key, int64_t fallback) {
  // A stored 0 cannot be asked for where the fallback is not 0: `max_attempts` 0 becomes 3 and
  // `priority` 0 becomes 100. For `attempts` the fallback is itself 0, so nothing changes there.
  const auto value = whole_number(field(item, key), key);
  return value && *value != 0 ? *value : fallback;
}

// The same rule for fractions: a `jitter_ratio` of 0 takes the configured ratio and does not turn
// jitter off.
double real_or(const OrderedJson& item, std::string_view key, double fallback) {
  const auto value = real_number(field(item, key), key);
  return value && *value != 0.0 ? *value : fallback;
}

std::string seconds_ago_iso(int64_t seconds) {
  return utc_iso(Clock::now() - std::chrono::seconds(seconds));
}

// Both sides go through a time conversion because the texts may differ in form. The id settles
// ties between claims of the same time, so a limited batch is picked in a fixed order.
std::string stale_sql() {
  return "SELECT * FROM message_queue WHERE status = 'processing' AND " + sql_time("locked_at") +
         " <= datetime(?) ORDER BY " + sql_time("locked_at") + ", id LIMIT ?";
}

// Works on the caller's connection, so that `recover_stale` can select and change rows inside one
// transaction while `stale_processing_items` only reads.
std::vector<OrderedJson> select_stale(Connection& conn, int64_t lock_timeout_seconds,
                                      int64_t limit) {
  // A time-out of 0 or less counts as 1 second; otherwise the cutoff would be now or later and
  // would take in claims made a moment ago. With 60, a claim made at 12:00:00 is stale from
  // 12:01:00.
  const std::string cutoff = seconds_ago_iso(std::max<int64_t>(1, lock_timeout_seconds));
  return conn.query(stale_sql(), cutoff, limit);
}

// Unlike `whole_or` this keeps a 0 and falls back only when the column holds no integer, null
// included.
int64_t integer_or(const OrderedJson& value, int64_t fallback) {
  return value.is_number_integer() ? value.get<int64_t>() : fallback;
}

}  // namespace

int64_t QueueRepository::enqueue(const OrderedJson& item) const {
  OrderedJson strategy = field(item, "backoff_strategy");
  if (is_empty_value(strategy)) strategy = config_.text("QUEUE_DEFAULT_BACKOFF_STRATEGY");
  OrderedJson available_at = field(item, "available_at");
  // Due at once, by the process clock that every due check reads (not the database's own, which
  // a settable clock cannot move).
  if (is_empty_value(available_at)) available_at = utc_now_iso();
  // Bound by position, so the order must follow the column list of the INSERT. There are 18 values
  // for 19 columns, because `status` is the literal 'queued' between the seventh and eighth. They
  // are worked out before the session opens, so a value that is refused stops the call before any
  // database work.
  const SqlParams values = {
      field(item, "channel_id"),
      field(item, "destination_id"),
      field(item, "source_message_id"),
      field(item, "destination_name"),
      field(item, "destination_type"),
      field(item, "payload_message"),
      json_column_text(field(item, "context_json"), "{}"),
      available_at,
      whole_or(item, "attempts", 0),
      whole_or(item, "max_attempts", kDefaultMaxAttempts),
      whole_or(item, "retry_interval_ms", kDefaultRetryIntervalMs),
      whole_or(item, "priority", kDefaultPriority),
      strategy,
      real_or(item, "backoff_multiplier", config_.number("QUEUE_DEFAULT_BACKOFF_MULTIPLIER")),
      whole_or(item, "max_retry_interval_ms",
               config_.integer("QUEUE_DEFAULT_MAX_RETRY_INTERVAL_MS")),
      real_or(item, "jitter_ratio", config_.number("QUEUE_DEFAULT_JITTER_RATIO")),
      field(item, "expires_at"),
      field(item, "last_error"),
  };
  return db_session(config_, [&](Connection& conn) {
    execute_params(conn,
                   "INSERT INTO message_queue (channel_id, destination_id, source_message_id, "
                   "destination_name, destination_type, payload_message, context_json, status, "
                   "available_at, attempts, max_attempts, retry_interval_ms, priority, "
                   "backoff_strategy, backoff_multiplier, max_retry_interval_ms, jitter_ratio, "
                   "expires_at, last_error) VALUES (?, ?, ?, ?, ?, ?, ?, 'queued', "
                   "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   values);
    // The row id belongs to this connection, so it has to be read here, before the session ends;
    // an insert on another connection cannot change it.
    return conn.last_insert_rowid();
  });
}

std::optional<OrderedJson> QueueRepository::get(int64_t item_id) const {
  return decode(db_session(
      config_,
      [&](Connection& conn) {
        return conn.query_one("SELECT * FROM message_queue WHERE id = ?", item_id);
      },
      kRead));
}

PagedResult QueueRepository::list(std::string_view status, int64_t limit, int64_t offset) const {
  SqlConditions where;
  if (!status.empty()) where.add("status = ?", {std::string(status)});
  // Work in delivery is shown first and finished items last. Ties end with the newest id, whereas
  // `due_items` ends with the oldest, because this order is for display and that one for delivery.
  const std::string order =
      " ORDER BY CASE status WHEN 'processing' THEN 0 WHEN 'retry' THEN 1 WHEN 'queued' THEN 2 "
      "ELSE 3 END, priority DESC, " +
      available_time() + ", id DESC";
  return db_session(
      config_,
      [&](Connection& conn) {
        // The paging values go into a copy: the count below reuses `where.params`, whose statement
        // has no placeholders for a limit and an offset.
        SqlParams params = where.params;
        params.emplace_back(limit);
        params.emplace_back(offset);
        PagedResult page;
        page.items = decode_all(query_rows(
            conn, "SELECT * FROM message_queue" + where.where() + order + " LIMIT ? OFFSET ?",
            params));
        // Counted in the same session as the page and without its limit, so 30 matches read with a
        // limit of 10 give 10 items and a total of 30.
        page.total =
            query_scalar(conn, "SELECT COUNT(*) FROM message_queue" + where.where(), where.params)
                .get<int64_t>();
        return page;
      },
      kRead);
}

std::vector<OrderedJson> QueueRepository::due_items(int64_t limit) const {
  const std::string now = utc_now_iso();
  return decode_all(db_session(
      config_,
      [&](Connection& conn) {
        // `?1` is bound once and used twice, so an item without an available time compares now
        // with now and is due. Priority outranks waiting time: an item of priority 100 due a
        // minute ago comes before one of priority 50 due an hour ago. Nothing is claimed here, so
        // a caller must still win `lock` for each item.
        return conn.query(
            "SELECT * FROM message_queue WHERE status IN ('queued', 'retry') AND "
            "COALESCE(" +
                sql_time("available_at") +
                ", datetime(?1)) <= datetime(?1) ORDER BY priority DESC, " + available_time() +
                ", id LIMIT ?2",
            now, limit);
      },
      kRead));
}

std::vector<OrderedJson> QueueRepository::stale_processing_items(int64_t lock_timeout_seconds,
                                                                 int64_t limit) const {
  return decode_all(db_session(
      config_, [&](Connection& conn) { return select_stale(conn, lock_timeout_seconds, limit); },
      kRead));
}

std::optional<QueueClaim> QueueRepository::lock(int64_t item_id,
                                                const std::optional<std::string>& owner) const {
  // The same time text goes into the row and into the returned claim. Later changes compare it as
  // stored text, so the caller must hand it back unaltered, not parsed and formatted again.
  QueueClaim claim{owner, utc_now_iso()};
  const bool won = db_session(config_, [&](Connection& conn) {
    // The status condition decides the race: after the first caller's change the row is
    // 'processing', so a second one matches no row and gets none. Neither the available time nor
    // the expiry is tested here; that is left to the caller.
    return conn.execute(
               "UPDATE message_queue SET status = 'processing', locked_at = ?, "
               "processing_owner = ?, updated_at = CURRENT_TIMESTAMP "
               "WHERE id = ? AND status IN ('queued', 'retry')",
               claim.locked_at, claim.owner, item_id) > 0;
  });
  if (!won) return std::nullopt;
  return claim;
}

bool QueueRepository::complete(int64_t item_id, const QueueClaim& claim) const {
  return db_session(config_, [&](Connection& conn) {
    // The values after the SET part follow the order of `kClaimHeld`: id, claim time, owner.
    // `attempts` and `last_error` are not touched, so a completed item still shows its last
    // failure.
    return conn.execute("UPDATE message_queue SET status = 'completed', " +
                            std::string(kReleaseClaim) + std::string(kClaimHeld),
                        item_id, claim.locked_at, claim.owner) > 0;
  });
}

bool QueueRepository::reschedule(int64_t item_id, const QueueClaim& claim, int64_t attempts,
                                 const OrderedJson& error, std::string_view available_at,
                                 std::optional<int64_t> retry_interval_ms) const {
  return db_session(config_, [&](Connection& conn) {
    // `attempts` is stored as given, not raised here, so the caller passes the new count. An
    // absent interval reaches COALESCE as NULL and keeps the stored one.
    return conn.execute(
               "UPDATE message_queue SET status = 'retry', attempts = ?, last_error = ?, "
               "available_at = ?, retry_interval_ms = COALESCE(?, retry_interval_ms), " +
                   std::string(kReleaseClaim) + std::string(kClaimHeld),
               attempts, error, available_at, retry_interval_ms, item_id, claim.locked_at,
               claim.owner) > 0;
  });
}

bool QueueRepository::dead_letter(int64_t item_id, const QueueClaim& claim, int64_t attempts,
                                  const OrderedJson& error) const {
  return db_session(config_, [&](Connection& conn) {
    return conn.execute(
               "UPDATE message_queue SET status = 'dead_letter', attempts = ?, "
               "last_error = ?, " +
                   std::string(kReleaseClaim) + std::string(kClaimHeld),
               attempts, error, item_id, claim.locked_at, claim.owner) > 0;
  });
}

bool QueueRepository::release(int64_t item_id, const QueueClaim& claim) const {
  return db_session(config_, [&](Connection& conn) {
    // The available time moves to now, so the item is due again at once, at its old priority.
    return conn.execute("UPDATE message_queue SET status = 'queued', available_at = ?, " +
                            std::string(kReleaseClaim) + std::string(kClaimHeld),
                        utc_now_iso(), item_id, claim.locked_at, claim.owner) > 0;
  });
}

bool QueueRepository::discard(int64_t item_id, std::string_view reason) const {
  return db_session(config_, [&](Connection& conn) {
    // A waiting item has no claim to name, so the status condition stands in for it: if `lock`
    // gets there first, no row matches and the result is false.
    return conn.execute("UPDATE message_queue SET status = 'discarded', last_error = ?, " +
                            std::string(kReleaseClaim) +
                            " WHERE id = ? AND status IN ('queued', 'retry')",
                        reason, item_id) > 0;
  });
}

bool QueueRepository::retry_now(int64_t item_id) const {
  return db_session(config_, [&](Connection& conn) {
    // Finished items qualify too, so a dead letter at 3 of 3 attempts comes back as queued with
    // its 3 attempts still counted.
    return conn.execute(
               "UPDATE message_queue SET status = 'queued', "
               "available_at = ?, " +
                   std::string(kReleaseClaim) + " WHERE id = ? AND status <> 'processing'",
               utc_now_iso(), item_id) > 0;
  });
}

bool QueueRepository::cancel(int64_t item_id) const {
  return db_session(config_, [&](Connection& conn) {
    // Matched by id alone. Changing the status and clearing the claim both make `kClaimHeld` fail
    // for a processor still at work on the item.
    return conn.execute("UPDATE message_queue SET status = 'cancelled', " +
                            std::string(kReleaseClaim) + " WHERE id = ?",
                        item_id) > 0;
  });
}

std::vector<QueueRecovery> QueueRepository::recover_stale(int64_t lock_timeout_seconds) const {
  // The selection and its changes share one write transaction; each change still names the
  // claim it found, so it can only ever move an item that nobody has finished or claimed again
  // since.
  const std::string claim_held(kClaimHeld);
  return db_session(config_, [&](Connection& conn) {
    std::vector<QueueRecovery> moved;
    for (const auto& item : select_stale(conn, lock_timeout_seconds, kStaleRecoveryBatch)) {
      const int64_t id = item["id"].get<int64_t>();
      const int64_t attempts = integer_or(item["attempts"], 0);
      int64_t max_attempts = integer_or(item["max_attempts"], kDefaultMaxAttempts);
      // A stored 0 means the default here as well; without this, 0 attempts would already reach
      // the maximum and the item would be dead-lettered. With a maximum of 0, an item at 2
      // attempts is requeued and one at 3 is not.
      if (max_attempts == 0) max_attempts = kDefaultMaxAttempts;
      int64_t changed = 0;
      std::string status;
      if (attempts >= max_attempts) {
        const OrderedJson error = is_empty_value(item["last_error"])
                                      ? OrderedJson(kStaleDeadLetterError)
                                      : item["last_error"];
        changed = conn.execute("UPDATE message_queue SET status = 'dead_letter', last_error = ?, " +
                                   std::string(kReleaseClaim) + claim_held,
                               error, id, item["locked_at"], item["processing_owner"]);
        status = kQueueDeadLetter;
      } else {
        changed = conn.execute(
            "UPDATE message_queue SET status = 'queued', "
            "available_at = ?, " +
                std::string(kReleaseClaim) + claim_held,
            utc_now_iso(), id, item["locked_at"], item["processing_owner"]);
        status = kQueueQueued;
      }
      // Reports only rows that really changed, so a caller can act on the list without reading the
      // items again.
      if (changed > 0) moved.push_back({id, status});
    }
    return moved;
  });
}

int64_t QueueRepository::purge(std::string_view status, int64_t hours) const {
  // Hours below 1 count as 1, so a purge spares items changed within the last hour; 24 gives a
  // cutoff 86400 seconds back.
  const std::string cutoff = seconds_ago_iso(std::max<int64_t>(1, hours) * 3600);
  return db_session(config_, [&](Connection& conn) {
    return conn.execute("DELETE FROM message_queue WHERE status = ? AND " + sql_time("updated_at") +
                            " <= datetime(?)",
                        status, cutoff);
  });
}

OrderedJson QueueRepository::counts() const {
  const auto rows = db_session(
      config_,
      [](Connection& conn) {
        return conn.query("SELECT status, COUNT(*) AS count FROM message_queue GROUP BY status");
      },
      kRead);
  // GROUP BY gives no row for a status without items, so a failed search has to mean 0.
  auto count_of = [&](std::string_view status) -> int64_t {
    for (const auto& row : rows) {
      if (row["status"].is_string() && row["status"].get<std::string>() == status) {
        return row["count"].get<int64_t>();
      }
    }
    return 0;
  };
  OrderedJson out = OrderedJson::object();
  for (std::string_view status : {kQueueQueued, kQueueRetry, kQueueProcessing}) {
    out[std::string(status)] = count_of(status);
  }
  // Includes items in delivery: 4 queued, 2 in retry and 1 processing give 7. It is set between
  // the two loops because the ordered object keeps keys in the order they are inserted.
  out["ready_total"] = count_of(kQueueQueued) + count_of(kQueueRetry) + count_of(kQueueProcessing);
  for (std::string_view status :
       {kQueueDeadLetter, kQueueCompleted, kQueueDiscarded, kQueueCancelled}) {
    out[std::string(status)] = count_of(status);
  }
  return out;
}

}  // namespace tavrin::platform
