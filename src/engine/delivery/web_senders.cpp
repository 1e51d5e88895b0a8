// The connectors that speak an Internet protocol through POCO: the HTTP sender and the e-mail
// sender.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/MailMessage.h>
#include <Poco/Net/MailRecipient.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <algorithm>
#include <istream>
#include <memory>
#include <vector>

#include "engine/delivery/connector_parts.h"
#include "engine/net/smtp_client.h"
#include "engine/net/tls_client.h"
#include "platform/json_values.h"
#include "platform/repositories/base.h"
#include "platform/text.h"

namespace tavrin::engine::delivery {

namespace {

using platform::Config;

// One header ready to send. request_headers fills it only with checked names and values, and
// exchange keeps its own copy of the list, from which it strikes entries as redirects demand.
struct Header {
  std::string name;
  std::string value;
};

// Letters and digits are compared by range, so the locale plays no part. A blank, a colon, a
// control character or a byte above 127 is in neither the ranges nor the list and fails the name.
bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The rendered `headers` map (anything else counts as empty), each name a token and each value
// free of line breaks and NUL, so that no configured or rendered value can add a header or
// split the request.
std::vector<Header> request_headers(const OrderedJson& destination_config) {
  std::vector<Header> headers;
  const OrderedJson given = platform::field(destination_config, "headers");
  if (!given.is_object()) return headers;
  for (auto it = given.begin(); it != given.end(); ++it) {
    const std::string& name = it.key();
    // The test for an empty name is needed on its own, since all_of holds for an empty range.
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
      throw DeliveryRefused("HTTP header name '" + name +
                            "' is not valid; the delivery is refused.");
    }
    // A header value need not be a string: null gives an empty value, and a number, list or object
    // goes out as its JSON text, so 5 is sent as "5".
    std::string value;
    if (it.value().is_string())
      value = it.value().get<std::string>();
    else if (!it.value().is_null())
      value = platform::to_json_text(it.value());
    refuse_header_breaks("HTTP header '" + name + "'", value);
    headers.push_back({name, std::move(value)});
  }
  return headers;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Reads the answer's body, keeping at most kMaxHttpAnswerBytes.
std::string read_body(std::istream& answer) {
  std::string body;
  char chunk[8192];
  // A short read at the end of the answer sets the stream's fail state, but its bytes are counted
  // by gcount and appended before the loop tests the stream again. The min holds the limit even if
  // the chunk size no longer divides it evenly.
  while (answer && body.size() < kMaxHttpAnswerBytes) {
    answer.read(chunk, sizeof chunk);
    const auto n = static_cast<size_t>(answer.gcount());
    if (n == 0) break;
    body.append(chunk, std::min(n, kMaxHttpAnswerBytes - body.size()));
  }
  return body;
}

// The first `count` characters of UTF-8 text (a byte cut when the text is not UTF-8).
std::string first_characters(const std::string& text, size_t count) {
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted, and the cut
    // falls just before the first byte of the next character. With count 1, the bytes C3 A9 61 are
    // cut at index 2, which keeps both bytes of the accented letter.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (characters == count) return text.substr(0, i);
      ++characters;
    }
  }
  return text;
}

}  // namespace

