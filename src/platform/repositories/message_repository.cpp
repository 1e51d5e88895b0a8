#include "platform/repositories/message_repository.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <type_traits>

#include "platform/repositories/message_search_index.h"

namespace tavrin::platform {
namespace {

constexpr DbSession::Mode kRead = DbSession::Mode::read;

std::string created_at() { return sql_time("created_at"); }

// The most trigrams one query asks the index for: any of a pattern's trigrams narrow it to rows
// that hold them all, and past a few dozen each more narrows little and costs a list read.
constexpr size_t kMaxQueryTrigrams = 32;

// The index's query for a containment pattern: trigrams of the runs of three or more characters
// between the pattern's wildcards, all of them required (the index folds case as it reads both
// the rows and the query). A value the LIKE test matches holds each of them, so the index finds a
// superset of its matches. A pattern without such a run gives none: trigrams cannot narrow it,
// and the filter reads the rows.
std::optional<std::string> index_query(std::string_view text) {
  // The index's query language ends its text at a NUL byte.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> trigrams;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find_first_of("%_", begin);
    if (end == std::string_view::npos) end = text.size();
    // The byte offsets at which the run's characters start, read as SQLite reads UTF-8 (its
    // tokenizer and LIKE alike): a byte from 0xC0 up starts a character that takes every
    // continuation byte (10xxxxxx) after it, and any other byte is a character of its own, a
    // continuation byte too when it follows none that starts one (Latin-1 text, say). Counting
    // such a byte into the character before would hand the index a phrase of four characters.
    std::vector<size_t> starts;
    bool takes_continuations = false;
    for (size_t i = begin; i < end; ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if ((byte & 0xC0) == 0x80 && takes_continuations) continue;
      starts.push_back(i);
      takes_continuations = byte >= 0xC0;
    }
    starts.push_back(end);
    for (size_t i = 0; i + 3 < starts.size(); ++i) {
      trigrams.push_back(text.substr(starts[i], starts[i + 3] - starts[i]));
    }
    begin = end + 1;
  }
  if (trigrams.empty()) return std::nullopt;
  std::string query;
  const size_t step = (trigrams.size() + kMaxQueryTrigrams - 1) / kMaxQueryTrigrams;
  for (size_t i = 0; i < trigrams.size(); i += step) {
    if (!query.empty()) query += " AND ";
    query += '"';
    for (char c : trigrams[i]) {
      if (c == '"') query += '"';
      query += c;
    }
    query += '"';
  }
  return query;
}

// The ids the text index finds for a query, as the start of a subquery.
constexpr std::string_view kIndexedIds =
    "id IN (SELECT rowid FROM search.messages_search WHERE messages_search MATCH ?";

// The table a query of these conditions reads. Where the text index names the candidate rows,
// they are read by id alone: an index of another filter (a direction, a time range) would walk
// every row it holds and test each against the index's answer.
std::string messages_table(const SqlConditions& where) {
  for (const auto& condition : where.conditions) {
    if (condition.starts_with(kIndexedIds)) return " FROM messages NOT INDEXED";
  }
  return " FROM messages";
}

// The conditions of `filters`; the search text is looked up in the text index only when
// `indexed` (the lease has the index attached and it may be read), else every row is tested.
SqlConditions message_conditions(const MessageFilters& filters, bool indexed) {
  SqlConditions where;
  if (!filters.direction.empty()) where.add("direction = ?", {filters.direction});
  if (!filters.message_type.empty()) {
    where.add("message_type LIKE ?", {like_pattern(filters.message_type)});
  }
  if (!filters.version.empty()) where.add("hl7_version LIKE ?", {like_pattern(filters.version)});
  if (!filters.patient.empty()) {
    const std::string pattern = like_pattern(filters.patient);
    where.add("(patient_id LIKE ? OR patient_name LIKE ?)", {pattern, pattern});
  }
  if (!filters.source.empty()) where.add("source LIKE ?", {like_pattern(filters.source)});
  if (!filters.ack_code.empty()) where.add("ack_code = ?", {filters.ack_code});
  // "The date of created_at is on or after the date of the value", written as a range of the
  // normalised time so that the time index serves it. A value that is not a date gives null
  // and matches nothing, as date() would.
  if (!filters.date_from.empty()) {
    where.add(created_at() + " >= datetime(date(?))", {filters.date_from});
  }
  if (!filters.date_to.empty()) {
    where.add(created_at() + " < datetime(date(?), '+1 day')", {filters.date_to});
  }
  if (!filters.search.empty()) {
    const std::string pattern = like_pattern(filters.search);
    // Any indexed column, or an acknowledgement code long enough to hold the runs (the index
    // of such codes is empty while every code has the usual two letters).
    if (auto query = indexed ? index_query(filters.search) : std::nullopt) {
      where.add(std::string(kIndexedIds) +
                    " UNION ALL SELECT id FROM messages_search_pending"
                    " UNION ALL SELECT id FROM messages WHERE length(ack_code) > 2 AND "
                    "ack_code LIKE ?)",
                {*query, pattern});
    }
    std::string any = "(";
    SqlParams params;
    for (size_t i = 0; i < SEARCHABLE_COLUMNS.size(); ++i) {
      if (i) any += " OR ";
      any += std::string(SEARCHABLE_COLUMNS[i]) + " LIKE ?";
      params.emplace_back(pattern);
    }
    where.add(any + ")", std::move(params));
  }
  return where;
}

// Runs `read(conn, conditions)` in a read session. A search reads the text index when it may (see
// SearchIndexer::usable) and the connection has it attached; any error met then is answered by
// reading the rows instead, and told to the indexer once that answer came without error (so an
// error of the database itself is not taken for one of the index). The index is derived data: it
// never fails a search.
template <class Read>
auto read_matches(const Config& config, const MessageFilters& filters, Read&& read)
    -> std::invoke_result_t<Read, Connection&, const SqlConditions&> {
  SearchIndexer& indexer = config.database().search_indexer();
  std::optional<DatabaseError> index_error;
  if (!filters.search.empty() && indexer.usable()) {
    try {
      return db_session(
          config,
          [&](Connection& conn) {
            const bool indexed = conn.has_schema(kSearchSchema);
            if (indexed) {
              // SQLite takes each file's snapshot at its first read in the transaction. The notes
              // are read first, so the index read after is as new or newer: a piece indexed and
              // its notes removed in between is in the index read. The other order, or one
              // statement reading both, can see the notes after the removal and the index before
              // the piece, and miss its messages.
              conn.scalar("SELECT count(*) FROM main.messages_search_token");
              conn.scalar("SELECT count(*) FROM search.messages_search_token");
            }
            return read(conn, message_conditions(filters, indexed));
          },
          kRead);
    } catch (const DatabaseError& error) {
      index_error = error;
    }
  }
  auto result = db_session(
      config, [&](Connection& conn) { return read(conn, message_conditions(filters, false)); },
      kRead);
  if (index_error) indexer.search_failed(*index_error);
  return result;
}

std::string newest_first() { return " ORDER BY " + created_at() + " DESC, id DESC"; }

// A page up to this size is read by its ids after a containment search.
constexpr size_t kPageByIdLimit = 500;

bool has_containment_filter(const MessageFilters& filters) {
  return !filters.search.empty() || !filters.message_type.empty() || !filters.version.empty() ||
         !filters.patient.empty() || !filters.source.empty();
}

std::string ids_sql(const SqlConditions& where) {
  return "SELECT id, " + created_at() + messages_table(where) + where.where();
}

// The ids of every matching row, newest first. The rows are read in whatever order the filters'
// best index (or the table itself) gives, and only the matches are sorted: walking the time index
// instead would look up every row of the table one by one.
std::vector<int64_t> matching_ids(Connection& conn, const SqlConditions& where) {
  struct Match {
    std::optional<std::string> time;  // none when the stored text is not a time
    int64_t id;
  };
  std::vector<Match> matches;
  Statement stmt = conn.prepare(ids_sql(where));
  bind_params(stmt, where.params);
  while (stmt.step()) {
    const OrderedJson time = stmt.column(1);
    matches.push_back({time.is_string() ? std::optional(time.get<std::string>()) : std::nullopt,
                       stmt.column(0).get<int64_t>()});
  }
  // As ORDER BY time DESC, id DESC: rows without a time last.
  std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    if (a.time != b.time) {
      if (!a.time || !b.time) return a.time.has_value();
      return *a.time > *b.time;
    }
    return a.id > b.id;
  });
  std::vector<int64_t> ids;
  ids.reserve(matches.size());
  for (const auto& match : matches) ids.push_back(match.id);
  return ids;
}

