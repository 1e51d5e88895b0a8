// The loop guard: a received message leaves a listener channel only through its forward targets,
// so the guard follows source channel -> forward target -> the target's MLLP destinations, one
// hop deep, and warns when such a destination sends back to this listener (a self loop) or to a
// peer that already sends to it (an echo loop). It only warns; a deploy always goes on.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include "engine/pipeline/interface_engine.h"
#include "engine/processing/processing_support.h"
#include "platform/json_values.h"
#include "platform/repositories/channel_repository.h"
#include "platform/repositories/message_repository.h"
#include "platform/text.h"

namespace tavrin::engine {

namespace {

using platform::AsText;
using platform::json_member;
using platform::member_as_text;
// Reads a port stored as a whole number or as text, so 2575 and " 2575 " both give 2575. A
// fraction, a null, a boolean or unreadable text gives 0, which the self-loop test below treats as
// an unknown port.
int64_t port_of(const OrderedJson& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_string())
    return platform::parse_integer(platform::trim(value.get<std::string>())).value_or(0);
  return 0;
}

// The peer IP of a stored source "TCP:<ip>:<port>", or empty.
std::string peer_ip(std::string_view stored) {
  const std::string text = platform::trim(stored);
  if (!platform::starts_with_icase(text, "TCP:")) return "";
  const std::string rest = text.substr(4);
  // The last colon splits address from port, because an IPv6 address has colons of its own:
  // "TCP:fe80::1:5000" gives "fe80::1" and "5000".
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return "";
  const std::string ip = platform::trim(rest.substr(0, colon));
  const std::string port = rest.substr(colon + 1);
  // A source whose last part is not all digits is dropped whole, so a malformed entry adds no peer
  // instead of a wrong one.
  if (ip.empty() || port.empty() || !std::all_of(port.begin(), port.end(), [](unsigned char c) {
        return std::isdigit(c) != 0;
      })) {
    return "";
  }
  return ip;
}

// Compares addresses as text. That works for the results of resolve_host because inet_ntop writes
// the same address in the same form each time. An empty set on either side gives false.
bool shares_any(const std::set<std::string>& a, const std::set<std::string>& b) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& x) { return b.count(x) > 0; });
}

}  // namespace

OrderedJson LoopWarning::to_json() const {
  OrderedJson out{{"code", code},
                  {"target_id", target_id},
                  {"target_name", target_name},
                  {"destination_id", destination_id},
                  {"destination_name", destination_name},
                  {"host", host},
                  {"port", port}};
  // The peers key is present for an echo loop only; readers of a self-loop warning must not expect
  // it.
  if (code == "forward_echo_loop") out["peers"] = peers;
  out["message"] = message;
  return out;
}

// Gives the numeric IPv4 and IPv6 addresses of a host name or literal, without duplicates. A blank
// or unresolvable host gives an empty set, not an error. The lookup blocks the calling thread
// until the system resolver answers.
std::set<std::string> InboundRoad::resolve_host(std::string_view host) {
  std::set<std::string> addresses;
  const std::string name = platform::trim(host);
  if (name.empty()) return addresses;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // On failure there is no list to free, so returning here skips freeaddrinfo.
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    // Stays null for an address family other than the two below, and such an entry is skipped.
    const void* raw = nullptr;
    if (entry->ai_family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
    } else if (entry->ai_family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
    }
    if (raw != nullptr && inet_ntop(entry->ai_family, raw, text, sizeof text) != nullptr) {
      addresses.insert(text);
    }
  }
  freeaddrinfo(found);
  return addresses;
}

// Collects the distinct peer addresses found in the stored sources of this channel's inbound
// messages. The ports are dropped, so two connections from one peer count once.
std::set<std::string> InboundRoad::observed_listener_peers(const Config& config, int64_t channel_id,
                                                           int64_t limit) {
  std::set<std::string> peers;
  try {
    for (const std::string& source : platform::MessageRepository(config).recent_sources(
             "IN", std::to_string(channel_id), "TCP:", limit)) {
      const std::string ip = peer_ip(source);
      if (!ip.empty()) peers.insert(ip);
    }
  } catch (const std::exception&) {
    // A failed read gives no peers at all, even if some were gathered first, so the echo test then
    // finds nothing and the self-loop test still works.
    peers.clear();
  }
  return peers;
}