namespace {

// One request; redirects are followed up to kMaxHttpRedirects, each hop again only over http or
// https and only to an allowed host, with the body kept for 307 and 308 and dropped (GET) for a
// 303 and for a 301 or 302 answer to a POST, as browsers do. Credentials in an Authorization
// header do not follow a redirect to another host. `who` names the sender in refusals.
HttpAnswer exchange(const Config& config, const std::string& url, std::string method,
                    std::vector<Header> headers, const std::string& body, bool send_body,
                    long timeout_seconds, std::string_view who) {
  Poco::URI uri(url);
  // Each pass is one request on a session of its own. The scheme and host are checked at the top,
  // before the session is made, so a redirect target passes the same checks as the configured
  // address. Hop 0 is the first request and hop 10 the one after the tenth redirect; another
  // redirect there is refused.
  for (int hop = 0;; ++hop) {
    const std::string scheme = platform::to_lower(uri.getScheme());
    if (scheme != "http" && scheme != "https") {
      throw DeliveryRefused(std::string(who) + " speaks http and https only, not '" +
                            uri.getScheme() + "'.");
    }
    _assert_allowed_host(config, uri.getHost());
    uri.setScheme(scheme);
    const auto session = http_client_session(uri, timeout_seconds);
    std::string target = uri.getPathAndQuery();
    if (target.empty()) target = "/";
    Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    // set replaces a header of the same name regardless of case, so of two such entries the later
    // wins. The content length is set after this loop and therefore overrides a configured one
    // when a body is sent.
    for (const Header& header : headers) request.set(header.name, header.value);
    if (send_body) request.setContentLength(static_cast<std::streamsize>(body.size()));
    std::ostream& out = session->sendRequest(request);
    if (send_body) out << body;
    Poco::Net::HTTPResponse response;
    std::istream& answer = session->receiveResponse(response);
    const int status = static_cast<int>(response.getStatus());
    // The stream belongs to the session, so the body is read while this pass still holds it.
    std::string answer_body = read_body(answer);

    // A redirect status without a Location cannot be followed and is returned as the final answer.
    if (is_redirect(status) && response.has("Location")) {
      if (hop >= kMaxHttpRedirects) {
        throw DeliveryRefused(std::string(who) + " followed " + std::to_string(kMaxHttpRedirects) +
                              " redirects without an answer.");
      }
      // Location may be relative: it is resolved against the address just requested.
      Poco::URI next(uri, response.get("Location"));
      // A PUT answered with 301 is repeated as a PUT with its body, while one answered with 303
      // becomes a GET without it. The headers describing the body go with it.
      if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
        if (method != "HEAD") method = "GET";
        send_body = false;
        std::erase_if(headers, [](const Header& h) {
          return platform::iequals(h.name, "Content-Type") ||
                 platform::iequals(h.name, "Content-Length");
        });
      }
      // This must compare with the old address, so it comes before uri is replaced. The header is
      // struck from the list for good: a later redirect back to the first host does not restore
      // it.
      if (!platform::iequals(next.getHost(), uri.getHost())) {
        std::erase_if(headers,
                      [](const Header& h) { return platform::iequals(h.name, "Authorization"); });
      }
      uri = next;
      continue;
    }
    return HttpAnswer{status, std::move(answer_body)};
  }
}

}  // namespace

ConnectorResult send_http(const Config& config, const OrderedJson& destination_config,
                          const std::string& message) {
  // Upper case matters beyond the wire, because exchange compares the method with "POST" and
  // "HEAD" exactly when it handles a redirect.
  std::string method = platform::to_upper(config_text(destination_config, "method"));
  if (method.empty()) method = "POST";
  std::string body = config_text(destination_config, "body_template");
  if (body.empty()) body = message;
  const auto timeout_seconds =
      static_cast<long>(std::max<int64_t>(1, config.integer("DEFAULT_TIMEOUT_SECONDS")));
  const HttpAnswer answer =
      exchange(config, config_text(destination_config, "url"), method,
               request_headers(destination_config), body, true, timeout_seconds, "http_sender");
  ConnectorResult result;
  // Only a status of 400 or above is a failure. The error then holds the first 500 characters,
  // while the response message keeps the body as read.
  result.status = answer.status < 400 ? "sent" : "error";
  result.response_message = answer.body;
  result.response_code = std::to_string(answer.status);
  if (answer.status >= 400) result.error = first_characters(answer.body, 500);
  return result;
}