// The rows of the given ids, in the order of the ids.
std::vector<OrderedJson> rows_by_id(Connection& conn, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  std::string marks;
  SqlParams params;
  for (int64_t id : ids) {
    marks += marks.empty() ? "?" : ", ?";
    params.emplace_back(id);
  }
  std::map<int64_t, OrderedJson> found;
  for (auto& row : query_rows(conn, "SELECT * FROM messages WHERE id IN (" + marks + ")", params)) {
    const int64_t id = row["id"].get<int64_t>();
    found.emplace(id, std::move(row));
  }
  std::vector<OrderedJson> rows;
  rows.reserve(ids.size());
  for (int64_t id : ids) {
    auto it = found.find(id);
    if (it != found.end()) rows.push_back(std::move(it->second));
  }
  return rows;
}

std::string page_sql(const SqlConditions& where) {
  return "SELECT *" + messages_table(where) + where.where() + newest_first() + " LIMIT ? OFFSET ?";
}

// How the list counts its matches. With no filter, or the direction alone, the count is read
// from the per-direction counts the database keeps up to date in every write's transaction, so
// it costs the same at a million rows as at ten; other filters count through their index.
struct CountQuery {
  std::string sql;
  SqlParams params;
};

CountQuery count_query(const MessageFilters& filters, const SqlConditions& where) {
  if (where.conditions.empty())
    return {"SELECT COALESCE(SUM(messages), 0) FROM message_counts", {}};
  if (where.conditions.size() == 1 && !filters.direction.empty()) {
    return {"SELECT COALESCE(SUM(messages), 0) FROM message_counts WHERE direction = ?",
            {filters.direction}};
  }
  return {"SELECT COUNT(*)" + messages_table(where) + where.where(), where.params};
}