// The last three arguments are optional overrides. Without `peers` the stored messages are read,
// and an empty `resolver` or `loader` is replaced by the system lookup or the channel repository.
// Passing an empty set of peers is different from passing none: it skips the read and turns the
// echo test off.
std::vector<LoopWarning> InboundRoad::destination_loop_warnings(
    const Config& config, const OrderedJson& channel, std::optional<std::set<std::string>> peers,
    HostResolver resolver, ChannelLoader loader) {
  std::vector<LoopWarning> warnings;
  try {
    const platform::ChannelSpec spec = platform::ChannelSpec::read(channel);
    // These two checks come before any name lookup or message query, so a channel that cannot loop
    // in this way costs neither.
    if (spec.source_type != "listener") return warnings;
    const std::vector<int64_t>& targets = spec.forward_targets;
    if (targets.empty()) return warnings;
    if (!resolver) resolver = [](std::string_view host) { return resolve_host(host); };
    if (!loader) {
      loader = [&config](int64_t id) { return platform::ChannelRepository(config).get(id); };
    }

    // Unlike the deploy, a host of spaces counts as none here, and a port given as a fraction
    // reads 0.
    std::string listener_host = platform::trim(spec.host);
    if (listener_host.empty()) listener_host = platform::trim(config.text("LISTENER_HOST"));
    if (listener_host.empty()) listener_host = "127.0.0.1";
    const int64_t listener_port =
        spec.port_given ? spec.port_number : config.integer("DEFAULT_LISTENER_PORT");
    std::string channel_name = member_as_text(channel, "name", AsText::any);
    if (channel_name.empty()) channel_name = "unnamed channel";
    // Resolved once here, since the result is compared with each destination below.
    const std::set<std::string> listener_addresses = resolver(listener_host);
    if (!peers) {
      const auto id = platform::parse_integer(spec.id_text);
      peers = id ? observed_listener_peers(config, *id) : std::set<std::string>{};
    }

    // A target that cannot be loaded, does not exist or has no list of destinations is passed
    // over, and the remaining targets are still checked.
    for (const int64_t target_id : targets) {
      std::optional<OrderedJson> target;
      try {
        target = loader(target_id);
      } catch (const std::exception&) {
        continue;
      }
      if (!target) continue;
      std::string target_name = member_as_text(*target, "name", AsText::any);
      if (target_name.empty()) target_name = "channel " + std::to_string(target_id);
      const OrderedJson destinations = json_member(*target, "destinations");
      if (!destinations.is_array()) continue;
      for (const OrderedJson& destination : destinations) {
        if (!platform::json_flag(json_member(destination, "enabled"), true)) continue;
        const std::string type = platform::to_lower(
            platform::trim(member_as_text(destination, "destination_type", AsText::any)));
        if (std::find(MLLP_SENDER_TYPES.begin(), MLLP_SENDER_TYPES.end(), type) ==
            MLLP_SENDER_TYPES.end()) {
          continue;
        }
        const OrderedJson config_of = json_member(destination, "destination_config");
        const std::string host = platform::trim(member_as_text(config_of, "host", AsText::any));
        if (host.empty()) continue;
        const int64_t port = port_of(json_member(config_of, "port"));
        std::string destination_name = member_as_text(destination, "name", AsText::any);
        if (destination_name.empty()) destination_name = type.empty() ? "destination" : type;
        // If the host does not resolve, this set is empty: a self loop can then be found only by
        // equal host text, and an echo loop not at all.
        const std::set<std::string> addresses = resolver(host);

        LoopWarning warning;
        warning.target_id = target_id;
        warning.target_name = target_name;
        warning.destination_id = json_member(destination, "id");
        warning.destination_name = destination_name;
        warning.host = host;
        warning.port = port;
        const bool same_host = shares_any(addresses, listener_addresses) || host == listener_host;
        if (same_host && port != 0 && listener_port != 0 && port == listener_port) {
          warning.code = "forward_self_loop";
          warning.message =
              "You have configured a loop: '" + channel_name + "' forwards received messages to '" +
              target_name + "', whose destination '" + destination_name + "' sends to " + host +
              ":" + std::to_string(port) + " \u2014 this channel's own listener. Everything '" +
              channel_name + "' receives will be fed straight back into itself. Remove '" +
              target_name + "' from this connection's forward targets to stop it.";
          warnings.push_back(std::move(warning));
          // A destination gets one warning at most, so a self loop is not reported again as an
          // echo loop.
          continue;
        }
        std::vector<std::string> shared;
        for (const std::string& address : addresses) {
          if (peers->count(address)) shared.push_back(address);
        }
        if (shared.empty()) continue;
        std::sort(shared.begin(), shared.end());
        std::string joined;
        for (const std::string& address : shared) joined += (joined.empty() ? "" : ", ") + address;
        warning.code = "forward_echo_loop";
        warning.peers = shared;
        warning.message = "You have configured a loop: '" + channel_name +
                          "' forwards received messages to '" + target_name +
                          "', whose destination '" + destination_name + "' sends to " + host + ":" +
                          std::to_string(port) + " (resolves to " + joined + ") \u2014 and " +
                          joined + " already sends messages TO this channel's listener on port " +
                          std::to_string(listener_port) + ". Messages received from " + joined +
                          " will be sent back to it, which can loop. This is a warning only; '" +
                          channel_name + "' will run normally.";
        warnings.push_back(std::move(warning));
      }
    }
  } catch (const std::exception&) {
    // Never fails: what was found so far stands.
  }
  return warnings;
}

// Sends each warning to the listener log, the audit trail and the alerts. Without a listener
// manager the first two are left out and the alert is still raised.
void InboundRoad::report_loop_warnings(const Config& config, const OrderedJson& channel) {
  std::vector<LoopWarning> warnings;
  try {
    warnings = destination_loop_warnings(config, channel);
  } catch (const std::exception& e) {
    if (listener_manager_) {
      listener_manager_->append_log("Loop guard could not evaluate channel " +
                                    member_as_text(channel, "id", AsText::any) + ": " + e.what());
    }
    return;
  }
  for (const LoopWarning& warning : warnings) {
    if (listener_manager_) {
      listener_manager_->append_log("Loop warning: " + warning.message);
      // A failed audit write is swallowed so that the alert for this warning, and the warnings
      // after it, still go out.
      try {
        listener_manager_->audit(platform::to_upper(warning.code), warning.message);
      } catch (const std::exception&) {
      }
    }
    AlertEvent event;
    event.event_type = alert_event_type::channel_loop_warning;
    event.title = "Possible message loop";
    event.message = warning.message;
    event.severity = alert_severity::warning;
    event.channel_id = platform::parse_integer(member_as_text(channel, "id", AsText::any));
    runner_.emit_alert(event);
  }
}

}  // namespace tavrin::engine
