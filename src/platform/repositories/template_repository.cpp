#include "platform/repositories/template_repository.h"

namespace tavrin::platform {
namespace {

// name, category, message_type, hl7_version, content, description
SqlParams template_values(const OrderedJson& payload) {
  OrderedJson message_type = field(payload, "message_type");
  if (is_empty_value(message_type)) message_type = field(payload, "msg_type");
  OrderedJson version = field(payload, "hl7_version");
  if (is_empty_value(version)) version = field(payload, "version");
  return {
      field(payload, "name"),    field_or(payload, "category", "General"), message_type, version,
      field(payload, "content"), field_or(payload, "description", "")};
}

}  // namespace

std::vector<OrderedJson> TemplateRepository::list() const {
  return db_session(
      config_,
      [](Connection& conn) {
        return conn.query("SELECT * FROM templates ORDER BY category, name");
      },
      DbSession::Mode::read);
}

int64_t TemplateRepository::count() const {
  return db_session(
      config_,
      [](Connection& conn) { return conn.scalar("SELECT COUNT(*) FROM templates").get<int64_t>(); },
      DbSession::Mode::read);
}

std::optional<OrderedJson> TemplateRepository::get(int64_t template_id) const {
  return db_session(
      config_,
      [&](Connection& conn) {
        return conn.query_one("SELECT * FROM templates WHERE id = ?", template_id);
      },
      DbSession::Mode::read);
}

int64_t TemplateRepository::create(const OrderedJson& payload) const {
  const SqlParams values = template_values(payload);
  return db_session(config_, [&](Connection& conn) {
    execute_params(conn,
                   "INSERT INTO templates (name, category, message_type, hl7_version, content, "
                   "description) VALUES (?, ?, ?, ?, ?, ?)",
                   values);
    return conn.last_insert_rowid();
  });
}

bool TemplateRepository::update(int64_t template_id, const OrderedJson& payload) const {
  SqlParams values = template_values(payload);
  values.emplace_back(template_id);
  return db_session(config_, [&](Connection& conn) {
    return execute_params(conn,
                          "UPDATE templates SET name = ?, category = ?, message_type = ?, "
                          "hl7_version = ?, content = ?, description = ?, "
                          "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                          values) > 0;
  });
}

bool TemplateRepository::remove(int64_t template_id) const {
  return db_session(config_, [&](Connection& conn) {
    return conn.execute("DELETE FROM templates WHERE id = ?", template_id) > 0;
  });
}

}  // namespace tavrin::platform
