// The queue history screen's local answers: every stored message as a `QueueHistoryItem` with its
// delivery state, filtered, sorted and paged in memory, and the detail of one item with its
// events, delivery attempts, trace and transform evidence. Built per request over the message
// store; no state of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/mllp/listener_manager.h"
#include "platform/config.h"
#include "platform/http/http_message.h"
#include "platform/json_text.h"

namespace tavrin::gateway {

using platform::OrderedJson;

// `_ack_status`: the acknowledgement code trimmed and upper-cased when it is an HL7 code, "AR" for
// a dead-lettered message, else the empty text.
std::string ack_status(std::string_view ack);

struct QueueHistoryQuery {
  // Each trimmed; empty means no filter.
  std::string q, message_type, trigger_event, message_control_id, channel_id, status, ack_status;
  // The listener port, compared as a number with the item's `listenerPort`.
  std::string listener_port;
  std::string sort = "receivedAt:desc";
  int64_t page = 1;        // at least 1
  int64_t page_size = 25;  // 1..100

  // From the query arguments; a `page` or `pageSize` that is not a whole number keeps its default.
  static QueueHistoryQuery from_request(const http::Request& request);
};

// `_local_queue_history`: the `QueueHistoryPage` with the queue runtime metadata of local data.
OrderedJson local_queue_history(const platform::Config& config,
                                std::shared_ptr<engine::ListenerManager> listeners,
                                const QueueHistoryQuery& query,
                                const std::optional<std::string>& external_error);

// `_local_queue_history_detail`: the `QueueHistoryDetail` of "message:<id>" or "<id>", or none
// when no such message is stored.
std::optional<OrderedJson> local_queue_history_detail(
    const platform::Config& config, std::shared_ptr<engine::ListenerManager> listeners,
    const std::string& item_id, const std::optional<std::string>& external_error);

}  // namespace tavrin::gateway
