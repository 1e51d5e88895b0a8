// Running a channel's configured steps over a context: the evaluator, filters with their rule
// groups, transformer step lists, metadata extraction, and the shared maps those steps read and
// write (the "global" map and each channel's own map).
//
// Threads: any number of runs use it at once. `maps_mutex_` guards the shared maps; it is taken
// for each single read, write or copy and released at once, and never held while an expression
// is evaluated, so a nested run on the same thread never waits on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/expression/expression_engine.h"
#include "engine/pipeline/channel_context.h"
#include "platform/thread_annotations.h"

namespace tavrin::engine {

class ChannelSteps {
 public:
  // Bytes a message (or response) may reach through a channel's steps; a step that would make
  // it longer fails the channel's run.
  static constexpr size_t kMaxMessageBytes = 64 * 1024 * 1024;

  ChannelSteps() : global_map_(std::make_shared<OrderedJson>(OrderedJson::object())) {}
  ChannelSteps(const ChannelSteps&) = delete;
  ChannelSteps& operator=(const ChannelSteps&) = delete;

  void set_max_message_bytes(size_t bytes) { max_message_bytes_ = bytes; }

  // The evaluator over a context's channel name table (copies taken now; the functions `field`
  // and `map_get` read the live context, which must outlive the evaluator).
  SafeExpressionEvaluator make_evaluator(const ChannelContext& context,
                                         const OrderedJson& destination = OrderedJson::object());
  // Whether the filter configuration lets the message pass. Throws for failing expressions,
  // comparisons and unknown operators.
  bool matches_filter(const OrderedJson& filter_config, const ChannelContext& context,
                      const OrderedJson& destination = OrderedJson::object());
  // Runs a list of transformer steps on the context. A step that would make its target text
  // longer than the bound fails with a text naming the step.
  void apply_transformers(const OrderedJson& transformers, ChannelContext& context,
                          const OrderedJson& destination = OrderedJson::object(),
                          bool response_mode = false);
  // Extracts the metadata items into the context's `metadata` and gives them.
  OrderedJson extract_metadata(const OrderedJson& metadata_config, ChannelContext& context);

  // A copy of the context's maps by scope, the configuration copy left out when asked (the form
  // stored with run records, which must not carry what a person placed in that map).
  OrderedJson maps_snapshot(const ChannelContext& context, bool with_configuration = true);
  // The JSON text of the snapshot stored with run records (`maps_snapshot` without the
  // configuration map), written from the maps themselves instead of from a copy of them.
  std::string run_maps_text(const ChannelContext& context);
  // The "global" map; the pointer never changes.
  const std::shared_ptr<OrderedJson>& global_map() const { return global_map_; }
  // The channel's own map in the "global_channel" scope, created empty on first use.
  std::shared_ptr<OrderedJson> channel_map(int64_t channel_id);
  // Empties (deploy) or drops (undeploy) a channel's map.
  void reset_channel_map(int64_t channel_id, bool drop);
  // Reads and writes one key of a context map, under the maps lock for the shared scopes.
  OrderedJson map_read(const ChannelContext& context, std::string_view scope,
                       const std::string& key, const OrderedJson& default_value);
  void map_write(ChannelContext& context, std::string_view scope, const std::string& key,
                 OrderedJson value);

 private:
  size_t max_message_bytes_ = kMaxMessageBytes;
  // Guards the channel map table, and the contents of the shared maps (the global one and each
  // channel's), which the map reads and writes take only for a shared scope; those contents are
  // reached through pointers, out of the analysis' sight.
  platform::Mutex maps_mutex_;
  const std::shared_ptr<OrderedJson> global_map_;
  std::map<int64_t, std::shared_ptr<OrderedJson>> global_channel_maps_ GUARDED_BY(maps_mutex_);
};

}  // namespace tavrin::engine