int64_t count_matches(Connection& conn, const MessageFilters& filters, const SqlConditions& where) {
  const CountQuery count = count_query(filters, where);
  return query_scalar(conn, count.sql, count.params).get<int64_t>();
}

std::vector<OrderedJson> select_page(Connection& conn, const SqlConditions& where, int64_t limit,
                                     int64_t offset) {
  SqlParams params = where.params;
  params.emplace_back(limit);
  params.emplace_back(offset);
  return query_rows(conn, page_sql(where), params);
}

}  // namespace

const std::vector<std::string>& message_payload_columns() {
  static const std::vector<std::string> columns = {"message_type",
                                                   "trigger_event",
                                                   "control_id",
                                                   "hl7_version",
                                                   "sending_app",
                                                   "sending_facility",
                                                   "receiving_app",
                                                   "receiving_facility",
                                                   "patient_id",
                                                   "patient_name",
                                                   "message_datetime",
                                                   "message_raw",
                                                   "direction",
                                                   "connection_id",
                                                   "source",
                                                   "ack_code",
                                                   "validation_warnings",
                                                   "received_charset",
                                                   "received_byte_order_mark"};
  return columns;
}

namespace {

// The insert of a message's columns; the database gives the id.
std::string message_insert_sql() {
  std::string names;
  std::string marks;
  for (const auto& column : message_payload_columns()) {
    if (!names.empty()) {
      names += ", ";
      marks += ", ";
    }
    names += column;
    marks += "?";
  }
  return "INSERT INTO messages (" + names + ") VALUES (" + marks + ")";
}

SqlParams message_params(const OrderedJson& payload) {
  SqlParams params;
  params.reserve(message_payload_columns().size());
  for (const auto& column : message_payload_columns()) params.push_back(field(payload, column));
  return params;
}

constexpr const char* kSetAckCode = "UPDATE messages SET ack_code = ? WHERE id = ?";

}  // namespace

int64_t MessageRepository::create(const OrderedJson& payload) const {
  const PendingWrite insert = pending_row(payload);
  return grouped_write(config_, [&](Connection& conn) { return insert.write(conn); });
}

PendingWrite MessageRepository::pending_row(const OrderedJson& payload) {
  static const std::string sql = message_insert_sql();
  return PendingWrite{&sql, message_params(payload)};
}

