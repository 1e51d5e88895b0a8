// What the channel routes do beyond one store call: saves that keep masked credentials, the
// delete that stops a listener first, the export with or without credentials, the run of a
// message over a graph drawn in the builder, and the masking of run records for answers.
//
// Stateless functions over the channel store and the interface engine; safe from any request
// thread. Errors for people: `StorePayloadError` (a body no channel can be made of) and
// `web::UnresolvedMaskedValueError` (sentinels that cannot become stored credentials), which the
// routes answer 400; `TranslationError` for a graph.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "engine/pipeline/interface_engine.h"
#include "platform/config.h"
#include "platform/json_text.h"

namespace tavrin::engine {

// A change the channel's present state refuses: its running listener cannot move to the port
// asked for, or a run of it is under way that a delete would break. The routes answer 409 with
// the text.
class ChannelConflictError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How long a delete waits for the channel's runs under way.
inline constexpr double kDeleteRunWaitSeconds = 30.0;

// Creates a channel from a client's body. Throws UnresolvedMaskedValueError naming every value
// equal to the mask (a new channel has no stored credential a sentinel could stand for), and
// StorePayloadError for a body without a name or of the wrong shape.
int64_t create_channel(const Config& config, const OrderedJson& body);
// Creates a channel from an export file or a bare channel, with the same refusals.
int64_t import_channel(const Config& config, const OrderedJson& body);
// Saves a client's body over the stored channel: a sentinel takes back the stored credential it
// stands for, any other value writes through. False when the channel does not exist. Throws
// UnresolvedMaskedValueError and StorePayloadError; nothing is stored then.
bool update_channel(const Config& config, InterfaceEngine* engine, int64_t channel_id,
                    const OrderedJson& body);
// Writes `row` over the stored channel `stored` with the store's update. When the channel's
// listener runs (with the engine given) and `row` changes its port, the listener moves first:
// the new port is bound, then the old one let go; when it cannot, throws ChannelConflictError
// naming why and stores nothing, the listener staying where it was.
bool save_channel(const Config& config, InterfaceEngine* engine, int64_t channel_id,
                  const OrderedJson& stored, const OrderedJson& row);
// Stops the channel's listener when it is deployed (with the engine given), waits up to `wait`
// for its runs under way, then deletes it with its destinations and runs; meanwhile the channel
// takes no new run. Throws ChannelConflictError when a run is still under way, and deletes
// nothing then. Nothing happens for an id that does not exist.
void delete_channel(
    const Config& config, InterfaceEngine* engine, int64_t channel_id,
    std::chrono::duration<double> wait = std::chrono::duration<double>(kDeleteRunWaitSeconds));

// The channel's export file, credentials masked unless `with_credentials`; none when the channel
// does not exist.
std::optional<OrderedJson> export_channel(const Config& config, int64_t channel_id,
                                          bool with_credentials);

// Runs the message over a temporary channel translated from the graph, under the manual trigger
// with the source "editor", and deletes that channel (with its runs) afterwards whatever
// happened. The channel is stored disabled, so that no other run that picks channels by their
// flags takes it up meanwhile. Throws TranslationError for a graph that is no chain.
ProcessMessageResult run_graph(const Config& config, InterfaceEngine& engine,
                               const OrderedJson& graph, std::string_view message);

// The `channel_id` of a request body: none when absent, null or the empty text; a whole number or
// a text holding one; anything else throws StorePayloadError "channel_id must be a whole number.".
std::optional<int64_t> requested_channel_id(const OrderedJson& body);

// A run record as answered: its maps (`maps_json`, decoded or as JSON text) and the
// configuration of its destination entries passed through `mask_secrets`.
OrderedJson masked_run(OrderedJson run);

}  // namespace tavrin::engine
