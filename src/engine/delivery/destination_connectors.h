// The destination connectors: one delivery of one message to the outside world by a
// destination's type, over its configuration as rendered for this message. Store only keeps
// the message in the run record; the MLLP, TCP, HTTP and e-mail senders reach a peer, whose host
// first passes the outbound allow-list; the file and database writers write locally; the
// channel writer hands the message to another channel through a callback of the engine.
//
// Every connector runs on its caller's thread and blocks it for at most its time-outs. Nothing
// here holds state across calls except the per-thread depth of nested channel-writer hand-offs,
// so any number of deliveries may run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "hl7/codec/charset.h"
#include "platform/config.h"
#include "platform/json_text.h"

namespace tavrin::engine {

using platform::OrderedJson;

// The kinds of destination a channel delivers to.
enum class DestinationType {
  store_only,
  mllp_sender,
  tcp_sender,
  http_sender,
  file_writer,
  database_writer,
  smtp_sender,
  channel_writer,
};

// The type of a destination's `destination_type`: lower-cased and trimmed, aliases resolved
// ("sink", "mllp", "llp_sender", "llp", "http", "file", "document_writer"), empty or absent
// meaning store only. Any other type throws std::invalid_argument
// "Unsupported destination type: {type}".
DestinationType destination_type(const OrderedJson& value);
std::string_view destination_type_name(DestinationType type);

// Whether a configuration key of the type is used as configured rather than rendered as a
// template: the file writer's `directory` and the database writer's `db_path` and `sql`, so a
// message can never choose where files go, which database is written or what SQL runs.
bool used_as_configured(DestinationType type, std::string_view key);

// The outbound allow-list: throws DeliveryRefused "Outbound host '{host}' is not allowlisted."
// when ALLOWED_DESTINATION_HOSTS is not empty and does not hold the host's text exactly (no
// change of case, no name resolution).
void _assert_allowed_host(const platform::Config& config, std::string_view host);

// A delivery the connector refuses before or instead of making it: a host off the allow-list, a
// configuration it cannot use, a path or statement it will not touch.
class DeliveryRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The folder a file destination writes into: the outgoing folder for an empty directory, a
// relative directory below the outgoing folder, an absolute one as written. Throws
// DeliveryRefused when the folder, links resolved, lies outside the outgoing folder and outside
// every folder of FILE_DESTINATION_ROOTS, so that no channel can write where it likes.
std::string file_destination_folder(const platform::Config& config, std::string_view directory);
// The file a database writer opens for `db_path`: a relative name below the outgoing folder, the
// folder obeying the same roots as a file destination's. The name is absolute, so SQLite never
// reads it as a URI. Throws DeliveryRefused for the system's database or one of its companions,
// a folder outside the roots, a name that is a folder, and a link at the name.
std::string database_destination_file(const platform::Config& config, std::string_view db_path);
// Throws DeliveryRefused for a file name whose last part starts with "." (a hidden file, or a
// name such as ".bashrc" that other programs read).
void assert_visible_file_name(std::string_view filename);

// The outcome of one connector run, as the dispatch records it.
struct ConnectorResult {
  std::string status;  // "sent", "stored" or "error"
  std::string response_message;
  std::string response_code;
  std::optional<std::string> error;
};

// What a connector knows of the run besides the configuration and the message.
struct ConnectorRun {
  int64_t channel_id = 0;
  std::string channel_name;
  OrderedJson message_id;              // the stored message's id, or null
  std::optional<double> dial_timeout;  // bounds the MLLP dial when set
  // The form the message was received in: the bytes sent are written in it.
  hl7::ReceivedForm received_form;
};

// Runs the message on the target channel (id) for the channel writer and gives the target's
// `runs`. The engine supplies it; it may call back into the connectors on the same thread.
using ChannelHandOff = std::function<OrderedJson(
    int64_t target_channel_id, const std::string& message, const ConnectorRun& run)>;

// Nested channel-writer hand-offs on one thread beyond this depth fail the delivery.
inline constexpr int kChannelWriterDepthLimit = 8;
// Bytes of an HTTP answer kept; the rest is not read.
inline constexpr size_t kMaxHttpAnswerBytes = 16 * 1024 * 1024;
// Redirects an HTTP delivery follows before it fails.
inline constexpr int kMaxHttpRedirects = 10;

// What an HTTP peer answered: the status and at most kMaxHttpAnswerBytes of the body.
struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One request without a body, by the HTTP sender's rules: over http or https only, to allowed
// hosts only, redirects followed likewise, `timeout_seconds` (at least 1) for connecting and
// each exchange. Refusals are thrown as DeliveryRefused, network failures as
// std::runtime_error with their text.
HttpAnswer fetch_http(const platform::Config& config, const std::string& url,
                      const std::string& method, long timeout_seconds);

// One delivery: `config` is the destination's configuration, rendered except for the keys
// `used_as_configured`, and `message` the text to deliver. Network, file-system, SQLite and SMTP
// failures are thrown as they come; refusals are thrown as DeliveryRefused; a peer's negative
// answer comes back as status "error".
ConnectorResult run_connector(const platform::Config& config, DestinationType type,
                              const OrderedJson& destination_config, const std::string& message,
                              const ConnectorRun& run, const ChannelHandOff& hand_off = nullptr);

}  // namespace tavrin::engine
