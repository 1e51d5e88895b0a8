/*
 * Takes one request body through a fixed sequence: check the input, check the host, parse, send,
 * store, announce, audit. Refusals raised up to and including the send are ManualSendRefused and
 * leave no row behind; after that the row exists, and its id is carried into the event, the audit
 * entry and the result. The service registry is optional and serves two steps, the custom profiles
 * for parsing and the broadcaster for the announcement.
 */
#include "engine/operations/manual_send.h"

#include <string_view>

#include "engine/delivery/destination_connectors.h"
#include "engine/mllp/mllp.h"
#include "hl7/codec/validation.h"
#include "hl7/profiles/stored_profiles.h"
#include "platform/event_broadcaster.h"
#include "platform/json_values.h"
#include "platform/repositories/base.h"
#include "platform/repositories/message_repository.h"

namespace tavrin::engine {

using platform::OrderedJson;

OrderedJson ManualSendResult::to_json() const {
  OrderedJson answer{
      {"message_id", message_id}, {"ack", ack}, {"ack_code", ack_code}, {"success", success}};
  // The key is present in every answer, with null when there is no error, so a client need not
  // test for it.
  answer["error"] = error ? OrderedJson(*error) : OrderedJson(nullptr);
  return answer;
}

ManualSendResult send_manual_message(const platform::Config& config,
                                     const platform::ServiceRegistry* services,
                                     const OrderedJson& body, const std::string& actor) {
  const std::string message = platform::member_as_text(body, "message");
  if (message.empty()) throw ManualSendRefused(400, "Message is required.");
  const std::string host = platform::member_as_text(body, "host");
  // The port is read twice: as text here, to detect a missing value and to name the peer later,
  // and as a number below for the connection.
  const std::string port_text = platform::member_as_text(body, "port");
  if (host.empty() || port_text.empty())
    throw ManualSendRefused(400, "Host and port are required.");
  // Zero stands for "not usable": a value that throws leaves it in place, so the single check
  // below covers both cases.
  int port = 0;
  try {
    port = mllp_port_number(body.at("port"));
  } catch (const std::invalid_argument&) {
    // Refused just below, with the same text as port 0.
  }
  if (port < 1) throw ManualSendRefused(400, "Port must be a whole number from 1 to 65535.");
  // A message sent by hand leaves the system like a destination's and meets the same allow-list.
  try {
    _assert_allowed_host(config, host);
  } catch (const DeliveryRefused& refusal) {
    throw ManualSendRefused(400, refusal.what());
  }

  const std::string version = platform::member_as_text(body, "version");
  // The parsed message is needed after the try block, hence the optional; it is filled whenever
  // execution gets past the catch. An empty version is passed as no version at all.
  std::optional<hl7::ParsedMessage> parsed;
  try {
    const auto profiles =
        services == nullptr ? nullptr
                            : services->get<const hl7::ProfileSource>(hl7::kCustomProfilesService);
    parsed.emplace(hl7::parse_and_validate(
        message, version.empty() ? std::nullopt : std::optional<std::string_view>(version),
        profiles.get()));
  } catch (const std::invalid_argument& error) {
    throw ManualSendRefused(400, error.what());
  }
  // This one string goes both to the peer and into the row, which keeps the stored message equal
  // to the sent one.
  const std::string text(parsed->raw());

  MllpSendResult sent;
  try {
    const MllpTlsOptions tls = mllp_tls_options(body);
    // A negative acknowledgement comes back as a normal result and goes on to be stored; only an
    // exception ends in the 502.
    sent = send_hl7_mllp(host, port, text,
                         static_cast<double>(config.integer("DEFAULT_TIMEOUT_SECONDS")),
                         tls.use_tls, tls.tls_verify, tls.server_hostname);
  } catch (const std::exception& error) {
    // Nothing is stored for a message that never reached the peer.
    throw ManualSendRefused(502, std::string("MLLP send failed: ") + error.what());
  }

  // Host "lab" with port 2575 gives "lab:2575", used alike in the row, the event and the audit
  // text.
  const std::string source = host + ":" + port_text;
  // The cast selects the MessageMetadata part of the summary and its to_json; the assignments
  // below add what only the send knows.
  OrderedJson row = static_cast<const hl7::MessageMetadata&>(parsed->summary).to_json();
  row["message_raw"] = text;
  row["direction"] = "OUT";
  row["connection_id"] = nullptr;
  row["source"] = source;
  row["ack_code"] = sent.ack_code;
  const int64_t message_id = platform::MessageRepository(config).create(row);

  if (services != nullptr) {
    // A registry without a broadcaster skips the announcement; the send still succeeds.
    if (auto broadcaster = services->get<platform::EventBroadcaster>("event_broadcaster")) {
      broadcaster->publish(OrderedJson{{"type", "message_saved"},
                                       {"message_id", message_id},
                                       {"direction", "OUT"},
                                       {"message_type", parsed->summary.message_type},
                                       {"source", source}});
    }
  }
  platform::log_audit(config, "MESSAGE_SENT",
                      "Sent message " + std::to_string(message_id) + " to " + source, actor);

  ManualSendResult result;
  result.message_id = message_id;
  result.ack = sent.ack;
  result.ack_code = sent.ack_code;
  result.success = sent.success;
  result.error = sent.error;
  return result;
}

}  // namespace tavrin::engine