PendingWrite MessageRepository::pending_ack_code(int64_t message_id, const OrderedJson& ack_code) {
  static const std::string sql = kSetAckCode;
  return PendingWrite{&sql, {ack_code, message_id}};
}

PagedResult MessageRepository::list(const MessageFilters& filters, int64_t limit,
                                    int64_t offset) const {
  return read_matches(config_, filters, [&](Connection& conn, const SqlConditions& where) {
    PagedResult page;
    if (has_containment_filter(filters)) {
      // A containment test reads every row whatever the indexes, and the count would read
      // them all a second time: one pass collects the matching ids in page order instead,
      // giving the total, and only the page's rows are then read whole.
      const std::vector<int64_t> ids = matching_ids(conn, where);
      page.total = static_cast<int64_t>(ids.size());
      const size_t first = static_cast<size_t>(std::clamp<int64_t>(offset, 0, page.total));
      const size_t last =
          limit < 0 ? ids.size()
                    : first + static_cast<size_t>(std::min<int64_t>(limit, page.total - first));
      if (last - first <= kPageByIdLimit) {
        page.items = rows_by_id(conn, {ids.begin() + first, ids.begin() + last});
        return page;
      }
      page.items = select_page(conn, where, limit, offset);
      return page;
    }
    page.items = select_page(conn, where, limit, offset);
    page.total = count_matches(conn, filters, where);
    return page;
  });
}

std::vector<OrderedJson> MessageRepository::export_rows(const MessageFilters& filters) const {
  return read_matches(config_, filters, [&](Connection& conn, const SqlConditions& where) {
    return select_page(conn, where, kExportRowLimit, 0);
  });
}

std::optional<OrderedJson> MessageRepository::get(int64_t message_id) const {
  return db_session(
      config_,
      [&](Connection& conn) {
        return conn.query_one("SELECT * FROM messages WHERE id = ?", message_id);
      },
      kRead);
}

std::vector<OrderedJson> MessageRepository::list_runs(int64_t message_id) const {
  return db_session(
      config_,
      [&](Connection& conn) {
        auto runs = conn.query(
            "SELECT r.*, c.name AS channel_name FROM channel_runs r "
            "JOIN channels c ON c.id = r.channel_id WHERE r.message_id = ? "
            "ORDER BY " +
                sql_time("r.started_at") + " DESC, r.id DESC",
            message_id);
        for (auto& run : runs) {
          run["metadata_json"] = json_load(run["metadata_json"], OrderedJson::object());
          run["maps_json"] = json_load(run["maps_json"], OrderedJson::object());
          run["destinations"] = OrderedJson::array();
          for (auto& destination :
               conn.query("SELECT * FROM destination_runs WHERE channel_run_id = ? ORDER BY id",
                          run["id"].get<int64_t>())) {
            run["destinations"].push_back(std::move(destination));
          }
        }
        return runs;
      },
      kRead);
}

bool MessageRepository::remove(int64_t message_id) const {
  return db_session(config_, [&](Connection& conn) {
    return conn.execute("DELETE FROM messages WHERE id = ?", message_id) > 0;
  });
}

std::vector<std::string> MessageRepository::recent_sources(std::string_view direction,
                                                           std::string_view connection_id,
                                                           std::string_view source_prefix,
                                                           int64_t limit) const {
  const SqlParams params{std::string(direction), std::string(connection_id),
                         std::string(source_prefix), limit};
  const auto rows = db_session(
      config_,
      [&](Connection& conn) {
        return query_rows(conn,
                          "SELECT source FROM messages WHERE direction = ? AND connection_id = ? "
                          "AND substr(upper(source), 1, length(?3)) = upper(?3) "
                          "GROUP BY source ORDER BY MAX(id) DESC LIMIT ?4",
                          params);
      },
      DbSession::Mode::read);
  std::vector<std::string> sources;
  for (const auto& row : rows) sources.push_back(row.at("source").get<std::string>());
  return sources;
}

bool MessageRepository::set_ack_code(int64_t message_id, const OrderedJson& ack_code) const {
  return grouped_write(config_, [&](Connection& conn) {
    return conn.execute(kSetAckCode, ack_code, message_id) > 0;
  });
}

