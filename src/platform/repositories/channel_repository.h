// The channel store: channels (`channels`) with their ordered destinations (`destinations`), the
// record of every run of a channel over a message (`channel_runs`) and of every destination
// attempt inside a run (`destination_runs`), and the portable channel export file.
//
// A `ChannelRecord` is the channel row in column order with its JSON configuration columns
// decoded, `enabled` and `deployed` as booleans, and `destinations`, its `DestinationRecord`s
// ordered by `sequence_number`, then id. A channel without destination rows reads back with one
// destination made from its own `destination_type` and `destination_config` (id null), so every
// channel has at least one destination to run.
//
// Every save replaces the channel's destination rows, so destination ids change at each save; the
// database then empties `destination_id` in the channel's queue items and connector metrics,
// while destination runs and alerts keep the old number.
//
// Holds only the configuration; may be used from any thread at once. Each operation is one
// transaction on a connection of its own; SQLite's locking orders concurrent writers. A read of
// a missing row gives none, a change of one changes nothing, and every database error,
// constraint failures included, reaches the caller unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/config.h"
#include "platform/group_commit.h"
#include "platform/json_text.h"
#include "platform/repositories/base.h"

namespace tavrin::platform {

// The JSON configuration columns of a channel and of a destination, decoded on every read.
inline constexpr std::array<std::string_view, 9> CHANNEL_JSON_KEYS = {"source_config",
                                                                      "filter_config",
                                                                      "preprocessor_config",
                                                                      "transformer_config",
                                                                      "response_transformer_config",
                                                                      "postprocessor_config",
                                                                      "metadata_config",
                                                                      "destination_config",
                                                                      "layout_config"};
inline constexpr std::array<std::string_view, 4> DESTINATION_JSON_KEYS = {
    "destination_config", "filter_config", "transformer_config", "response_transformer_config"};

// The older names of types that saves store under their current name (after trimming and
// lower-casing); an empty type stores the default.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3>
    DESTINATION_TYPE_ALIASES = {
        {{"http", "http_sender"}, {"file", "file_writer"}, {"llp", "mllp_sender"}}};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> SOURCE_TYPE_ALIASES =
    {{{"llp_listener", "listener"}, {"mllp_listener", "listener"}}};

inline constexpr std::string_view kChannelExportFormat = "varnel-channel-export";
inline constexpr int kChannelExportVersion = 1;

// Whether a lower-cased, trimmed source type names the listener, by its name or an older one.
bool is_listener_source_type(std::string_view type);

inline constexpr int64_t kDefaultForwardCap = 10;
inline constexpr int64_t kMaxForwardCap = 50;

// What a channel row says about how it takes messages, read once from the row (a
// `ChannelRecord`, or any JSON of that shape, malformed members included) so that the readers
// branch on fields instead of walking its JSON. The row itself stays the form of answers and of
// storage. Each field keeps the rule its readers have always applied to the member; where two
// readers read one member differently, both forms are kept (see `port` and `port_number`,
// `source_type` and `trigger_type`).
struct ChannelSpec {
  // `id` as a whole number (integer, integral fraction, text of digits), none otherwise; and its
  // text (empty when null).
  std::optional<int64_t> id;
  std::string id_text;
  // `source_type` trimmed and lower-cased, "manual" when empty.
  std::string source_type = "manual";
  // `source_type` lower-cased but not trimmed, "manual" when empty: the form the trigger match
  // compares, so a type with surrounding spaces takes no trigger.
  std::string trigger_type = "manual";
  // `source_type` names the listener, under its name or an older one (`SOURCE_TYPE_ALIASES`).
  bool listens = false;
  // `source_config.host`: whether it is given (neither null nor the empty text) and its text.
  bool host_given = false;
  std::string host;
  // `source_config.port`: whether it is given (as for the host), its whole number (integer,
  // integral fraction, trimmed text of digits; none otherwise), and the narrower reading of the
  // loop guard (integer or trimmed text of digits, else 0: a fraction reads 0).
  bool port_given = false;
  std::optional<int64_t> port;
  int64_t port_number = 0;
  // `source_config.strict_validation` is true, a non-zero number, a true text or a non-empty
  // list or map.
  bool strict_validation = false;
  // `source_config.forward.targets`: the whole numbers in order, each once, booleans and the
  // channel's own id left out.
  std::vector<int64_t> forward_targets;
  // `source_config.forward.cap`: 10 when unset, zero, a boolean or not a whole number, else
  // clamped to 1..50.
  int64_t forward_cap = kDefaultForwardCap;