ConnectorResult send_email(const Config& config, const OrderedJson& destination_config,
                           const std::string& message, const ConnectorRun& run) {
  // An empty value counts as absent, so a template that renders to nothing falls back to the
  // setting.
  auto text_or = [&](std::string_view key, const std::string& fallback) {
    std::string value = config_text(destination_config, key);
    return value.empty() ? fallback : value;
  };
  // The two switches of the connection are read by their truth when the key is present, so the
  // text "false" still asks for TLS.
  auto switch_or = [&](std::string_view key, std::string_view setting) {
    if (destination_config.contains(std::string(key))) {
      return platform::json_truth(destination_config[std::string(key)]);
    }
    return config.flag(setting);
  };

  SmtpConnection connection;
  connection.host = platform::trim(text_or("host", config.text("SMTP_HOST")));
  if (connection.host.empty()) throw DeliveryRefused("smtp_sender requires an SMTP host.");
  _assert_allowed_host(config, connection.host);
  const std::string port = text_or("port", std::to_string(config.integer("SMTP_PORT")));
  const auto port_number = platform::parse_integer(port);
  if (!port_number) throw DeliveryRefused("Invalid SMTP port: '" + port + "'");
  // Port 0 stands for no choice and becomes 587.
  connection.port = *port_number == 0 ? 587 : *port_number;
  connection.use_ssl = switch_or("use_ssl", "SMTP_USE_SSL");
  // At most one of the two modes is on: with use_ssl set, use_tls is false whatever the
  // configuration says.
  connection.use_tls = !connection.use_ssl && switch_or("use_tls", "SMTP_USE_TLS");
  connection.username = text_or("username", config.text("SMTP_USERNAME"));
  connection.password = text_or("password", config.text("SMTP_PASSWORD"));
  connection.timeout_seconds = config.integer("SMTP_TIMEOUT_SECONDS");

  std::string sender = text_or("from", config.text("SMTP_FROM"));
  if (sender.empty()) sender = config.text("SMTP_USERNAME");
  const std::string to = config_text(destination_config, "to");
  const std::string subject = text_or("subject", "HL7 message from " + run.channel_name);
  // These checks come before the message is built. They also cover a sender taken from the
  // settings, and the recipient list is checked whole, before it is split.
  refuse_header_breaks("E-mail sender", sender);
  refuse_header_breaks("E-mail recipient", to);
  refuse_header_breaks("E-mail subject", subject);

  Poco::Net::MailMessage mail;
  mail.setSender(sender);
  for (const std::string& address : platform::split(to, ',')) {
    const std::string trimmed = platform::trim(address);
    if (trimmed.empty()) continue;
    mail.addRecipient(
        Poco::Net::MailRecipient(Poco::Net::MailRecipient::PRIMARY_RECIPIENT, trimmed));
  }
  // The list is tested rather than the text, because a text such as " , " is not empty and yet
  // yields no recipient.
  if (mail.recipients().empty()) throw DeliveryRefused("smtp_sender requires a recipient.");
  mail.setSubject(subject);
  mail.setContentType("text/plain; charset=utf-8");
  // Quoted-printable carries UTF-8 text in plain ASCII lines, so the mail does not depend on a
  // server that accepts 8-bit content.
  mail.setContent(smtp_lines(text_or("body_template", message)),
                  Poco::Net::MailMessage::ENCODING_QUOTED_PRINTABLE);
  send_smtp_mail(connection, mail);
  return {"sent", "Email sent to " + to, "smtp", std::nullopt};
}

}  // namespace tavrin::engine::delivery

namespace tavrin::engine {

HttpAnswer fetch_http(const platform::Config& config, const std::string& url,
                      const std::string& method, long timeout_seconds) {
  // POCO's what() gives only the kind of error, so displayText is used to keep the detail.
  // DeliveryRefused is not a POCO exception and passes through unchanged, which lets the caller
  // tell a refusal from a network failure.
  try {
    return delivery::exchange(config, url, method, {}, "", false,
                              std::max<long>(1, timeout_seconds), "HTTP");
  } catch (const Poco::Exception& error) {
    throw std::runtime_error(error.displayText());
  }
}

}  // namespace tavrin::engine