OrderedJson MessageRepository::stats() const {
  return db_session(
      config_,
      [&](Connection& conn) {
        OrderedJson out = OrderedJson::object();
        MessageFilters by_direction;
        const auto count_of = [&](std::string direction) {
          by_direction.direction = std::move(direction);
          return count_matches(conn, by_direction, message_conditions(by_direction, false));
        };
        out["total_messages"] = count_of("");
        out["today_messages"] =
            conn.scalar("SELECT COUNT(*) FROM messages WHERE " + created_at() +
                        " >= datetime('now', 'start of day') AND " + created_at() +
                        " < datetime('now', 'start of day', '+1 day')");
        out["inbound_messages"] = count_of("IN");
        out["outbound_messages"] = count_of("OUT");
        out["recent_messages"] = OrderedJson::array();
        for (auto& row : conn.query("SELECT * FROM messages" + newest_first() + " LIMIT 10")) {
          out["recent_messages"].push_back(std::move(row));
        }
        out["ack_breakdown"] = OrderedJson::object();
        for (const auto& row :
             conn.query("SELECT COALESCE(NULLIF(ack_code, ''), 'NONE') AS code, COUNT(*) AS count "
                        "FROM messages GROUP BY code ORDER BY code")) {
          const std::string code =
              row["code"].is_string() ? row["code"].get<std::string>() : to_json_text(row["code"]);
          out["ack_breakdown"][code] =
              out["ack_breakdown"].value(code, int64_t{0}) + row["count"].get<int64_t>();
        }
        return out;
      },
      kRead);
}

std::vector<std::string> MessageRepository::explain_list(const MessageFilters& filters) const {
  return read_matches(config_, filters, [&](Connection& conn, const SqlConditions& where) {
    std::vector<std::string> lines;
    if (has_containment_filter(filters)) {
      for (const auto& row :
           query_rows(conn, "EXPLAIN QUERY PLAN " + ids_sql(where), where.params)) {
        lines.push_back("matches: " + row["detail"].get<std::string>());
      }
      return lines;
    }
    SqlParams params = where.params;
    params.emplace_back(50);
    params.emplace_back(0);
    for (const auto& row : query_rows(conn, "EXPLAIN QUERY PLAN " + page_sql(where), params)) {
      lines.push_back("page: " + row["detail"].get<std::string>());
    }
    const CountQuery count = count_query(filters, where);
    for (const auto& row : query_rows(conn, "EXPLAIN QUERY PLAN " + count.sql, count.params)) {
      lines.push_back("count: " + row["detail"].get<std::string>());
    }
    return lines;
  });
}

int64_t MessageRepository::count(const MessageFilters& filters) const {
  return read_matches(config_, filters, [&](Connection& conn, const SqlConditions& where) {
    return count_matches(conn, filters, where);
  });
}

std::map<std::string, MessageRepository::ConnectionMessages> MessageRepository::connection_messages(
    const std::optional<std::string>& connection_id) const {
  // The newest row of a group is the largest key of its normalised time, padded to one width
  // (a time that does not read pads to blanks and sorts below every real time, as the list puts
  // it last), and its id in fixed-width digits.
  const std::string newest_key =
      "MAX(printf('%-19s|%020d', COALESCE(" + created_at() + ", ''), id))";
  SqlConditions where;
  if (connection_id) where.add("connection_id = ?", {*connection_id});
  const std::string sql =
      "SELECT connection_id, COUNT(*) AS total, "
      "COUNT(CASE WHEN ack_code = 'DEAD' THEN 1 END) AS dead_lettered, "
      "CAST(substr(" +
      newest_key +
      ", 21) AS INTEGER) AS newest_id "
      "FROM messages" +
      where.where() + " GROUP BY connection_id";
  const auto rows = db_session(
      config_, [&](Connection& conn) { return query_rows(conn, sql, where.params); }, kRead);
  std::map<std::string, ConnectionMessages> out;
  for (const auto& row : rows) {
    const OrderedJson& key = row.at("connection_id");
    if (key.is_null()) continue;
    ConnectionMessages entry;
    entry.total = row.at("total").get<int64_t>();
    entry.dead_lettered = row.at("dead_lettered").get<int64_t>();
    entry.newest_id = row.at("newest_id").get<int64_t>();
    out[key.is_string() ? key.get<std::string>() : to_json_text(key)] = entry;
  }
  return out;
}

}  // namespace tavrin::platform
