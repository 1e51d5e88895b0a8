/*
 * One message is delivered to one destination: the entry point picks the connector for the type,
 * runs it, and hands back a result or lets an exception out. MLLP and raw TCP sending and the
 * hand-off to another channel are done here, while files, databases, HTTP and mail go to functions
 * defined elsewhere. Both socket senders check the host against the allowlist before they dial.
 * The hand-off calls back into a function given by the caller, and a counter per thread limits how
 * deep such calls nest.
 */
#include "engine/delivery/destination_connectors.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "engine/delivery/connector_parts.h"
#include "engine/mllp/mllp.h"
#include "platform/json_values.h"
#include "platform/repositories/channel_repository.h"
#include "platform/stop_token.h"
#include "platform/text.h"

namespace tavrin::engine {

namespace {

using platform::Config;

// Several names may lead to one type. The lookup compares against trimmed, lower-case text, so
// names must be written in lower case here; adding one also means raising the array size.
// "channel_writer" is matched separately in `destination_type`.
constexpr std::array<std::pair<std::string_view, DestinationType>, 14> kTypeNames = {{
    {"store_only", DestinationType::store_only},
    {"sink", DestinationType::store_only},
    {"mllp_sender", DestinationType::mllp_sender},
    {"mllp", DestinationType::mllp_sender},
    {"llp_sender", DestinationType::mllp_sender},
    {"llp", DestinationType::mllp_sender},
    {"tcp_sender", DestinationType::tcp_sender},
    {"http_sender", DestinationType::http_sender},
    {"http", DestinationType::http_sender},
    {"file_writer", DestinationType::file_writer},
    {"file", DestinationType::file_writer},
    {"document_writer", DestinationType::file_writer},
    {"database_writer", DestinationType::database_writer},
    {"smtp_sender", DestinationType::smtp_sender},
}};

// The floor of one second keeps a setting of 0 or below from becoming a zero or negative time-out:
// 0 gives 1.0, 30 gives 30.0.
double timeout_seconds(const Config& config) {
  return static_cast<double>(std::max<int64_t>(1, config.integer("DEFAULT_TIMEOUT_SECONDS")));
}

// Trimming comes before the empty check, so a host of blanks is refused too, and the allowlist and
// the dial both get the trimmed text.
std::string required_host(const OrderedJson& destination_config, std::string_view type) {
  std::string host = platform::trim(delivery::config_text(destination_config, "host"));
  if (host.empty()) throw DeliveryRefused(std::string(type) + " requires a host.");
  return host;
}

// Declared ahead because `run_connector` calls it before its definition further down.
ConnectorResult connect(const Config& config, DestinationType type, const OrderedJson& settings,
                        const std::string& message, const ConnectorRun& run,
                        const ChannelHandOff& hand_off);

ConnectorResult store_only() { return {"stored", "Stored only", "stored", std::nullopt}; }

ConnectorResult send_mllp(const Config& config, const OrderedJson& destination_config,
                          const std::string& message, const ConnectorRun& run) {
  const std::string host = required_host(destination_config, "mllp_sender");
  _assert_allowed_host(config, host);
  const int port = mllp_port_number(platform::field(destination_config, "port"));
  const MllpTlsOptions tls = mllp_tls_options(destination_config);
  // A time-out set on the run takes precedence over the configured default, and the one-second
  // floor does not apply to it.
  const double timeout = run.dial_timeout ? *run.dial_timeout : timeout_seconds(config);
  const MllpSendResult sent =
      send_hl7_mllp(host, port, message, timeout, tls.use_tls, tls.tls_verify, tls.server_hostname,
                    kDefaultMaxMllpMessageBytes, run.received_form);
  ConnectorResult result;
  result.status = sent.success ? "sent" : "error";
  // The ACK text and code are kept on failure as well, so the result shows what the peer answered
  // beside the error.
  result.response_message = sent.ack;
  result.response_code = sent.ack_code;
  if (!sent.success) result.error = sent.error ? *sent.error : std::string("No ACK received");
  return result;
}

// The reply of a raw TCP peer is read until it closes, the byte limit is reached (the chunk
// that reaches it is kept whole) or a wait times out, which only ends the reading.
ConnectorResult send_tcp(const Config& config, const OrderedJson& destination_config,
                         const std::string& message, const ConnectorRun& run) {
  const std::string host = required_host(destination_config, "tcp_sender");
  _assert_allowed_host(config, host);
  const int port = mllp_port_number(platform::field(destination_config, "port"));
  const OrderedJson read_flag = platform::field(destination_config, "read_response");
  const bool read_response = platform::json_flag(read_flag, true);
  // 8192 bytes apply when the setting is empty or gives no number. The limit is tested before each
  // read: with a limit of 10 and reads of 8 bytes, 8 is still below it, so a second read follows
  // and 16 bytes are kept.
  int64_t limit = 8192;
  const OrderedJson limit_value = platform::field(destination_config, "max_response_bytes");
  if (!platform::is_empty_value(limit_value)) {
    limit = platform::whole_number(limit_value, "max_response_bytes").value_or(8192);
  }
  // The bytes go in the character set the message's MSH-18 names, else the one it came in.
  std::string payload = hl7::encoded_for_sending(message, run.received_form).value_or(message);
  // The newline is added after the encoding step, as one plain byte. Other delimiter values add
  // nothing.
  if (delivery::config_text(destination_config, "delimiter") == "newline") payload += '\n';

  // `Timespan` counts microseconds, so 5 seconds become 5000000.
  const Poco::Timespan timeout(
      static_cast<Poco::Timespan::TimeDiff>(timeout_seconds(config) * 1000000.0));
  const Poco::Net::SocketAddress address(host, static_cast<Poco::UInt16>(port));
  // A stop of the process cuts the exchange instead of waiting out its time-out.
  std::optional<platform::CutOnStop> cut;
  Poco::Net::StreamSocket socket = platform::connect_cut_on_stop(address, timeout, cut);
  size_t sent = 0;
  // One call may take only part of the payload. If 4 of 10 bytes go out, the next call starts at
  // offset 4 with 6 left.
  while (sent < payload.size()) {
    // Without `MSG_NOSIGNAL`, writing to a connection the peer has closed can raise SIGPIPE, which
    // by default ends the whole process; with it the call fails with an error instead.
    const int n = socket.sendBytes(payload.data() + sent, static_cast<int>(payload.size() - sent),
                                   MSG_NOSIGNAL);
    if (n <= 0) throw Poco::IOException("The connection closed while the message was sent");
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  if (read_response) {
    std::vector<char> chunk(MLLP_READ_CHUNK_BYTES);
    while (static_cast<int64_t>(reply.size()) < limit) {
      int n = 0;
      try {
        n = socket.receiveBytes(chunk.data(), static_cast<int>(chunk.size()));
      } catch (const Poco::TimeoutException&) {
        break;
      } catch (const Poco::Net::ConnectionResetException&) {
        // A reset at this point is treated like a close: the payload has already been written, so
        // what was read is kept and the result stays "sent".
        break;
      }
      if (n <= 0) break;
      reply.append(chunk.data(), static_cast<size_t>(n));
    }
  }
  // The stop hook is released while the socket is still open, so it no longer refers to the
  // connection once that is closed.
  cut.reset();
  // The exchange is over, so a failing close is ignored; letting it out would report a written
  // message as a failed delivery.
  try {
    socket.close();
  } catch (...) {
  }
  return {"sent", hl7::read_text_or_latin1(std::move(reply)), "tcp", std::nullopt};
}

// Hand-offs nested on this thread: a channel writing to itself, or a ring of channels.
thread_local int channel_writer_depth = 0;

// Counts one hand-off for as long as it lives. The limit is tested before counting, and a
// constructor that throws runs no destructor, so a refused hand-off leaves the count unchanged.
// Copying is barred because a copy would count down twice. The counter belongs to the thread, so
// nesting is seen only while hand-offs run on the thread that called them.
struct DepthGuard {
  DepthGuard() {
    if (channel_writer_depth >= kChannelWriterDepthLimit) {
      throw DeliveryRefused("Channel writer hand-offs nest deeper than " +
                            std::to_string(kChannelWriterDepthLimit) +
                            " channels; the message is not handed on.");
    }
    ++channel_writer_depth;
  }
  ~DepthGuard() { --channel_writer_depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

// A target that is named but missing, or whose every run failed, is an error: the delivery is
// then retried or queued instead of counting as sent.
ConnectorResult write_to_channel(const Config& config, const OrderedJson& destination_config,
                                 const std::string& message, const ConnectorRun& run,
                                 const ChannelHandOff& hand_off) {
  const OrderedJson id_value = platform::field(destination_config, "channel_id");
  const std::string name = delivery::config_text(destination_config, "channel_name");
  const platform::ChannelRepository channels(config);
  std::optional<int64_t> target;
  // The id takes precedence over the name: when an id is given but not found, the delivery fails
  // without trying the name.
  if (!platform::is_empty_value(id_value)) {
    const auto id = platform::whole_number(id_value, "channel_id");
    if (!id || !channels.get(*id)) {
      return {
          "error", "", "",
          "Channel writer target channel " + platform::to_json_text(id_value) + " was not found."};
    }
    target = *id;
  } else if (!name.empty()) {
    const auto found = channels.find_by_name(name);
    if (!found) {
      return {"error", "", "", "Channel writer target channel '" + name + "' was not found."};
    }
    target = (*found)["id"].get<int64_t>();
  }
  // With neither id nor name the message counts as stored, not as failed. This comes before the
  // hand-off check, so such a destination works without a hand-off function.
  if (!target) {
    return {"stored", "Channel Writer sink: no target channel configured.", "sink", std::nullopt};
  }
  if (!hand_off) throw DeliveryRefused("Channel writer hand-off is not available.");

  OrderedJson runs;
  {
    // The inner block ends the guard's life right after the call, also when the call throws.
    DepthGuard depth;
    runs = hand_off(*target, message, run);
  }
  if (!runs.is_array()) runs = OrderedJson::array();
  ConnectorResult result{"sent", platform::to_json_text(runs), std::to_string(*target),
                         std::nullopt};
  // `std::all_of` is true for an empty list, so the emptiness test is needed to keep a target that
  // returned no runs at "sent". Statuses "error" and "sent" together also stay "sent"; "error"
  // twice makes the delivery an error.
  const bool all_failed =
      !runs.empty() && std::all_of(runs.begin(), runs.end(), [](const OrderedJson& entry) {
        return entry.is_object() && entry.value("status", "") == "error";
      });
  if (all_failed) {
    // Only the first run's error text is quoted; the full list of runs stays in the response
    // message.
    std::string first = "unknown error";
    const OrderedJson& entry = runs.front();
    if (entry.contains("error") && entry["error"].is_string()) first = entry["error"];
    result.status = "error";
    result.error = "Every run of target channel " + std::to_string(*target) + " failed: " + first;
  }
  return result;
}

}  // namespace

namespace delivery {

// Booleans count as well, so true gives "true"; null, lists and objects give the empty text, which
// callers treat as not set.
std::string config_text(const OrderedJson& config, std::string_view key) {
  const OrderedJson value = platform::field(config, key);
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number() || value.is_boolean()) return platform::to_json_text(value);
  return "";
}

void refuse_header_breaks(std::string_view what, std::string_view value) {
  // The length 3 is given explicitly, because a view built from the literal alone would stop at
  // the NUL and not search for it.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw DeliveryRefused(std::string(what) +
                          " holds a line break or a NUL character; the delivery is refused.");
  }
}

}  // namespace delivery

// " HTTP " is trimmed and lowered to "http" and gives the HTTP sender. A missing, non-text or
// blank value means store only, but an unknown name throws, so a misspelt type does not quietly
// turn into storing.
DestinationType destination_type(const OrderedJson& value) {
  const std::string text =
      value.is_string() ? platform::to_lower(platform::trim(value.get<std::string>())) : "";
  if (text.empty()) return DestinationType::store_only;
  if (text == "channel_writer") return DestinationType::channel_writer;
  for (const auto& [name, type] : kTypeNames) {
    if (name == text) return type;
  }
  throw std::invalid_argument("Unsupported destination type: " + text);
}

// Gives the one main name of a type, so aliases are not restored: "llp" read by `destination_type`
// comes back as "mllp_sender".
std::string_view destination_type_name(DestinationType type) {
  switch (type) {
    case DestinationType::store_only:
      return "store_only";
    case DestinationType::mllp_sender:
      return "mllp_sender";
    case DestinationType::tcp_sender:
      return "tcp_sender";
    case DestinationType::http_sender:
      return "http_sender";
    case DestinationType::file_writer:
      return "file_writer";
    case DestinationType::database_writer:
      return "database_writer";
    case DestinationType::smtp_sender:
      return "smtp_sender";
    case DestinationType::channel_writer:
      return "channel_writer";
  }
  return "store_only";
}

// A key counts only together with its own type: "sql" is true for the database writer and false
// for the file writer.
bool used_as_configured(DestinationType type, std::string_view key) {
  if (type == DestinationType::file_writer) return key == "directory";
  if (type == DestinationType::database_writer) return key == "db_path" || key == "sql";
  return false;
}

// An empty list means no restriction. Otherwise the host must equal an entry exactly, letter case
// included, and is compared as text without resolving it: "HOST1" does not match an entry "host1".
void _assert_allowed_host(const Config& config, std::string_view host) {
  const std::vector<std::string> allowed = config.list("ALLOWED_DESTINATION_HOSTS");
  if (allowed.empty()) return;
  if (std::find(allowed.begin(), allowed.end(), host) != allowed.end()) return;
  throw DeliveryRefused("Outbound host '" + std::string(host) + "' is not allowlisted.");
}

ConnectorResult run_connector(const Config& config, DestinationType type,
                              const OrderedJson& destination_config, const std::string& message,
                              const ConnectorRun& run, const ChannelHandOff& hand_off) {
  // Anything but an object becomes an empty object, so connectors can look up keys and meet
  // missing settings in their usual way.
  const OrderedJson settings =
      destination_config.is_object() ? destination_config : OrderedJson::object();
  // Only POCO exceptions are rewritten, so that callers get the useful text from `what()`.
  // Refusals and other standard exceptions pass through with their type intact.
  try {
    return connect(config, type, settings, message, run, hand_off);
  } catch (const Poco::Exception& error) {
    // POCO's own what() is only the class of the failure; its display text says what happened.
    throw std::runtime_error(error.displayText());
  }
}

namespace {

ConnectorResult connect(const Config& config, DestinationType type, const OrderedJson& settings,
                        const std::string& message, const ConnectorRun& run,
                        const ChannelHandOff& hand_off) {
  // There is no default case, so compilers can warn when a new destination type is not handled
  // here.
  switch (type) {
    case DestinationType::store_only:
      return store_only();
    case DestinationType::mllp_sender:
      return send_mllp(config, settings, message, run);
    case DestinationType::tcp_sender:
      return send_tcp(config, settings, message, run);
    case DestinationType::http_sender:
      return delivery::send_http(config, settings, message);
    case DestinationType::file_writer:
      return delivery::write_file(config, settings, message, run);
    case DestinationType::database_writer:
      // The message is not passed on; the database writer works from the configuration and
      // settings alone.
      return delivery::write_database(config, settings);
    case DestinationType::smtp_sender:
      return delivery::send_email(config, settings, message, run);
    case DestinationType::channel_writer:
      return write_to_channel(config, settings, message, run, hand_off);
  }
  // Reached only for a value outside the enumeration, which is then treated as store only,
  // matching the fallback in `destination_type_name`.
  return store_only();
}

}  // namespace

}  // namespace tavrin::engine