  static ChannelSpec read(const OrderedJson& channel);

  // The one kind check of channel configuration: throws StorePayloadError "{member} must be a
  // list, not a text." (or "a JSON object") when `value` is neither null nor of that kind. Every
  // save of a channel applies it to each configuration member; a body that carries configuration
  // under a name of its own applies it to that member before building the channel.
  static void refuse_wrong_config_kind(const OrderedJson& value, std::string_view member,
                                       bool list);
};

// A destination type as stored: trimmed, lower-cased, aliases resolved, "store_only" when empty.
std::string normalize_destination_type(const OrderedJson& value);
// A source type as stored: trimmed, lower-cased, aliases resolved, "manual" when empty.
std::string normalize_source_type(const OrderedJson& value);

// The channel columns in table order (without id and the two times): the fields of a channel in
// records and export files, before `destinations`.
const std::vector<std::string>& channel_columns();
// The destination fields of an export file, in order.
const std::vector<std::string>& destination_export_fields();

// A number that changes after every write of channel or destination rows made through any
// `ChannelRepository` of the process, and of processing definitions through any
// `ProcessingDefinitionRepository`, once that write is committed (or has failed). Rows read while
// it held one value, and kept, are current as long as it still holds it: a cache of them takes
// the number before reading and reads again when it has moved. Rows changed by other means
// (another process, hand-written SQL) are not covered.
uint64_t channel_store_generation();

// A write of what belongs to a channel's configuration (the repository's own, and a processing
// definition's): while it lives the thread's writes wait for their commit, and its end moves the
// generation on.
class ChannelStoreWrite {
 public:
  ChannelStoreWrite() = default;
  ChannelStoreWrite(const ChannelStoreWrite&) = delete;
  ChannelStoreWrite& operator=(const ChannelStoreWrite&) = delete;
  ~ChannelStoreWrite();

 private:
  DeferredDurability::Pause durable_;
};

class ChannelRepository {
 public:
  // Holds the application configuration by reference: it lives as long as the application.
  explicit ChannelRepository(const Config& config) : config_(config) {}
  explicit ChannelRepository(Config&&) = delete;

  // ---- Channels ------------------------------------------------------------------------------

  // Every `ChannelRecord` (only the enabled and/or deployed ones when asked), ordered by name as
  // the database compares text, then id.
  std::vector<OrderedJson> list(bool enabled_only = false, bool deployed_only = false) const;
  std::optional<OrderedJson> get(int64_t channel_id) const;
  // The number of channels, or of those marked deployed.
  int64_t count(bool deployed_only = false) const;
  // The channel whose name equals the text exactly, case included; the lowest id of several.
  std::optional<OrderedJson> find_by_name(std::string_view channel_name) const;
  std::optional<OrderedJson> get_destination(int64_t destination_id) const;

  // Every save (create, update, import, clone) refuses with StorePayloadError, before anything
  // is written, a configuration member (`CHANNEL_JSON_KEYS`, and `DESTINATION_JSON_KEYS` of each
  // destination) that is neither null nor of its kind: a list for the transformer,
  // preprocessor, postprocessor and metadata members, a JSON object for the others. The message
  // names the member ("destinations[0].filter_config" inside a destination) and the kind.
  //
  // Normalises the payload and inserts the channel and its destinations in one transaction;
  // gives the new channel id. Without `name` the not-null constraint fails and nothing is stored.
  // The channel is stored not deployed, whatever the payload says.
  int64_t create(const OrderedJson& payload) const;
  // Merges the payload over the stored `ChannelRecord` (payload keys win, `destinations`
  // included), normalises, rewrites every channel column but `deployed` (only `set_deployed`
  // writes it, so a payload read before a deploy cannot undo it), stamps `updated_at` and
  // replaces the destinations, in one transaction. False when the channel does not exist.
  bool update(int64_t channel_id, const OrderedJson& payload) const;
  // Writes the flag without touching `updated_at`; whether the row existed.
  bool set_deployed(int64_t channel_id, bool deployed) const;
  // Writes the flag and stamps `updated_at`; whether the row existed.
  bool set_enabled(int64_t channel_id, bool enabled) const;
  // Deletes the channel; the database removes its destinations, runs, queue items and processing
  // definition and empties `channel_id` in its alert rules, alerts and connector metrics.
  bool remove(int64_t channel_id) const;

