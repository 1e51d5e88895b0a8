// The store of sample message templates (`TemplateRecord`s), ordered by category then name.
//
// Holds only the configuration; may be used from any thread at once. Each operation is one
// transaction on a connection of its own; SQLite's locking orders concurrent writers. A read of
// a missing row gives none, a change of one changes nothing, and every database error,
// constraint failures included, reaches the caller unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/config.h"
#include "platform/repositories/base.h"

namespace tavrin::platform {

class TemplateRepository {
 public:
  // Holds the application configuration by reference: it lives as long as the application.
  explicit TemplateRepository(const Config& config) : config_(config) {}
  explicit TemplateRepository(Config&&) = delete;

  std::vector<OrderedJson> list() const;
  int64_t count() const;
  std::optional<OrderedJson> get(int64_t template_id) const;
  // Writes `name`; `category` ("General" when the key is absent); `message_type`, else
  // `msg_type`; `hl7_version`, else `version`; `content`; `description` ("" when absent). A
  // missing name or content, or a null category, fails on the not-null constraint.
  int64_t create(const OrderedJson& payload) const;
  // Overwrites all six columns by the same rules (a key left out takes its default) and stamps
  // `updated_at`; whether the row existed.
  bool update(int64_t template_id, const OrderedJson& payload) const;
  bool remove(int64_t template_id) const;

 private:
  const Config& config_;
};

}  // namespace tavrin::platform
