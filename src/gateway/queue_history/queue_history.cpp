/*
 * Builds the queue history, as a filtered page or as one item's detail, from the local message
 * store. A request is first reduced to a QueueHistoryQuery with bounded paging. The list then
 * expands each stored row through MessageActivity, drops those that keeps() rejects, turns the
 * rest into flat items, sorts them and cuts out the page. The detail takes one row through the
 * same steps without filtering and adds a trace, a validation result and a transform. Filtering
 * works on the expanded message, while sorting works on the fields of the finished item.
 */
#include "gateway/queue_history/queue_history.h"

#include <algorithm>

#include "engine/mllp/mllp.h"
#include "gateway/api/gateway_frame.h"
#include "gateway/messages/message_activity.h"
#include "platform/json_values.h"
#include "platform/repositories/message_repository.h"
#include "platform/text.h"

namespace tavrin::gateway {

using platform::AsText;
using platform::member_as_text;

namespace {

// Upper bound for the requested page size; larger values are lowered to it, not refused.
constexpr int64_t kMaxPageSize = 100;
// Put before the message id in item ids and removed again by local_queue_history_detail, so both
// places must use the same text.
constexpr std::string_view kItemPrefix = "message:";

std::string text_at(const OrderedJson& map, std::string_view key) {
  return member_as_text(map, key, AsText::scalar);
}

// Trimming makes a parameter of blanks equal to an absent one, and an empty filter is one that
// keeps() ignores.
std::string trimmed_param(const http::Request& request, std::string_view name) {
  return platform::trim(request.query_param(name).value_or(""));
}

// A member of the item or none: the snapshot's values are null without a snapshot.
OrderedJson snapshot_value(const OrderedJson& snapshot, const char* key) {
  if (!snapshot.is_object()) return nullptr;
  const auto it = snapshot.find(key);
  return it == snapshot.end() ? OrderedJson(nullptr) : *it;
}

// Flattens the message into top-level fields; sort_items looks fields up by these names, so
// renaming one changes which "sort" values work.
OrderedJson history_item(const OrderedJson& message, const OrderedJson& events,
                         const OrderedJson& attempts) {
  // The message is const, so operator[] cannot add a missing key; both "parsed" and
  // "channelSnapshot" have to be present, though the snapshot may be null.
  const OrderedJson& parsed = message["parsed"];
  const OrderedJson& snapshot = message["channelSnapshot"];
  OrderedJson item = OrderedJson::object();
  const std::string id = text_at(message, "id");
  item["id"] = std::string(kItemPrefix) + id;
  item["messageId"] = id;
  item["channelId"] = text_at(message, "channelId");
  item["channelName"] = snapshot.is_object() ? text_at(snapshot, "name") : std::string();
  item["listenerHost"] = snapshot_value(snapshot, "listenerHost");
  item["listenerPort"] = snapshot_value(snapshot, "listenerPort");
  item["listenerStatus"] = snapshot_value(snapshot, "listenerStatus");
  item["messageType"] = text_at(parsed, "messageType");
  item["triggerEvent"] = text_at(parsed, "triggerEvent");
  item["messageControlId"] = text_at(parsed, "messageControlId");
  const std::string status = text_at(message, "status");
  item["status"] = status.empty() ? std::string("accepted") : status;
  item["ackStatus"] = ack_status(text_at(message, "ack"));
  // Takes the first attempt, so this value depends on the order in which delivery_attempts returns
  // them.
  item["latestDeliveryStatus"] =
      attempts.empty() ? std::string() : text_at(attempts.front(), "status");
  item["eventCount"] = events.size();
  item["deliveryAttemptCount"] = attempts.size();
  item["receivedAt"] = text_at(message, "receivedAt");
  item["processedAt"] = text_at(message, "processedAt");
  item["error"] = text_at(message, "error");
  return item;
}

// The port as a number: 257 names port 257 only, never 2575.
bool port_matches(const OrderedJson& port, const std::string& wanted) {
  // A filter that is not a whole number matches nothing, and neither does a null port or one
  // stored as text.
  const auto number = platform::parse_integer(wanted);
  return number && port.is_number_integer() && port.get<int64_t>() == *number;
}

// A message must pass every filter that is set. The field filters compare whole values with letter
// case, while "q" looks for a part of the text in any case.
bool keeps(const QueueHistoryQuery& query, const OrderedJson& message) {
  const OrderedJson& parsed = message["parsed"];
  const auto equal = [](const std::string& filter, const std::string& value) {
    return filter.empty() || filter == value;
  };
  // The acknowledgement filter is compared with the mapped code, so "AR" also finds messages
  // marked "DEAD".
  if (!equal(query.message_type, text_at(parsed, "messageType")) ||
      !equal(query.trigger_event, text_at(parsed, "triggerEvent")) ||
      !equal(query.message_control_id, text_at(parsed, "messageControlId")) ||
      !equal(query.channel_id, text_at(message, "channelId")) ||
      !equal(query.status, text_at(message, "status")) ||
      !equal(query.ack_status, ack_status(text_at(message, "ack")))) {
    return false;
  }
  if (!query.listener_port.empty() &&
      !port_matches(snapshot_value(message["channelSnapshot"], "listenerPort"),
                    query.listener_port)) {
    return false;
  }
  if (query.q.empty()) return true;
  // Fields are joined with spaces, which stops the end of one from running into the start of the
  // next. With type "ADT" and event "A01" the text contains "adt a01", so the query "ADT A01"
  // matches across the two.
  const std::string haystack =
      platform::to_lower(text_at(parsed, "messageControlId") + " " +
                         text_at(parsed, "messageType") + " " + text_at(parsed, "triggerEvent") +
                         " " + text_at(message, "raw") + " " + text_at(message, "error"));
  return haystack.find(platform::to_lower(query.q)) != std::string::npos;
}

// Numbers compare as numbers; everything else by its text, a missing or null value as "".
bool value_less(const OrderedJson& a, const OrderedJson& b) {
  // As numbers 9 sorts before 10; as text "10" would come before "9".
  if (a.is_number() && b.is_number()) return a.get<double>() < b.get<double>();
  return platform::json_as_text(a, AsText::scalar) < platform::json_as_text(b, AsText::scalar);
}

// Descending unless the text ends in ":asc"; leading dashes are dropped. "receivedAt:asc" sorts
// upward, while "-receivedAt" and "receivedAt" both sort downward. A field the items lack gives
// null for all of them, so the order stays as it was.
void sort_items(std::vector<OrderedJson>& items, const std::string& sort) {
  std::string field = sort.substr(0, sort.find(':'));
  field.erase(0, field.find_first_not_of('-'));
  const bool ascending = sort.ends_with(":asc");
  const auto value = [&field](const OrderedJson& item) {
    const auto it = item.find(field);
    return it == item.end() ? OrderedJson(nullptr) : *it;
  };
  // Stable, so items with equal values keep the newest-first order of the store.
  std::stable_sort(items.begin(), items.end(), [&](const OrderedJson& a, const OrderedJson& b) {
    // Descending order swaps the arguments instead of negating the result. Equal values then
    // compare false both ways, which stable_sort requires and which preserves their order.
    return ascending ? value_less(value(a), value(b)) : value_less(value(b), value(a));
  });
}

}  // namespace

// Ignores outer blanks and letter case, so " dead " gives "AR", the HL7 code for a rejected
// message. A value outside the known codes gives an empty string.
std::string ack_status(std::string_view ack) {
  const std::string code = platform::to_upper(platform::trim(ack));
  if (code == "DEAD") return "AR";
  for (const auto known : engine::ACK_CODES) {
    if (code == known) return code;
  }
  return {};
}

// Bad paging values are corrected, not refused. Text that is no number keeps the default, page 0
// becomes 1, pageSize 500 becomes 100 and pageSize -5 becomes 1. The paging arithmetic below
// relies on both being at least 1.
QueueHistoryQuery QueueHistoryQuery::from_request(const http::Request& request) {
  QueueHistoryQuery query;
  query.q = trimmed_param(request, "q");
  query.message_type = trimmed_param(request, "messageType");
  query.trigger_event = trimmed_param(request, "triggerEvent");
  query.message_control_id = trimmed_param(request, "messageControlId");
  query.channel_id = trimmed_param(request, "channelId");
  query.status = trimmed_param(request, "status");
  query.ack_status = trimmed_param(request, "ackStatus");
  query.listener_port = trimmed_param(request, "listenerPort");
  const std::string sort = request.query_param("sort").value_or("");
  if (!sort.empty()) query.sort = sort;
  if (const auto page = platform::parse_integer(request.query_param("page").value_or(""))) {
    query.page = *page;
  }
  if (const auto size = platform::parse_integer(request.query_param("pageSize").value_or(""))) {
    query.page_size = *size;
  }
  query.page = std::max<int64_t>(query.page, 1);
  query.page_size = std::clamp<int64_t>(query.page_size, 1, kMaxPageSize);
  return query;
}

// Expands and filters the stored messages before paging, because the total and the sort order
// depend on all matches and not just on the requested page.
OrderedJson local_queue_history(const platform::Config& config,
                                std::shared_ptr<engine::ListenerManager> listeners,
                                const QueueHistoryQuery& query,
                                const std::optional<std::string>& external_error) {
  MessageActivity activity(config, std::move(listeners));
  std::vector<OrderedJson> items;
  for (const auto& row : platform::MessageRepository(config).list({}, -1).items) {
    const int64_t id = row.at("id").get<int64_t>();
    // Loaded once per message and shared by the message, its events and its attempts.
    const auto runs = activity.runs(id);
    const OrderedJson message = activity.engine_message(row, runs);
    // Tested before the events and attempts are built, so rejected messages do not cost that work.
    if (!keeps(query, message)) continue;
    items.push_back(history_item(message, activity.events(row, runs),
                                 delivery_attempts(std::to_string(id), runs)));
  }
  sort_items(items, query.sort);

  const auto total = static_cast<int64_t>(items.size());
  OrderedJson page_items = OrderedJson::array();
  // Guarded against overflow: a page far past the end is simply empty.
  if (query.page - 1 < (total + query.page_size - 1) / query.page_size) {
    const int64_t first = (query.page - 1) * query.page_size;
    for (int64_t i = first; i < std::min(total, first + query.page_size); ++i) {
      // Moving out of items is possible because total was taken earlier and the vector is not read
      // again.
      page_items.push_back(std::move(items[static_cast<size_t>(i)]));
    }
  }
  OrderedJson page = OrderedJson::object();
  page["items"] = std::move(page_items);
  page["page"] = query.page;
  page["pageSize"] = query.page_size;
  page["total"] = total;
  // Zero when nothing matched, although "page" is still at least 1.
  page["totalPages"] = (total + query.page_size - 1) / query.page_size;
  page["sort"] = query.sort;
  return with_queue_runtime_metadata(config, std::move(page), DataSource::local, external_error);
}

// Accepts "message:12" as well as plain "12". An id that is no whole number and an unknown message
// both return none, leaving the caller to choose the error answer.
std::optional<OrderedJson> local_queue_history_detail(
    const platform::Config& config, std::shared_ptr<engine::ListenerManager> listeners,
    const std::string& item_id, const std::optional<std::string>& external_error) {
  std::string_view id_text = item_id;
  if (id_text.starts_with(kItemPrefix)) id_text.remove_prefix(kItemPrefix.size());
  const auto id = platform::parse_integer(id_text);
  if (!id) return std::nullopt;
  MessageActivity activity(config, std::move(listeners));
  const auto row = activity.message(*id);
  if (!row) return std::nullopt;

  const auto runs = activity.runs(*id);
  const OrderedJson message = activity.engine_message(*row, runs);
  const OrderedJson events = activity.events(*row, runs);
  const OrderedJson attempts = delivery_attempts(std::to_string(*id), runs);

  // Lists the events first and the delivery attempts after them, each in its given order; the two
  // are not merged by time.
  OrderedJson trace = OrderedJson::array();
  for (const auto& event : events) {
    trace.push_back(OrderedJson{{"label", text_at(event, "type")},
                                {"status", "recorded"},
                                {"time", text_at(event, "createdAt")},
                                {"detail", text_at(event, "detail")}});
  }
  for (const auto& attempt : attempts) {
    // Uses the last update as the time and falls back to the creation time when there is none.
    std::string time = text_at(attempt, "updatedAt");
    if (time.empty()) time = text_at(attempt, "createdAt");
    // The error text takes precedence; the acknowledgement is shown when there is no error.
    std::string detail = text_at(attempt, "error");
    if (detail.empty()) detail = text_at(attempt, "ack");
    trace.push_back(OrderedJson{{"label", "delivery_attempt"},
                                {"status", text_at(attempt, "status")},
                                {"time", time},
                                {"detail", detail}});
  }
  // The validation result rests on this text alone: empty means "passed" with no errors, anything
  // else means "failed" with the text as the single error.
  const std::string error = text_at(message, "error");

  OrderedJson detail = OrderedJson::object();
  detail["item"] = history_item(message, events, attempts);
  detail["message"] = message;
  detail["events"] = events;
  detail["deliveryAttempts"] = attempts;
  detail["trace"] = std::move(trace);
  detail["validation"] =
      OrderedJson{{"status", error.empty() ? "passed" : "failed"},
                  {"errors", error.empty() ? OrderedJson::array() : OrderedJson::array({error})}};
  detail["transform"] = transform_trace(message, runs);
  return with_queue_runtime_metadata(config, std::move(detail), DataSource::local, external_error);
}

}  // namespace tavrin::gateway
