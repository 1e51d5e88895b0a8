// The shape shared by the record stores that keep one row per named item (internal to the
// repositories): every column written from the map, rows listed by name, runs listed newest
// first. Table and column names come from each store's constants, never from input. Functions
// keep no state and run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config.h"
#include "platform/repositories/base.h"

namespace tavrin::platform::named_table {

inline constexpr DbSession::Mode kRead = DbSession::Mode::read;

using Decoder = OrderedJson (*)(OrderedJson);

// `config_json` / `details_json` decoded to a map.
OrderedJson decode_config(OrderedJson row);
OrderedJson decode_details(OrderedJson row);
std::vector<OrderedJson> decode_all(std::vector<OrderedJson> rows, Decoder decode);

// A number of the map, or `fallback` when it is absent, empty or (with `zero_takes_fallback`) 0.
int64_t whole_or(const OrderedJson& record, std::string_view key, int64_t fallback,
                 bool zero_takes_fallback);
// The given map (or list) as the JSON text of a structured column; "{}" when there is none.
OrderedJson map_text(const OrderedJson& record, std::string_view key);

struct NamedTable {
  const char* table;
  std::vector<std::string> columns;  // the written columns, in table order
  Decoder decode;
};

std::vector<OrderedJson> list_by_name(const Config& config, const NamedTable& spec);
std::optional<OrderedJson> get_row(const Config& config, const NamedTable& spec, int64_t id);
int64_t insert_row(Connection& conn, const NamedTable& spec, const SqlParams& values);
int64_t insert_row(const Config& config, const NamedTable& spec, const SqlParams& values);
bool update_row(const Config& config, const NamedTable& spec, int64_t id, SqlParams values);
bool delete_row(const Config& config, const char* table, int64_t id);

// The runs of a job or profile, newest first by the time `time_column` denotes.
std::vector<OrderedJson> list_runs_of(const Config& config, const char* table,
                                      const char* owner_column, const char* time_column,
                                      std::optional<int64_t> owner_id, int64_t limit);

}  // namespace tavrin::platform::named_table
