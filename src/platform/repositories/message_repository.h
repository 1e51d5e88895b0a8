// The message store: every HL7 message the system received, sent or saved from the editor, one
// `messages` row each, read back as `MessageRecord`s (the row as stored, nothing decoded). On the
// MLLP road every received message is one `create`.
//
// Holds only the configuration; may be used from any thread at once. Each operation is one
// transaction on a connection of its own; SQLite's locking orders concurrent writers. A read of
// a missing row gives none, a change of one changes nothing, and every database error,
// constraint failures included, reaches the caller unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config.h"
#include "platform/json_text.h"
#include "platform/repositories/base.h"

namespace tavrin::platform {

// The thirteen columns of the free-text search, in order.
inline constexpr std::array<std::string_view, 13> SEARCHABLE_COLUMNS = {
    "message_type",     "trigger_event", "control_id",         "hl7_version", "sending_app",
    "sending_facility", "receiving_app", "receiving_facility", "patient_id",  "patient_name",
    "source",           "ack_code",      "message_raw"};

// The filters of the message list and export. An empty filter is skipped; the given ones must
// all hold. Containment tests are LIKE with the text between two "%" (case of ASCII letters
// ignored, "%" and "_" act as wildcards); the dates compare by calendar date, and a value that is
// not a date matches nothing.
struct MessageFilters {
  std::string direction{};     // equals
  std::string search{};        // any searchable column contains it
  std::string message_type{};  // contains
  std::string version{};       // hl7_version contains
  std::string patient{};       // patient_id or patient_name contains
  std::string source{};        // contains
  std::string ack_code{};      // equals
  std::string date_from{};     // date of created_at on or after
  std::string date_to{};       // date of created_at on or before
};

inline constexpr int64_t kExportRowLimit = 1000000;

class MessageRepository {
 public:
  // Holds the application configuration by reference: it lives as long as the application.
  explicit MessageRepository(const Config& config) : config_(config) {}
  explicit MessageRepository(Config&&) = delete;

  // Inserts the payload's message columns (a missing key stores null, other keys are ignored)
  // and gives the new id. Without `message_raw` or `direction` the not-null constraint fails.
  int64_t create(const OrderedJson& payload) const;
  // The insert `create` makes of the payload, for a caller that hands it to the writer with the
  // rest of its exchange; writing it gives the new id.
  static PendingWrite pending_row(const OrderedJson& payload);
  // The change `set_ack_code` makes, handed to the writer the same way.
  static PendingWrite pending_ack_code(int64_t message_id, const OrderedJson& ack_code);
  // Newest first (by the time `created_at` denotes, then id); a negative limit gives every row.
  PagedResult list(const MessageFilters& filters = {}, int64_t limit = 50,
                   int64_t offset = 0) const;
  std::vector<OrderedJson> export_rows(const MessageFilters& filters = {}) const;
  std::optional<OrderedJson> get(int64_t message_id) const;
  // The channel runs of the message whose channel still exists, newest first, each with
  // `channel_name`, `metadata_json` and `maps_json` decoded (empty map by default) and
  // `destinations`, its destination-run rows in id order.
  std::vector<OrderedJson> list_runs(int64_t message_id) const;
  // Whether a row was deleted. Runs and queue items that named it keep their rows, with the
  // reference emptied by the database.
  bool remove(int64_t message_id) const;
  bool set_ack_code(int64_t message_id, const OrderedJson& ack_code) const;
  // The distinct `source` texts of the messages with this direction and connection id whose
  // source begins with `source_prefix` (ASCII case ignored), newest message first, at most
  // `limit`.
  std::vector<std::string> recent_sources(std::string_view direction,
                                          std::string_view connection_id,
                                          std::string_view source_prefix, int64_t limit) const;
  // The dashboard's `MessageStats`: total_messages, today_messages (stored on the current UTC
  // date), inbound_messages, outbound_messages, recent_messages (the ten newest records) and
  // ack_breakdown (code to count; null and empty codes together under "NONE").
  OrderedJson stats() const;

  // The number of messages matching the filters, counted by the database: no row is read out,
  // and with no filter or the direction alone the kept per-direction counts answer.
  int64_t count(const MessageFilters& filters = {}) const;

  // What the store holds for each connection id: the messages carrying it, those of them whose
  // acknowledgement code is "DEAD", and the id of the newest (by the time `created_at` denotes,
  // then id, as the list orders). One grouped pass over the table, nothing held per row; with a
  // connection id, only that connection's entry (none when it has no message).
  struct ConnectionMessages {
    int64_t total = 0;
    int64_t dead_lettered = 0;
    int64_t newest_id = 0;
  };
  std::map<std::string, ConnectionMessages> connection_messages(
      const std::optional<std::string>& connection_id = std::nullopt) const;

  // The query plans (EXPLAIN QUERY PLAN details, one line per step) of `list` with these
  // filters, for checking which indexes serve them: "page: " and "count: " lines, or, with a
  // containment filter (which reads every row the other filters leave, since no index can find
  // text inside a value), "matches: " lines of the one pass that gives both.
  std::vector<std::string> explain_list(const MessageFilters& filters) const;

 private:
  const Config& config_;
};

// The columns `create` writes, in table order.
const std::vector<std::string>& message_payload_columns();

}  // namespace tavrin::platform
