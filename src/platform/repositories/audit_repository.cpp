/*
 * Lists, counts and exports the rows of audit_log. audit_conditions turns the filters into SQL
 * conditions with bound values, and select_page runs them for both the list and the export, so the
 * two agree on filtering and order. Each method reads in a session of its own.
 */
#include "platform/repositories/audit_repository.h"

#include "platform/repositories/message_repository.h"

namespace tavrin::platform {
namespace {

SqlConditions audit_conditions(const AuditFilters& filters) {
  SqlConditions where;
  const std::string created_at = sql_time("created_at");
  if (!filters.action.empty()) where.add("action LIKE ?", {like_pattern(filters.action)});
  if (!filters.actor.empty()) where.add("actor LIKE ?", {like_pattern(filters.actor)});
  if (!filters.search.empty()) {
    const std::string pattern = like_pattern(filters.search);
    where.add("(details LIKE ? OR action LIKE ? OR actor LIKE ?)", {pattern, pattern, pattern});
  }
  // Text that SQLite cannot read as a date makes date() null, and a comparison with null matches
  // no row.
  if (!filters.date_from.empty()) {
    where.add(created_at + " >= datetime(date(?))", {filters.date_from});
  }
  // The last day counts in full: with the 31st as date_to the bound is 00:00:00 of the 1st, so an
  // entry of 23:59:59 on the 31st is still listed.
  if (!filters.date_to.empty()) {
    where.add(created_at + " < datetime(date(?), '+1 day')", {filters.date_to});
  }
  return where;
}

std::vector<OrderedJson> select_page(Connection& conn, const SqlConditions& where, int64_t limit,
                                     int64_t offset) {
  SqlParams params = where.params;
  params.emplace_back(limit);
  params.emplace_back(offset);
  return query_rows(conn,
                    "SELECT * FROM audit_log" + where.where() + " ORDER BY " +
                        sql_time("created_at") + " DESC, id DESC LIMIT ? OFFSET ?",
                    params);
}

}  // namespace

PagedResult AuditRepository::list(const AuditFilters& filters, int64_t limit,
                                  int64_t offset) const {
  const SqlConditions where = audit_conditions(filters);
  return db_session(
      config_,
      [&](Connection& conn) {
        // Both queries run in one read transaction, so an entry logged between them cannot make
        // total disagree with the page.
        PagedResult page;
        page.items = select_page(conn, where, limit, offset);
        page.total =
            query_scalar(conn, "SELECT COUNT(*) FROM audit_log" + where.where(), where.params)
                .get<int64_t>();
        return page;
      },
      DbSession::Mode::read);
}

int64_t AuditRepository::count() const {
  return db_session(
      config_,
      [](Connection& conn) { return conn.scalar("SELECT COUNT(*) FROM audit_log").get<int64_t>(); },
      DbSession::Mode::read);
}

// Takes a single page from the start; past kExportRowLimit rows it is the oldest that are left
// out.
std::vector<OrderedJson> AuditRepository::export_rows(const AuditFilters& filters) const {
  const SqlConditions where = audit_conditions(filters);
  return db_session(
      config_, [&](Connection& conn) { return select_page(conn, where, kExportRowLimit, 0); },
      DbSession::Mode::read);
}

}  // namespace tavrin::platform