  // ---- Export file ---------------------------------------------------------------------------

  // The `ChannelExportFile` {format, version, exported_at, channel}: the channel without `id`
  // and its times, each destination without `id`, `channel_id` and its times. Configuration,
  // credentials included, is carried as stored so that an import rebuilds the same channel.
  std::optional<OrderedJson> export_definition(int64_t channel_id) const;
  // Creates a channel from the file's `channel`, or from the payload itself when it has no
  // `channel`; `format`, `version`, `exported_at` and the payload's `id` are ignored. The new
  // channel is not deployed; its `initial_state` is the payload's when non-empty, else "stopped".
  // Gives the new id. A `channel` that is not a map throws StorePayloadError.
  int64_t import_definition(const OrderedJson& payload) const;
  // A copy of the channel from its export form, named `new_name` or, when that is empty, the
  // channel's name followed by " Copy"; not deployed, `initial_state` "stopped". None when the
  // channel does not exist.
  std::optional<int64_t> clone(int64_t channel_id, std::string_view new_name = {}) const;

  // ---- Runs ----------------------------------------------------------------------------------

  // Inserts a run with `channel_id`, `message_id`, `status`, `source`, `message_type`,
  // `transformed_message`, `response_message`, `metadata_json` and `maps_json` (the JSON text of
  // the given value, "{}" when absent or null), `error` and `completed_at`; `started_at` takes
  // the database time. Gives the run id.
  int64_t create_run(const OrderedJson& payload) const;
  // The insert `create_run` makes of the payload, for a caller that hands it to the writer with
  // the rest of its exchange; writing it gives the run id.
  static PendingWrite pending_run(const OrderedJson& payload);
  // The same insert made of a payload given up to it, whose texts it moves instead of copying,
  // with `maps_json` given as JSON text already written when `maps_text` is given.
  static PendingWrite pending_run(OrderedJson&& payload, std::optional<std::string> maps_text);
  // Overwrites `status`, `transformed_message`, `response_message`, `metadata_json`,
  // `maps_json` (as in `create_run`), `error` and `completed_at` (the current UTC time when
  // absent or null); whether the row existed.
  bool update_run(int64_t run_id, const OrderedJson& payload) const;
  // Inserts a destination attempt: `attempts` a whole number (1 when absent or zero),
  // `latency_ms`, `bytes_sent` and `bytes_received` whole numbers (0 when absent),
  // `completed_at` the current UTC time when absent or null. Gives its id.
  int64_t create_destination_run(const OrderedJson& payload) const;
  // Run rows of one channel (or of all), each with `channel_name` and `destination_count`,
  // newest first by `started_at`, then id; at most `limit` (a negative limit gives all).
  // `metadata_json` and `maps_json` stay JSON text.
  std::vector<OrderedJson> list_runs(std::optional<int64_t> channel_id = std::nullopt,
                                     int64_t limit = 100) const;
  // One run with `channel_name`, `metadata_json` and `maps_json` decoded (the empty map by
  // default) and `destinations`, its destination runs in id order.
  std::optional<OrderedJson> get_run(int64_t run_id) const;

  // Counts of runs and of their destination attempts, counted by the database. With a channel
  // id: every run of that channel; without: every run of a stored message (a run whose message
  // was deleted has its reference emptied and is left out).
  struct RunCounts {
    int64_t runs = 0;
    int64_t failed_runs = 0;  // status "error" or "partial_error"
    int64_t destination_runs = 0;
    int64_t delivered = 0;          // destination status "sent", "stored" or "processed"
    int64_t failed_deliveries = 0;  // destination status "error"
  };
  RunCounts run_counts(std::optional<int64_t> channel_id = std::nullopt) const;

 private:
  int64_t insert_channel(const OrderedJson& payload) const;

  const Config& config_;
};

}  // namespace tavrin::platform
